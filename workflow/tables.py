"""Joins the records' rows into powers.csv and records.csv, in the order of the record list.
Each record's rows are already CSV; each table is written under a temporary name and renamed.

usage: tables.py RECORDLIST WORKFOLDER POWERS RECORDS
"""

import os
import sys

HEADERS = {
    "powers": "record,signal,kind,description,start_s,seconds,power\n",
    "record": "record,status,message,frequency,signals\n",
}


def join(records, work, part, path):
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8", newline="") as table:
        table.write(HEADERS[part])
        for record in records:
            with open(
                os.path.join(work, f"{record}.{part}.csv"), encoding="utf-8", newline=""
            ) as rows:
                table.write(rows.read())
    os.replace(partial, path)


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__.strip().splitlines()[-1])
    listpath, work, powerspath, recordspath = argv[1:]
    with open(listpath, encoding="utf-8") as listing:
        records = [line.rstrip("\n") for line in listing if line.strip()]
    join(records, work, "powers", powerspath)
    join(records, work, "record", recordspath)


if __name__ == "__main__":
    main(sys.argv)
