"""Joins the records' rows into powers.csv and records.csv, in the order of the record list.
Each record's rows are already CSV; a record refused before any job (a name outside the
database) gets its row here. Each table is written under a temporary name and renamed (outfiles).

usage: tables.py RECORDLIST WORKFOLDER POWERS RECORDS
"""

import csv
import io
import json
import shutil
import sys

import outfiles

HEADERS = {
    "powers": b"record,signal,kind,description,start_s,seconds,power\n",
    "record": b"record,status,message,frequency,signals\n",
}


def refusedrow(name, why):
    text = io.StringIO()
    # Bytes of the name that are not UTF-8 as \xff, as the programs write them.
    shown = name.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    csv.writer(text, lineterminator="\n").writerow([shown, "unreadable", why, "", ""])
    return text.getvalue().encode("utf-8", "surrogateescape")


def join(records, work, part, path):
    try:
        with outfiles.WholeFile(path) as table:
            table.write(HEADERS[part])
            for name, key, refusal in records:
                if refusal is not None:
                    if part == "record":
                        table.write(refusedrow(name, refusal))
                    continue
                with outfiles.openread(f"{work}/{key}.{part}.csv") as rows:
                    shutil.copyfileobj(rows, table)
    except outfiles.Refused as refused:
        sys.exit(f"tables.py: {refused}")
    except OSError as error:
        sys.exit(f"tables.py: {error.filename or path}: {error.strerror or error}")


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__.strip().splitlines()[-1])
    listpath, work, powerspath, recordspath = argv[1:]
    with outfiles.openread(listpath) as listing:
        records = json.load(listing)
    join(records, work, "powers", powerspath)
    join(records, work, "record", recordspath)


if __name__ == "__main__":
    main(sys.argv)
