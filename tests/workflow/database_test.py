"""The workflow on databases laid out to trip up how it reads them: files that are not regular
files, headers past the size a header may have, a record of millions of runs, names that are not
UTF-8, files changed with their dates put back, RECORDS files nested deep or in a loop, and folder
links. Every record is a row; the others keep theirs.

usage: database_test.py SOURCE LEADSCAN LEADEXPORT TRENDSTRIP
"""

import glob
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

import workflow_test as base
from workflow_test import readcsv, wave, writerecord

# The largest header the workflow and the programs read, in bytes.
HEADERLIMIT = 16 * 1024 * 1024
# A guard against a run that blocks for ever: far above what any of these runs takes.
HANG = 600


def records():
    sys.path.insert(0, os.path.join(base.SOURCE, "workflow"))
    import records

    return records


def runworkflow(db, out, seconds=10):
    """The workflow, killed with everything it started if it has not ended after HANG seconds
    (a hang fails the test instead of stopping the suite)."""
    command = base.workflowcommand(db, out, seconds=seconds)
    process = subprocess.Popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True
    )
    try:
        stdout, stderr = process.communicate(timeout=HANG)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError(f"the workflow was still running after {HANG} s") from None
    if process.returncode != 0:
        raise AssertionError(f"snakemake status {process.returncode}:\n{stdout}\n{stderr}")
    return stderr


def rows(out):
    return {row[0]: row[1:] for row in readcsv(os.path.join(out, "records.csv"))[1:]}


def powercounts(out):
    counted = {}
    for row in readcsv(os.path.join(out, "powers.csv"))[1:]:
        counted[row[0]] = counted.get(row[0], 0) + 1
    return counted


def stamps(out):
    """When each record's row was last written, by record key."""
    work = os.path.join(out, ".work")
    return {
        os.path.relpath(path, work)[: -len(".record.csv")]: os.stat(path).st_mtime_ns
        for path in glob.glob(os.path.join(work, "**", "*.record.csv"), recursive=True)
    }


class SpecialFiles(unittest.TestCase):
    """Named pipes, a socket, devices and a folder where a record has its files, directly or
    through a link, and headers around the size limit: the run ends (nothing waits on a pipe or
    reads a device), each such record is an unreadable row naming the file, the others are
    read. With and without a RECORDS file: the record list is read from the headers too."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="workflow-special-")
        cls.db = os.path.join(cls.scratch, "db")
        os.mkdir(cls.db)
        db = cls.db
        for name in ("good", "fifodat", "sockdat", "zerodat", "linkfifo", "dirdat"):
            writerecord(db, name, wave(2000), 100)
        for name in ("fifodat", "sockdat", "zerodat", "linkfifo", "dirdat"):
            os.remove(os.path.join(db, name + ".dat"))
        os.mkfifo(os.path.join(db, "fifohea.hea"))
        os.mkfifo(os.path.join(db, "fifodat.dat"))
        cls.listener = socket.socket(socket.AF_UNIX)
        cls.listener.bind(os.path.join(db, "sockdat.dat"))
        os.symlink("/dev/zero", os.path.join(db, "zerodat.dat"))
        os.symlink("/dev/zero", os.path.join(db, "zerohea.hea"))
        os.mkfifo(os.path.join(db, "pipe"))
        os.symlink("pipe", os.path.join(db, "linkfifo.dat"))
        os.mkdir(os.path.join(db, "dirdat.dat"))
        # A multi-segment record whose second segment's signal file is a pipe.
        for segment in ("seg_1", "seg_2"):
            writerecord(db, segment, wave(2000), 100)
        with open(os.path.join(db, "multi.hea"), "w") as header:
            header.write("multi/2 1 100 4000\nseg_1 2000\nseg_2 2000\n")
        os.remove(os.path.join(db, "seg_2.dat"))
        os.mkfifo(os.path.join(db, "seg_2.dat"))
        # A header of exactly the limit is read; one byte more is not.
        for name, size in (("edge", HEADERLIMIT), ("over", HEADERLIMIT + 1)):
            writerecord(db, name, wave(2000), 100)
            with open(os.path.join(db, name + ".hea"), "ab") as header:
                padding = size - header.tell() - 2
                header.write(b"#" + b" " * padding + b"\n")
            assert os.path.getsize(os.path.join(db, name + ".hea")) == size
        cls.names = ["good", "fifohea", "fifodat", "sockdat", "zerodat", "zerohea", "linkfifo"]
        cls.names += ["dirdat", "edge", "over", "multi"]

    @classmethod
    def tearDownClass(cls):
        cls.listener.close()
        shutil.rmtree(cls.scratch)

    def check(self, out):
        special = "not a regular file"
        expected = {
            "good": ["ok", "", "100", "1"],
            "edge": ["ok", "", "100", "1"],
            "fifohea": ["unreadable", "fifohea.hea: a named pipe, not a regular file", "", ""],
            "fifodat": ["unreadable", "fifodat.dat: a named pipe, not a regular file", "", ""],
            "sockdat": ["unreadable", "sockdat.dat: a socket, not a regular file", "", ""],
            "zerodat": ["unreadable", f"zerodat.dat: a character device, {special}", "", ""],
            "zerohea": ["unreadable", f"zerohea.hea: a character device, {special}", "", ""],
            "linkfifo": ["unreadable", "linkfifo.dat: a named pipe, not a regular file", "", ""],
            "dirdat": ["unreadable", "dirdat.dat: a folder, not a regular file", "", ""],
            "multi": ["unreadable", "seg_2.dat: a named pipe, not a regular file", "", ""],
            "over": [
                "unreadable",
                "over.hea: longer than a header may be (16777216 bytes)",
                "",
                "",
            ],
        }
        self.assertEqual(rows(out), expected)
        self.assertEqual(powercounts(out), {"good": 3, "edge": 3})

    def test_without_records_file(self):
        out = os.path.join(self.scratch, "found")
        runworkflow(self.db, out)
        self.check(out)

    def test_with_records_file(self):
        with open(os.path.join(self.db, "RECORDS"), "w") as listing:
            listing.write("\n".join(self.names) + "\n")
        try:
            out = os.path.join(self.scratch, "listed")
            runworkflow(self.db, out)
            self.check(out)
        finally:
            os.remove(os.path.join(self.db, "RECORDS"))

    def test_records_file_that_is_a_pipe(self):
        # The run is refused in one line, without waiting for a writer.
        db = os.path.join(self.scratch, "piped")
        os.mkdir(db)
        os.mkfifo(os.path.join(db, "RECORDS"))
        with self.assertRaises(AssertionError) as refused:
            runworkflow(db, os.path.join(self.scratch, "piped-out"))
        self.assertIn(f"{db}/RECORDS: a named pipe, not a regular file", str(refused.exception))


def scriptmemory(script, arguments):
    """The exit status of a Python script and the largest resident size (bytes) of the process
    that runs it, the programs it starts left out (their memory is their own, and a sanitizer
    build multiplies it): what the script itself holds, over an interpreter's start."""
    measure = (
        "import os, runpy, sys\n"
        "sys.argv = sys.argv[1:]\n"
        "sys.path.insert(0, os.path.dirname(sys.argv[0]))\n"
        "try:\n"
        "    runpy.run_path(sys.argv[0], run_name='__main__')\n"
        "    status = 0\n"
        "except SystemExit as end:\n"
        "    status = end.code if isinstance(end.code, int) else 1\n"
        # The peak of this program's memory (the system's getrusage would also count the memory of
        # the test process it was started from).
        "with open('/proc/self/status') as memory:\n"
        "    peak = next(line.split()[1] for line in memory if line.startswith('VmHWM:'))\n"
        "print(status, peak, file=sys.stderr)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", measure, script, *arguments], capture_output=True, text=True
    )
    status, kilobytes = map(int, done.stderr.splitlines()[-1].split())
    return status, kilobytes * 1024


class ManyRuns(unittest.TestCase):
    """A record of 10^7 runs of one valid sample (valid and invalid samples alternate), and one
    long run at its end: the record's analysis stays under 64 MiB (keeping every run took 2 GB;
    the programs it runs stream the record), and the long run is still analysed."""

    def test_memory_does_not_grow_with_the_runs(self):
        runs = 10**7
        tail = 2000  # 20 s at 100 Hz: intervals at 0, 5 and 10 s
        with tempfile.TemporaryDirectory(prefix="workflow-runs-") as scratch:
            db = os.path.join(scratch, "db")
            os.mkdir(db)
            with open(os.path.join(db, "runs.dat"), "wb") as data:
                # (In pieces: this process stays small too.)
                for _ in range(100):
                    data.write(struct.pack("<hh", 100, -32768) * (runs // 100))
                data.write(struct.pack(f"<{tail}h", *wave(tail)))
            total = runs * (100 - 32768) + sum(wave(tail))
            checksum = (total + 32768) % 65536 - 32768
            with open(os.path.join(db, "runs.hea"), "w") as header:
                header.write(
                    f"runs 1 100 {2 * runs + tail}\n"
                    f"runs.dat 16 200/mV 16 0 100 {checksum} 0 ECG lead II\n"
                )
            work = os.path.join(scratch, "work")
            os.mkdir(work)
            paths = [os.path.join(work, name) for name in ("powers.csv", "record.csv", "times")]
            arguments = [
                db,
                b"runs".hex(),
                "10",
                base.LEADSCAN,
                base.LEADEXPORT,
                base.TRENDSTRIP,
                *paths,
                os.path.join(work, "runs.png") if shutil.which("gnuplot") else "",
            ]
            script = os.path.join(base.SOURCE, "workflow", "analyse.py")
            status, peak = scriptmemory(script, arguments)
            self.assertEqual(status, 0)
            row = readcsv(paths[1])
            powers = readcsv(paths[0])
        self.assertLess(peak, 64 << 20)
        self.assertEqual(row, [["runs", "ok", "", "100", "1"]])
        self.assertEqual([power[4] for power in powers], ["200000", "200005", "200010"])


class NamesNotUtf8(unittest.TestCase):
    """File and folder names with bytes that are not UTF-8, with commas and quotes: each such
    record is analysed, its name in the tables escaped as the programs escape it (\\xff) and
    quoted as CSV wants; a change to its signal file (which cannot be a Snakemake input) still
    analyses it again; the other records keep their rows."""

    def test_names(self):
        with tempfile.TemporaryDirectory(prefix="workflow-bytes-") as scratch:
            db, out = os.path.join(scratch, "db"), os.path.join(scratch, "out")
            os.mkdir(db)
            folder = os.fsdecode(b"d\xfe")
            os.mkdir(os.path.join(db, folder))
            names = ["plain", os.fsdecode(b"bad\xffname"), 'a,b"c', os.path.join(folder, "r")]
            for name in names:
                writerecord(db, name, wave(2000), 100)
            for listed in (False, True):
                if listed:
                    with open(os.path.join(db, "RECORDS"), "wb") as listing:
                        listing.write(b"".join(os.fsencode(name) + b"\n" for name in names))
                runworkflow(db, out)
                with open(os.path.join(out, "records.csv"), "rb") as table:
                    text = table.read()
                self.assertIn(b'\n"a,b""c",ok,,100,1\n', text)
                self.assertEqual(
                    sorted(rows(out).items()),
                    [
                        ('a,b"c', ["ok", "", "100", "1"]),
                        ("bad\\xffname", ["ok", "", "100", "1"]),
                        ("d\\xfe/r", ["ok", "", "100", "1"]),
                        ("plain", ["ok", "", "100", "1"]),
                    ],
                )
                self.assertEqual(
                    powercounts(out), {"plain": 3, "bad\\xffname": 3, 'a,b"c': 3, "d\\xfe/r": 3}
                )
            # Its signal file changed (its date too): that record alone is analysed again.
            before = stamps(out)
            with open(os.path.join(db, names[1] + ".dat"), "r+b") as data:
                data.write(struct.pack("<h", 7))
            runworkflow(db, out)
            after = stamps(out)
            changed = {key for key in before if after[key] != before[key]}
            self.assertEqual(changed, {records().key(names[1])})


class ChangesThatKeepTheDate(unittest.TestCase):
    """A signal file or a header changed in place with its modification time put back (as
    cp -p, rsync -t and touch -r leave it): that record is analysed again, no other."""

    def test_rerun(self):
        with tempfile.TemporaryDirectory(prefix="workflow-dates-") as scratch:
            db, out = os.path.join(scratch, "db"), os.path.join(scratch, "out")
            os.mkdir(db)
            for name in ("r1", "r2", "r3"):
                writerecord(db, name, wave(2000), 100)
            runworkflow(db, out)
            powers = readcsv(os.path.join(out, "powers.csv"))

            def rewrite(path, change):
                kept = os.stat(path)
                with open(path, "rb") as old:
                    content = old.read()
                new = change(content)
                self.assertEqual(len(new), len(content))
                with open(path, "wb") as rewritten:
                    rewritten.write(new)
                os.utime(path, ns=(kept.st_atime_ns, kept.st_mtime_ns))

            for name, path, change in (
                # Two frames change places: length and checksum kept.
                ("r1", "r1.dat", lambda data: data[2:4] + data[0:2] + data[4:]),
                # Its gain halved: every power a quarter of what it was.
                ("r2", "r2.hea", lambda text: text.replace(b" 200/mV ", b" 400/mV ")),
            ):
                before = stamps(out)
                rewrite(os.path.join(db, path), change)
                runworkflow(db, out)
                after = stamps(out)
                self.assertEqual({key for key in before if after[key] != before[key]}, {name})
            now = readcsv(os.path.join(out, "powers.csv"))
            changed = {
                name for name in ("r1", "r2", "r3") if bypower(now, name) != bypower(powers, name)
            }
            self.assertEqual(changed, {"r1", "r2"})
            # Nothing changed: nothing analysed.
            before = stamps(out)
            runworkflow(db, out)
            self.assertEqual(stamps(out), before)


def bypower(table, record):
    return [row for row in table if row[0] == record]


class RecordsFiles(unittest.TestCase):
    """RECORDS files as databases lay them out, and as they go wrong."""

    def test_deeply_nested(self):
        scratch = tempfile.mkdtemp(prefix="workflow-deep-")
        try:
            db = os.path.join(scratch, "db")
            depth = 1100
            folder = db
            os.mkdir(folder)
            for level in range(depth):
                with open(os.path.join(folder, "RECORDS"), "w") as listing:
                    listing.write(f"r{level}\nd/\n")
                folder = os.path.join(folder, "d")
                os.mkdir(folder)
            listed = [name for name, _, _ in records().listrecords(db)]
        finally:
            # (Deeper than shutil.rmtree goes.)
            subprocess.run(["rm", "-rf", scratch], check=True)
        self.assertEqual(listed, ["d/" * level + f"r{level}" for level in range(depth)])

    def test_loops(self):
        with tempfile.TemporaryDirectory(prefix="workflow-loop-") as scratch:
            db, out = os.path.join(scratch, "db"), os.path.join(scratch, "out")
            os.makedirs(os.path.join(db, "a"))
            writerecord(db, "r0", wave(2000), 100)
            writerecord(os.path.join(db, "a"), "r1", wave(2000), 100)
            os.symlink("..", os.path.join(db, "a", "up"))
            # And a folder whose RECORDS is a pipe: not waited on.
            os.mkdir(os.path.join(db, "p"))
            os.mkfifo(os.path.join(db, "p", "RECORDS"))
            with open(os.path.join(db, "RECORDS"), "w") as listing:
                listing.write("a/\nr0\np/\n")
            with open(os.path.join(db, "a", "RECORDS"), "w") as listing:
                listing.write("r1\n./\n../\nup/\n")
            stderr = runworkflow(db, out)
            self.assertEqual(sorted(rows(out)), ["a/r1", "r0"])
        loops = [line for line in stderr.splitlines() if line.startswith("records.py:")]
        where = f"records.py: {db}/a/RECORDS:"
        self.assertEqual(
            loops,
            [
                f"{where} {name} leads back to a folder it is in (a loop): left out"
                for name in ("./", "../", "up/")
            ]
            + [f"records.py: {db}/p/RECORDS: a named pipe, not a regular file: left out"],
        )

    def test_carriage_returns(self):
        # Listed with CRLF line ends, as an editor elsewhere writes them.
        with tempfile.TemporaryDirectory(prefix="workflow-crlf-") as scratch:
            db, out = os.path.join(scratch, "db"), os.path.join(scratch, "out")
            os.mkdir(db)
            for name in ("r1", "r2"):
                writerecord(db, name, wave(2000), 100)
            with open(os.path.join(db, "RECORDS"), "wb") as listing:
                listing.write(b"r1\r\nr2.hea\r\n")
            runworkflow(db, out)
            self.assertEqual(
                rows(out), {"r1": ["ok", "", "100", "1"], "r2": ["ok", "", "100", "1"]}
            )


class Discovery(unittest.TestCase):
    """With no RECORDS file: hidden folders are not looked into, folder links are not followed
    (a loop would list records again and again, a link out would bring in records that are not
    the database's), while files linked from elsewhere are read as the database's own."""

    def test_headers_found(self):
        with tempfile.TemporaryDirectory(prefix="workflow-find-") as scratch:
            db, out = os.path.join(scratch, "db"), os.path.join(scratch, "out")
            outside = os.path.join(scratch, "outside")
            for folder in ("", ".git", ".snakemake", "sub", "sub/.hidden"):
                os.makedirs(os.path.join(db, folder), exist_ok=True)
            os.makedirs(outside)
            for folder, name in (
                ("", "r"),
                (".git", "g"),
                (".snakemake", "s"),
                ("sub", "t"),
                ("sub/.hidden", "h"),
                ("../outside", "x"),
                ("../outside", "linked"),
            ):
                writerecord(os.path.join(db, folder), name, wave(2000), 100)
            os.symlink(".", os.path.join(db, "loop"))
            os.symlink(outside, os.path.join(db, "elsewhere"))
            # A record whose header and signal file are links out of the database.
            for suffix in (".hea", ".dat"):
                os.symlink(
                    os.path.join(outside, "linked" + suffix), os.path.join(db, "linked" + suffix)
                )
            runworkflow(db, out)
            self.assertEqual(
                readcsv(os.path.join(out, "records.csv")),
                [
                    ["record", "status", "message", "frequency", "signals"],
                    ["linked", "ok", "", "100", "1"],
                    ["r", "ok", "", "100", "1"],
                    ["sub/t", "ok", "", "100", "1"],
                ],
            )
            self.assertEqual(powercounts(out), {"linked": 3, "r": 3, "sub/t": 3})


class LinksOut(unittest.TestCase):
    """Folders of records linked in from elsewhere, as databases are assembled, are read; a
    header linked to a file that is no header is unreadable, and its row quotes no more than a
    short escaped excerpt of that file."""

    def test_linked_folders_and_files(self):
        with tempfile.TemporaryDirectory(prefix="workflow-linked-") as scratch:
            db, out = os.path.join(scratch, "db"), os.path.join(scratch, "out")
            shared = os.path.join(scratch, "shared")
            os.makedirs(os.path.join(shared, "p01"))
            os.mkdir(db)
            writerecord(os.path.join(shared, "p01"), "a", wave(2000), 100)
            writerecord(shared, "b", wave(2000), 100)
            with open(os.path.join(shared, "p01", "RECORDS"), "w") as listing:
                listing.write("a\n")
            os.symlink(os.path.join(shared, "p01"), os.path.join(db, "p01"))
            os.symlink(shared, os.path.join(db, "q"))
            # A private file, one long line of text and then control bytes.
            secret = os.path.join(scratch, "secret")
            with open(secret, "wb") as private:
                private.write(b"S" * 3000 + b"TAIL\x01\x02 1 100\nmore text\n")
            os.symlink(secret, os.path.join(db, "s.hea"))
            with open(os.path.join(db, "RECORDS"), "w") as listing:
                listing.write("p01/\nq/b\ns\n")
            runworkflow(db, out)
            table = rows(out)
            self.assertEqual(table["p01/a"], ["ok", "", "100", "1"])
            self.assertEqual(table["q/b"], ["ok", "", "100", "1"])
            self.assertEqual(table["s"][0], "unreadable")
            self.assertLessEqual(len(table["s"][1]), 1000)
            self.assertNotIn("TAIL", table["s"][1])
            self.assertNotIn("more text", table["s"][1])
            self.assertEqual(powercounts(out), {"p01/a": 3, "q/b": 3})


class Inputs(unittest.TestCase):
    """A record's job inputs are its files inside the database: a signal file named outside it
    (../x.dat, an absolute path) is read but is no input. Its stamp covers it all the same."""

    def test_outside_files_are_not_inputs(self):
        with tempfile.TemporaryDirectory(prefix="workflow-inputs-") as scratch:
            db = os.path.join(scratch, "db")
            os.mkdir(db)
            writerecord(scratch, "x", wave(10), 100)
            writerecord(scratch, "y", wave(10), 100)
            with open(os.path.join(db, "r.dat"), "wb") as data:
                data.write(bytes(20))
            with open(os.path.join(db, "r.hea"), "w") as header:
                header.write(
                    "r 3 100 10\n"
                    "r.dat 16 200/mV 16 0 0 0 0 ECG\n"
                    "../x.dat 16 200/mV 16 0 0 0 0 ECG\n"
                    f"{scratch}/y.dat 16 200/mV 16 0 0 0 0 ECG\n"
                )
            inputs, stamp = records().recordfiles(db, "r")
            self.assertEqual(inputs, [os.path.join(db, "r.hea"), os.path.join(db, "r.dat")])
            # The outside file rewritten, its date put back.
            path = os.path.join(scratch, "y.dat")
            kept = os.stat(path)
            with open(path, "r+b") as data:
                data.write(b"\1")
            os.utime(path, ns=(kept.st_atime_ns, kept.st_mtime_ns))
            inputsnow, stampnow = records().recordfiles(db, "r")
            self.assertEqual(inputsnow, inputs)
            self.assertNotEqual(stampnow, stamp)


class Keys(unittest.TestCase):
    """Records whose names end as the workflow's unfinished files do (`.partial`): each is
    analysed under a key of its own, none takes another's files, and no file in OUT is left
    looking unfinished. With SECONDS=1, a run exactly one interval long holds no interval the
    power tool can take (its filter is longer): the record is `ok`, with no power; one sample
    more gives one."""

    def test_partial_names_and_one_second(self):
        with tempfile.TemporaryDirectory(prefix="workflow-keys-") as scratch:
            db, out = os.path.join(scratch, "db"), os.path.join(scratch, "out")
            os.mkdir(db)
            for name, length in (
                ("r", 2000),
                ("r.partial", 1000),
                ("r.png.partial", 1500),
                ("exact", 100),
                ("longer", 101),
            ):
                writerecord(db, name, wave(length), 100)
            # Slower than one sample a second: no interval at all.
            writerecord(db, "slow", wave(10), "0.5")
            runworkflow(db, out, seconds=1)
            expected = {
                name: ["ok", "", "100", "1"]
                for name in ("r", "r.partial", "r.png.partial", "exact", "longer")
            }
            toolow = "signal 0: frequency 0.5 Hz is too low for 1 s intervals"
            expected["slow"] = ["partial", toolow, "0", "1"]
            self.assertEqual(rows(out), expected)
            # Intervals of 1 s every 0.5 s.
            self.assertEqual(
                powercounts(out), {"r": 39, "r.partial": 19, "r.png.partial": 29, "longer": 1}
            )
            self.assertEqual(glob.glob(os.path.join(out, "**", "*.partial*"), recursive=True), [])
            if shutil.which("gnuplot"):
                for name in ("r", "r.partial", "r.png.partial", "exact", "longer", "slow"):
                    path = os.path.join(out, "plots", records().key(name) + ".png")
                    with open(path, "rb") as png:
                        self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n", name)


if __name__ == "__main__":
    base.SOURCE, base.LEADSCAN, base.LEADEXPORT, base.TRENDSTRIP = (
        os.path.abspath(path) for path in sys.argv[1:5]
    )
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
