"""Which records a database holds, and which files each one is read from.

The workflow asks this before it runs anything: the record list decides the jobs, and a record's
files are its job's inputs, so that a changed header or signal file analyses that record again.

Names come from outside (a RECORDS file, file names in the database) and may hold anything. Each
record therefore has a key as well: the name itself where it is plain (letters, digits and
`_.+-`, folders separated by `/`, each part starting with a letter or digit), otherwise `_` and
16 hexadecimal digits of the name's SHA-256. The key alone names its files in OUT and its job, so
that no name becomes a path outside OUT, a Snakemake pattern or an option.
"""

import hashlib
import os
import re

PLAIN = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.+-]*(/[A-Za-z0-9][A-Za-z0-9_.+-]*)*")
OUTSIDE = "outside the database"


def rawname(name):
    """The bytes of a name as the file system has them (undecodable bytes included)."""
    return name.encode("utf-8", "surrogateescape")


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


def recordline(headerpath):
    """The first line of a header that is neither blank nor a comment, split into fields."""
    with open(headerpath, encoding="latin-1") as header:
        for line in header:
            fields = line.split()
            if fields and not fields[0].startswith("#"):
                return fields
    return []


def headerlines(headerpath):
    with open(headerpath, encoding="latin-1") as header:
        return [
            line.split() for line in header if line.split() and not line.lstrip().startswith("#")
        ]


def segmentnames(headerpath):
    """The segments a multi-segment header names (null segments left out); none for others."""
    lines = headerlines(headerpath)
    if not lines or "/" not in lines[0][0]:
        return []
    try:
        count = int(lines[0][0].split("/", 1)[1])
    except ValueError:
        return []
    return [line[0] for line in lines[1 : 1 + count] if line[0] != "~"]


def recordslines(path):
    """A RECORDS file's names: split at line feeds only (a carriage return before one is part of
    the line ending), blank lines and `#` comments left out, surrounding spaces dropped."""
    with open(path, "rb") as listing:
        text = listing.read().decode("utf-8", "surrogateescape")
    names = []
    for line in text.split("\n"):
        name = line.removesuffix("\r").strip(" \t")
        if name and not name.startswith("#"):
            names.append(name)
    return names


def fromrecordsfile(db, folder, seen):
    """The names a RECORDS file lists, in its order. A line ending in / names a folder with a
    RECORDS file of its own, as databases too large for one folder are laid out."""
    names = []
    for name in recordslines(os.path.join(db, folder, "RECORDS")):
        if name.endswith("/"):
            inner = normalised(os.path.join(folder, name))
            if inner is None:
                names.append(os.path.join(folder, name))
            elif inner not in seen and os.path.isfile(os.path.join(db, inner, "RECORDS")):
                seen.add(inner)
                names += fromrecordsfile(db, inner, seen)
            continue
        if name.endswith(".hea"):
            name = name[: -len(".hea")]
        names.append(os.path.join(folder, name) if folder else name)
    return names


# European Data Format files are records of their own, named with their suffix.
EDFSUFFIXES = (".edf", ".bdf", ".rec")


def isedf(path):
    """Whether a file starts as an EDF ("0") or BDF (0xFF "BIOSEMI") file does."""
    try:
        with open(path, "rb") as file:
            return file.read(8) in (b"0       ", b"\xffBIOSEMI")
    except OSError:
        return False


def discover(db):
    """Every header under db that no multi-segment header names as one of its segments (its
    layout segment included)."""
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
            names = segmentnames(os.path.join(db, record + ".hea"))
        except OSError:
            continue
        segments.update(os.path.join(os.path.dirname(record), name) for name in names)
    return sorted(record for record in headers if record not in segments)


def listrecords(db):
    """The database's records as (name, key, refusal): refusal is None for a record to analyse,
    otherwise why it is not read. Names are normalised, and each is listed once."""
    if os.path.isfile(os.path.join(db, "RECORDS")):
        names = fromrecordsfile(db, "", set())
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


def signalfiles(headerpath):
    lines = headerlines(headerpath)
    if not lines:
        return []
    try:
        count = int(lines[0][1]) if len(lines[0]) > 1 else 0
    except ValueError:
        return []
    return [line[0] for line in lines[1 : 1 + count] if line[0] != "~"]


def recordfiles(db, record):
    """The header and signal files of a record that exist now and can be read, segments
    included, inside the database. Files that are missing or unreadable are left out: the tools
    report them, and the record is analysed again once they appear (Snakemake notices a changed
    set of inputs)."""
    headerpath = os.path.join(db, record + ".hea")
    if not os.path.isfile(headerpath) or not os.access(headerpath, os.R_OK):
        # An EDF or BDF file is its own header and signal file.
        edfpath = os.path.normpath(os.path.join(db, record))
        if os.path.isfile(edfpath) and os.access(edfpath, os.R_OK) and isedf(edfpath):
            return [edfpath]
        return []
    folder = os.path.dirname(headerpath)
    files = [headerpath]
    try:
        segments = segmentnames(headerpath)
        headers = [os.path.join(folder, name + ".hea") for name in segments] or [headerpath]
        for header in headers:
            if header != headerpath:
                if not os.path.isfile(header) or not os.access(header, os.R_OK):
                    continue
                files.append(header)
            files += [os.path.join(folder, name) for name in signalfiles(header)]
    except OSError:
        pass
    inside = os.path.join(os.path.normpath(db), "")
    return [
        path
        for path in dict.fromkeys(os.path.normpath(path) for path in files)
        if path.startswith(inside) and os.path.isfile(path) and os.access(path, os.R_OK)
    ]
