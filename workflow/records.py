"""Which records a database holds, and which files each one is read from.

The workflow asks this before it runs anything: the record list decides the jobs, and a record's
files are its job's inputs, so that a changed header or signal file analyses that record again.
"""

import os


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


def fromrecordsfile(db, folder, seen):
    """The names a RECORDS file lists, in its order. A line ending in / names a folder with a
    RECORDS file of its own, as databases too large for one folder are laid out."""
    names = []
    with open(os.path.join(db, folder, "RECORDS"), encoding="utf-8") as listing:
        for line in listing:
            name = line.strip()
            if not name or name.startswith("#"):
                continue
            if name.endswith("/"):
                inner = os.path.normpath(os.path.join(folder, name))
                if inner not in seen and os.path.isfile(os.path.join(db, inner, "RECORDS")):
                    seen.add(inner)
                    names += fromrecordsfile(db, inner, seen)
                continue
            if name.endswith(".hea"):
                name = name[: -len(".hea")]
            names.append(os.path.join(folder, name) if folder else name)
    return names


def discover(db):
    """Every header under db that no multi-segment header names as one of its segments (its
    layout segment included)."""
    headers = []
    for folder, subfolders, files in os.walk(db):
        subfolders[:] = sorted(name for name in subfolders if not name.startswith("."))
        for name in files:
            if name.endswith(".hea"):
                headers.append(os.path.relpath(os.path.join(folder, name[: -len(".hea")]), db))
    segments = set()
    for record in headers:
        try:
            names = segmentnames(os.path.join(db, record + ".hea"))
        except OSError:
            continue
        segments.update(os.path.join(os.path.dirname(record), name) for name in names)
    return sorted(record for record in headers if record not in segments)


def listrecords(db):
    if os.path.isfile(os.path.join(db, "RECORDS")):
        names = fromrecordsfile(db, "", set())
        return list(dict.fromkeys(names))
    return discover(db)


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
    """The header and signal files of a record that exist now, segments included. Files that are
    missing are left out: the tools report them, and the record is analysed again once they
    appear (Snakemake notices a changed set of inputs)."""
    headerpath = os.path.join(db, record + ".hea")
    if not os.path.isfile(headerpath):
        return []
    folder = os.path.dirname(headerpath)
    files = [headerpath]
    try:
        segments = segmentnames(headerpath)
        headers = [os.path.join(folder, name + ".hea") for name in segments] or [headerpath]
        for header in headers:
            if header != headerpath:
                if not os.path.isfile(header):
                    continue
                files.append(header)
            files += [os.path.join(folder, name) for name in signalfiles(header)]
    except OSError:
        pass
    return [path for path in dict.fromkeys(files) if os.path.isfile(path)]
