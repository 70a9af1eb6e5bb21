"""Which records a database holds, and which files each one is read from.

The workflow asks this before it runs anything: the record list decides the jobs, and a record's
files are its job's inputs and its stamp, so that a changed header or signal file analyses that
record again.

Names come from outside (a RECORDS file, file names in the database) and may hold anything. Each
record therefore has a key as well: the name itself where it is plain (letters, digits and
`_.+-`, folders separated by `/`, each part starting with a letter or digit), otherwise `_` and
16 hexadecimal digits of the name's SHA-256. The key alone names its files in OUT and its job, so
that no name becomes a path outside OUT, a Snakemake pattern or an option.

The files themselves come from outside too. Nothing here opens a file that is not a regular one
(a named pipe would block, a device never end), and no header is read past HEADERLIMIT.
"""

import hashlib
import http.client
import os
import re
import ssl
import stat
import sys
import urllib.error
import urllib.parse
import urllib.request

PLAIN = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.+-]*(/[A-Za-z0-9][A-Za-z0-9_.+-]*)*")
OUTSIDE = "outside the database"
# The largest header read: room for layouts of many thousands of segments. The programs' reader
# stops at the same size.
HEADERLIMIT = 16 << 20
KINDS = {
    stat.S_IFIFO: "a named pipe",
    stat.S_IFSOCK: "a socket",
    stat.S_IFCHR: "a character device",
    stat.S_IFBLK: "a block device",
    stat.S_IFDIR: "a folder",
}


class Unreadable(Exception):
    """A file of a record that is not read, and why, in one line: the record's message."""


def rawname(name):
    """The bytes of a name as the file system has them (undecodable bytes included)."""
    return name.encode("utf-8", "surrogateescape")


def shown(name):
    """A name as the tables and messages give it: bytes that are not UTF-8 as `\\xff`, and NUL
    as `\\x00`, as the programs write them; everything else as it is."""
    return rawname(name).decode("utf-8", "backslashreplace").replace("\0", "\\x00")


def key(name):
    if PLAIN.fullmatch(name) and not name.endswith(".partial"):
        return name
    return "_" + hashlib.sha256(rawname(name)).hexdigest()[:16]


def normalised(name):
    """A name as the record is found from the database folder, or None when it leads out of
    it: absolute, or climbing above the folder with `..`. `./r` and `a/../r` are `r`."""
    if not name or name.startswith("/"):
        return None
    name = os.path.normpath(name)
    if name == ".." or name.startswith("../"):
        return None
    return name


def regular(path, shownpath):
    """The status of the file at path (links followed), or None where there is none to read;
    Unreadable where it is there but not a regular file."""
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return None
    if not stat.S_ISREG(status.st_mode):
        kind = KINDS.get(stat.S_IFMT(status.st_mode), "not a regular file")
        raise Unreadable(f"{shown(shownpath)}: {kind}, not a regular file")
    return status


def readheader(path, shownpath):
    """A header's text (as file names are: bytes that are not UTF-8 as surrogates), or
    Unreadable when the file is not a regular one or is longer than HEADERLIMIT; OSError when it
    cannot be read. The file is opened without blocking, so that one swapped for a named pipe
    since it was looked at does not stop the run."""
    regular(path, shownpath)
    with os.fdopen(os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC), "rb", 0) as header:
        if not stat.S_ISREG(os.fstat(header.fileno()).st_mode):
            raise Unreadable(f"{shown(shownpath)}: not a regular file")
        # In pieces, to the limit and a byte: a small header costs a small read.
        pieces = []
        size = 0
        while size <= HEADERLIMIT:
            piece = header.read(min(1 << 16, HEADERLIMIT + 1 - size))
            if not piece:
                break
            pieces.append(piece)
            size += len(piece)
    if size > HEADERLIMIT:
        raise Unreadable(f"{shown(shownpath)}: longer than a header may be ({HEADERLIMIT} bytes)")
    return b"".join(pieces).decode("utf-8", "surrogateescape")


def headerlines(text):
    """A header's lines that are neither blank nor comments, split into fields."""
    lines = []
    for line in text.split("\n"):
        fields = line.split()
        if fields and not fields[0].startswith("#"):
            lines.append(fields)
    return lines


def segmentnames(lines):
    """The segments a multi-segment header names (null segments left out); none for others."""
    if not lines or "/" not in lines[0][0]:
        return []
    try:
        count = int(lines[0][0].split("/", 1)[1])
    except ValueError:
        return []
    return [line[0] for line in lines[1 : 1 + count] if line[0] != "~"]


def signalfiles(lines):
    if not lines:
        return []
    try:
        count = int(lines[0][1]) if len(lines[0]) > 1 else 0
    except ValueError:
        return []
    return [line[0] for line in lines[1 : 1 + count] if line[0] != "~"]


def recordslines(path):
    """A RECORDS file's names: split at line feeds only (a carriage return before one is part of
    the line ending), blank lines and `#` comments left out, surrounding spaces dropped."""
    regular(path, path)
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with os.fdopen(descriptor, "rb") as listing:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise Unreadable(f"{shown(path)}: not a regular file")
        text = listing.read().decode("utf-8", "surrogateescape")
    return textlines(text)


def isurl(db):
    """Whether the database is on a web server: http:// or https://, any case of the scheme.
    Any other text names a folder."""
    return re.match(r"(?i)https?://", db) is not None


def remotedb(db):
    """A database URL ending in one /, so that a name appended to it lies under it."""
    return db.rstrip("/") + "/"


def remoteurl(db, name):
    """The URL of a name under a database URL. The name is outside text: every byte but letters,
    digits, `/` and `_.-~` is percent-encoded, so that it can be neither a query, a fragment, a
    scheme nor another host, only a path under the database."""
    return remotedb(db) + urllib.parse.quote(rawname(name), safe="/")


class OnlyWeb(urllib.request.HTTPRedirectHandler):
    """Redirects to http and https alone, at most 5, as the programs follow them."""

    max_redirections = 5

    def redirect_request(self, request, fp, code, msg, headers, newurl):
        scheme = urllib.parse.urlsplit(urllib.parse.urljoin(request.full_url, newurl)).scheme
        if scheme.lower() not in ("http", "https"):
            raise urllib.error.HTTPError(
                request.full_url, code, f"redirect to {scheme}: not followed", headers, fp)
        return super().redirect_request(request, fp, code, msg, headers, newurl)


def timeout(name, default):
    """A timeout in seconds from the environment, as the programs read it: a value that is not a
    positive number leaves the default."""
    try:
        value = float(os.environ.get(name, ""))
    except ValueError:
        return default
    return value if 0 < value < float("inf") else default


class Verified(urllib.request.HTTPSHandler):
    """TLS with certificates always verified: the system's store, or the bundle CURL_CA_BUNDLE
    names. The bundle is read at the first https request, as the programs read it: one that
    cannot be read fails https alone, in a message that names it."""

    def https_open(self, request):
        bundle = os.environ.get("CURL_CA_BUNDLE") or None
        try:
            context = ssl.create_default_context(cafile=bundle)
        except OSError as error:  # ssl.SSLError too: a file with no certificate in it
            # OpenSSL's text without its code and source line: "[X509: ...] why (_ssl.c:N)".
            why = re.sub(r"^\[[^]]*\] | \(_ssl\.c:\d+\)$", "", error.strerror or str(error))
            raise urllib.error.URLError(
                f"certificate: error setting certificate file: {bundle}: {why}") from None
        return self.do_open(http.client.HTTPSConnection, request, context=context)


def opener():
    # Proxies from the usual variables (urllib reads them as curl does).
    return urllib.request.build_opener(Verified(), OnlyWeb())


def oneline(text):
    return " ".join(str(text).split())


def fetch(url, limit=HEADERLIMIT):
    """A small file on a web server (a RECORDS file, a header) as text, None where the server
    has none (404, 410); Unreadable, naming the URL and the cause, for any other failure or a
    file longer than limit. Each socket operation waits at most the stall timeout (the connect,
    at most the longer of both timeouts), so no fetch hangs."""
    wait = max(timeout("PHYSIOTRENDS_CONNECT_TIMEOUT", 10),
               timeout("PHYSIOTRENDS_STALL_TIMEOUT", 30))
    try:
        with opener().open(url, timeout=wait) as reply:
            body = reply.read(limit + 1)
    except urllib.error.HTTPError as error:
        if error.code in (404, 410):
            return None
        if 300 <= error.code < 400 and "not followed" not in str(error.reason):
            raise Unreadable(f"{url}: more than 5 redirects, or a redirect loop") from None
        raise Unreadable(f"{url}: {error.code} {oneline(error.reason)}") from None
    except urllib.error.URLError as error:
        reason = error.reason
        if isinstance(reason, ssl.SSLCertVerificationError):
            reason = f"certificate: {reason.verify_message}"
        raise Unreadable(f"{url}: {oneline(reason)}") from None
    except (OSError, http.client.HTTPException, ValueError) as error:
        raise Unreadable(f"{url}: {oneline(error) or type(error).__name__}") from None
    if len(body) > limit:
        raise Unreadable(f"{url}: longer than a header may be ({limit} bytes)")
    return body.decode("utf-8", "surrogateescape")


def textlines(text):
    """A RECORDS file's names: split at line feeds only (a carriage return before one is part of
    the line ending), blank lines and `#` comments left out, surrounding spaces dropped."""
    names = []
    for line in text.split("\n"):
        name = line.removesuffix("\r").strip(" \t")
        if name and not name.startswith("#"):
            names.append(name)
    return names


def remoterecords(db, warn):
    """The names a database on a web server lists in its RECORDS files, walked as on disk, a
    folder known by its normalised path (a server has no inodes). A database on a server must
    have a RECORDS file: a server lists no folders."""
    top = fetch(remoteurl(db, "RECORDS"))
    if top is None:
        raise Unreadable(f"{remoteurl(db, 'RECORDS')}: 404 Not Found (a database on a web server"
                         " lists its records in RECORDS)")

    def listing(folder):
        text = fetch(remoteurl(db, os.path.join(folder, "RECORDS")))
        return None if text is None else textlines(text)

    return walkrecords(".", textlines(top), lambda folder: folder, listing,
                       lambda folder: remoteurl(db, os.path.join(folder, "RECORDS")), warn)


def remotestamp(db, record):
    """A remote record's stamp: the text of its header and of its segments' headers (a signal
    file changes with its header's checksums and lengths), or the failure to fetch them."""
    stamp = hashlib.sha256()
    try:
        text = fetch(remoteurl(db, record + ".hea"))
        stamp.update(rawname(f"{record}.hea\0{text}\0"))
        lines = headerlines(text or "")
        for segment in segmentnames(lines):
            name = os.path.join(os.path.dirname(record), segment + ".hea")
            stamp.update(rawname(f"{name}\0{fetch(remoteurl(db, name))}\0"))
    except Unreadable as why:
        stamp.update(rawname(f"Unreadable {why}"))
    return stamp.hexdigest()


def report(line):
    print(f"records.py: {line}", file=sys.stderr)


def walkrecords(top, names, identify, listing, where, warn):
    """The names RECORDS files list, in their order, from the database folder's own (its names,
    its folder's identity top) down. A line ending in / names a folder with a RECORDS file of its
    own, as databases too large for one folder are laid out; such folders may nest as deep as
    the listings go (walked with a stack of open listings, not by recursion). A folder that lists
    itself or a folder it is in is a loop: warned about, in one line, and left out. A folder
    listed again elsewhere is read once.

    How a folder is known, read and named is the caller's, given the folder's normalised path:
    identify gives its identity (None: no RECORDS file there, left out without a word;
    Unreadable: left out with the reason), listing its RECORDS file's names (None: none there;
    Unreadable: said, and the folder left out), and where the name messages give its RECORDS
    file."""
    found = []
    seen = set()
    # Each open listing: its folder, the folder's identity, and the names still to read.
    stack = [("", top, iter(names))]
    while stack:
        folder, _, lines = stack[-1]
        name = next(lines, None)
        if name is None:
            stack.pop()
            continue
        if not name.endswith("/"):
            if name.endswith(".hea"):
                name = name[: -len(".hea")]
            found.append(os.path.join(folder, name) if folder else name)
            continue
        inner = normalised(os.path.join(folder, name))
        if inner is None:
            found.append(os.path.join(folder, name))
            continue
        try:
            identity = identify(inner)
        except Unreadable as why:
            warn(f"{why}: left out")
            continue
        if identity is None:
            continue
        if identity in (entry[1] for entry in stack):
            why = "leads back to a folder it is in (a loop): left out"
            warn(f"{where(folder)}: {shown(name)} {why}")
            continue
        if identity in seen:
            continue
        seen.add(identity)
        try:
            inside = listing(inner)
        except Unreadable as why:
            warn(str(why))
            continue
        if inside is not None:
            stack.append((inner, identity, iter(inside)))
    return found


def fromrecordsfiles(db, warn):
    """The names the RECORDS files of a database folder list (walkrecords), a folder known by
    its device and inode: a link to a folder is the folder."""

    def identify(folder):
        try:
            status = os.stat(os.path.join(db, folder))
            listing = os.path.join(db, folder, "RECORDS")
            if regular(listing, listing) is None:
                return None
        except (OSError, ValueError):
            return None
        return (status.st_dev, status.st_ino)

    def listing(folder):
        path = os.path.join(db, folder, "RECORDS")
        try:
            return recordslines(path)
        except (OSError, Unreadable) as error:
            why = error.strerror if isinstance(error, OSError) else error
            raise Unreadable(f"{shown(path)}: {why}") from None

    top = os.stat(db)
    names = recordslines(os.path.join(db, "RECORDS"))
    return walkrecords((top.st_dev, top.st_ino), names, identify, listing,
                       lambda folder: shown(os.path.join(db, folder, "RECORDS")), warn)


# European Data Format files are records of their own, named with their suffix.
EDFSUFFIXES = (".edf", ".bdf", ".rec")


def isedf(path):
    """Whether a regular file starts as an EDF ("0") or BDF (0xFF "BIOSEMI") file does. Opened
    without blocking, as headers are: a named pipe is no such file."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except (OSError, ValueError):
        return False
    with os.fdopen(descriptor, "rb", 0) as file:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return False
        return file.read(8) in (b"0       ", b"\xffBIOSEMI")


def discover(db):
    """Every header under db that no multi-segment header names as one of its segments (its
    layout segment included). Hidden folders (.git, .snakemake) are not looked into, and links
    to folders are not followed: a link loop would list records again and again, and a link out
    of the database would bring in records that are not its own."""
    headers = []
    for folder, subfolders, files in os.walk(db):
        subfolders[:] = sorted(name for name in subfolders if not name.startswith("."))
        for name in files:
            if name.endswith(".hea"):
                headers.append(os.path.relpath(os.path.join(folder, name[: -len(".hea")]), db))
            elif name.lower().endswith(EDFSUFFIXES) and isedf(os.path.join(folder, name)):
                headers.append(os.path.relpath(os.path.join(folder, name), db))
    segments = set()
    for record in headers:
        try:
            lines = headerlines(readheader(os.path.join(db, record + ".hea"), record + ".hea"))
        except (OSError, Unreadable):
            continue
        segments.update(os.path.join(os.path.dirname(record), name) for name in segmentnames(lines))
    return sorted(record for record in headers if record not in segments)


def listrecords(db, warn=report):
    """The database's records as (name, key, refusal): refusal is None for a record to analyse,
    otherwise why it is not read. Names are normalised, and each is listed once. Unreadable
    when DB/RECORDS is there but is not a regular file."""
    if isurl(db):
        names = remoterecords(db, warn)
    elif regular(os.path.join(db, "RECORDS"), os.path.join(db, "RECORDS")) is not None:
        names = fromrecordsfiles(db, warn)
    else:
        names = discover(db)
    records = {}
    for name in names:
        inside = normalised(name)
        if inside is None:
            records.setdefault(name, (name, key(name), OUTSIDE))
        else:
            records.setdefault(inside, (inside, key(inside), None))
    return list(records.values())


def located(db, folder, name):
    """Where the programs find a file a header names: beside the header, else in the database
    folder (the only folder they look in); an absolute name as it is. Both as a path, and as the
    name messages give it."""
    if os.path.isabs(name):
        return [(name, name)]
    return [
        (os.path.join(folder, name), os.path.relpath(os.path.join(folder, name), db)),
        (os.path.join(db, name), name),
    ]


def readfiles(db, record):
    """The files a record is read from, as (path, status, text), in the order the programs read
    them: its header, then each segment's header and the signal files of each; text is a
    header's, None for a signal file. Files that are not there are left out (the programs say
    so), and so are the signal files of a segment header that cannot be read. Unreadable when one
    of them is not a regular file or a header is too long; OSError when the record's header
    cannot be read."""
    headerpath = os.path.join(db, record + ".hea")
    status = regular(headerpath, record + ".hea")
    if status is None:
        # An EDF or BDF file (a name with a suffix) is its own header and signal file.
        edfpath = os.path.join(db, record)
        if "." not in os.path.basename(record).lstrip("."):
            return []
        status = regular(edfpath, record)
        return [(edfpath, status, None)] if status is not None and isedf(edfpath) else []
    text = readheader(headerpath, record + ".hea")
    files = [(headerpath, status, text)]
    lines = headerlines(text)
    headers = [(headerpath, lines)]
    if lines and "/" in lines[0][0]:
        headers = []
        for segment in segmentnames(lines):
            for path, name in located(db, os.path.dirname(headerpath), segment + ".hea"):
                status = regular(path, name)
                if status is None:
                    continue
                try:
                    text = readheader(path, name)
                except OSError:
                    files.append((path, status, ""))
                    break
                files.append((path, status, text))
                headers.append((path, headerlines(text)))
                break
    for path, lines in headers:
        for signalfile in dict.fromkeys(signalfiles(lines)):
            for candidate, name in located(db, os.path.dirname(path), signalfile):
                status = regular(candidate, name)
                if status is not None:
                    files.append((candidate, status, None))
                    break
    return files


def unreadable(db, record):
    """Why a record is not to be handed to the programs (one line), or None."""
    if "\0" in record:
        return "its name holds a NUL byte, which no program can be given"
    if isurl(db):
        return None  # the programs say what is wrong with a remote record, in their words
    try:
        readfiles(db, record)
    except Unreadable as why:
        return str(why)
    except OSError:
        pass  # the programs say what is wrong, in their words
    return None


def recordfiles(db, record):
    """A record's files that can be job inputs, and its stamp. Inputs are the header and signal
    files that exist now, can be read and lie inside the database (segments included): the
    record is analysed again once a missing one appears, as Snakemake notices a changed set of
    inputs. The stamp covers every file the record is read from, inside the database or not: a
    header by its content, a signal file by its size, inode, modification and change times (the
    system sets the change time on every write, and no program can set it back), so that a file
    changed in place and given its old date again still analyses the record again."""
    if isurl(db):
        # Nothing on disk to be an input: the stamp alone says when to analyse it again.
        return [], remotestamp(db, record)
    stamp = hashlib.sha256()
    try:
        files = readfiles(db, record)
    except (OSError, Unreadable) as why:
        stamp.update(f"{type(why).__name__} {why}".encode("utf-8", "surrogateescape"))
        return [], stamp.hexdigest()
    for path, status, text in files:
        stamp.update(rawname(path) + b"\0")
        if text is not None:
            stamp.update(rawname(text) + b"\0")
        else:
            fields = (status.st_size, status.st_ino, status.st_mtime_ns, status.st_ctime_ns)
            stamp.update(" ".join(map(str, fields)).encode() + b"\n")
    inside = os.path.join(os.path.normpath(db), "")
    inputs = [
        path
        for path in dict.fromkeys(os.path.normpath(path) for path, _, _ in files)
        if path.startswith(inside) and os.access(path, os.R_OK)
    ]
    return inputs, stamp.hexdigest()
