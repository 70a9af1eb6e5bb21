"""The workflow over small databases made here. The first: the example record, a multi-segment
record with a null segment and an invalid sample, a record with no ECG or blood-pressure signal,
one with a signal whose checksum is wrong, and one whose signal file is missing; both tables are
checked row by row against powers computed here, in the power tool's documented single-precision
arithmetic, on each run of samples. Then odd frequencies and interval lengths, hostile names and
headers, a locked OUT and a full disk.

usage: workflow_test.py SOURCE LEADSCAN LEADEXPORT TRENDSTRIP
"""

import csv
import fcntl
import glob
import html
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SOURCE = LEADSCAN = LEADEXPORT = TRENDSTRIP = None
INVALID = -32768

# The multi-segment record: 100 Hz, segments of 3000 and 2000 samples around a null segment of
# 1000; in the last segment the ECG has one invalid sample, which splits its run in two (the
# second shorter than a 10 s interval, so not analysed).
FREQ = 100
ECG = ('ECG lead II, "modified"', 8, 10, "mV")  # description, gain, baseline, units
ABP = ("ABP", 4, -20, "mmHg")
FIRST, NULL, LAST, HOLE = 3000, 1000, 2000, 1200


def adc(signal, n):
    """A deterministic wave for signal 0 or 1 at sample n, away from the invalid value."""
    return (n * 37 + signal * 1000) % 3001 - 1500 + (n // 7) % 50


def writesegment(folder, name, frames, signals):
    """A single-segment format-16 record: a header with checksums, and the interleaved samples."""
    with open(os.path.join(folder, name + ".dat"), "wb") as data:
        data.write(b"".join(struct.pack("<%dh" % len(frame), *frame) for frame in frames))
    lines = [f"{name} {len(signals)} {FREQ} {len(frames)}"]
    for i, (description, gain, baseline, units) in enumerate(signals):
        column = [frame[i] for frame in frames]
        checksum = (sum(column) + 32768) % 65536 - 32768
        lines.append(
            f"{name}.dat 16 {gain}({baseline})/{units} 16 0 {column[0]} {checksum} 0 {description}"
        )
    with open(os.path.join(folder, name + ".hea"), "w") as header:
        header.write("\n".join(lines) + "\n")


def makedatabase(db):
    shutil.copy(os.path.join(SOURCE, "examples", "example.hea"), db)
    shutil.copy(os.path.join(SOURCE, "examples", "example.dat"), db)

    sub = os.path.join(db, "sub")
    os.mkdir(sub)
    first = [(adc(0, n), adc(1, n)) for n in range(FIRST)]
    last = [
        (INVALID if n == HOLE else adc(0, FIRST + NULL + n), adc(1, FIRST + NULL + n))
        for n in range(LAST)
    ]
    writesegment(sub, "multi_1", first, [ECG, ABP])
    writesegment(sub, "multi_3", last, [ECG, ABP])
    with open(os.path.join(sub, "multi_layout.hea"), "w") as header:
        header.write(f"multi_layout 2 {FREQ} 0\n")
        for description, gain, baseline, units in (ECG, ABP):
            # As databases write a layout: format 0, no file, the gain and units that the
            # segments share.
            header.write(f"~ 0 {gain}({baseline})/{units} 16 0 0 0 0 {description}\n")
    with open(os.path.join(sub, "multi.hea"), "w") as header:
        header.write(
            f"multi/4 2 {FREQ} {FIRST + NULL + LAST}\n"
            f"multi_layout 0\nmulti_1 {FIRST}\n~ {NULL}\nmulti_3 {LAST}\n"
        )

    writesegment(db, "quiet", [(n % 100,) for n in range(2000)], [("Resp", 200, 0, "Ohm")])
    # Its pressure's checksum is off by one: that signal cannot be exported, the ECG can.
    writesegment(db, "badsum", first, [ECG, ABP])
    with open(os.path.join(db, "badsum.hea")) as header:
        lines = header.read().splitlines()
    fields = lines[2].split(" ")
    fields[6] = str(int(fields[6]) + 1)
    lines[2] = " ".join(fields)
    with open(os.path.join(db, "badsum.hea"), "w") as header:
        header.write("\n".join(lines) + "\n")
    with open(os.path.join(db, "missing.hea"), "w") as header:
        header.write(f"missing 1 {FREQ} 2000\nmissing.dat 16 200/mV 16 0 0 0 0 ECG lead I\n")
    with open(os.path.join(db, "RECORDS"), "w") as listing:
        listing.write("example\nsub/multi\nquiet\nbadsum\nmissing\n")
    return {
        "ECG": [frame[0] for frame in first] + [INVALID] * NULL + [frame[0] for frame in last],
        "ABP": [frame[1] for frame in first] + [INVALID] * NULL + [frame[1] for frame in last],
    }


def workflowcommand(db, out, cores=2, seconds=10, tools=None, settings=()):
    snakefile, leadscan, leadexport, trendstrip = tools or (
        os.path.join(SOURCE, "workflow", "Snakefile"),
        LEADSCAN,
        LEADEXPORT,
        TRENDSTRIP,
    )
    options = ["--directory", out, "--cores", str(cores), "--keep-going", "--scheduler", "greedy"]
    programs = [f"leadscan={leadscan}", f"leadexport={leadexport}", f"trendstrip={trendstrip}"]
    settings = [f"db={db}", f"seconds={seconds}", *programs, *settings]
    return ["snakemake", "--snakefile", snakefile, *options, "--config", *settings]


def readablecopy(folder):
    """The workflow and the programs copied into folder, for another user who may not read the
    clone or the build (a clone in a 0700 folder): (Snakefile, leadscan, leadexport,
    trendstrip), as workflowcommand takes them."""
    shutil.copytree(
        os.path.join(SOURCE, "workflow"),
        os.path.join(folder, "workflow"),
        ignore=shutil.ignore_patterns("__pycache__"),
    )
    programs = []
    for program in (LEADSCAN, LEADEXPORT, TRENDSTRIP):
        programs.append(shutil.copy2(program, folder))
    return os.path.join(folder, "workflow", "Snakefile"), *programs


def runworkflow(db, out, cores=2, seconds=10, user=None, tools=None, settings=()):
    command = workflowcommand(db, out, cores, seconds, tools, settings)
    cwd = None
    if user:
        # As that user, with a home of its own (Snakemake keeps a cache there), from a folder it
        # may enter.
        home = cwd = os.path.dirname(out)
        environment = [f"HOME={home}", f"PATH={os.environ['PATH']}"]
        command = ["runuser", "-u", user, "--", "env", *environment, *command]
    done = subprocess.run(command, capture_output=True, text=True, cwd=cwd)
    if done.returncode != 0:
        raise AssertionError(f"snakemake status {done.returncode}:\n{done.stdout}\n{done.stderr}")
    return done


def f32(value):
    """value rounded to single precision (one operation of two floats, done in double, rounds
    to the same float as the operation done in single precision)."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def referencepowers(raw, freq, width, hop):
    """The interval powers of raw (floats) as the power tool defines them: each sample's
    centered moving average over 2 * (freq // 2) + 1 samples cut at the edges, by running updates
    in single precision, minus the sample; the mean square of every width samples every hop,
    printed "%f"."""
    n, h = len(raw), freq // 2
    average = 0.0
    for j in range(h + 1):
        average = f32(average + raw[j])
    average = f32(average / (h + 1))
    free = []
    for i in range(n):
        if 0 < i <= h:
            average = f32(f32(f32(average * (h + i)) + raw[h + i]) / (h + i + 1))
        elif i > h and i + h < n:
            window = 2 * h + 1
            average = f32(f32(f32(f32(average * window) + raw[i + h]) - raw[i - h - 1]) / window)
        elif i > h:
            remaining = n - i + h
            average = f32(f32(f32((remaining + 1) * average) - raw[i - h - 1]) / remaining)
        free.append(f32(average - raw[i]))
    powers = []
    for start in range(0, n - width + 1, hop):
        total = 0.0
        for value in free[start : start + width]:
            total = f32(total + f32(value * value))
        powers.append("%f" % f32(total / width))
    return powers


def runrows(record, signal, kind, description, samples, start, count, gain, baseline, freq):
    """The rows of one run: intervals of 10 s every 5 s from the run's first sample, on the
    physical values leadexport gives (in double, rounded to float)."""
    values = [f32((x - baseline) / gain) for x in samples[start : start + count]]
    assert INVALID not in samples[start : start + count]
    return [
        [record, str(signal), kind, description, "%g" % (start / freq + 5 * k), "10", power]
        for k, power in enumerate(referencepowers(values, freq, 10 * freq, 5 * freq))
    ]


def readcsv(path):
    with open(path, newline="") as table:
        return list(csv.reader(table))


class LeadsByName(unittest.TestCase):
    def test_leads_are_analysed_unless_turned_off(self):
        frames = [(adc(0, n), adc(1, n), adc(0, n + 5)) for n in range(2000)]
        signals = [("MLII", 200, 0, "mV"), ("v5", 200, 0, "mV"), ("Lead II", 200, 0, "mV")]
        with tempfile.TemporaryDirectory(prefix="workflow-leads-") as scratch:
            db = os.path.join(scratch, "db")
            os.mkdir(db)
            writesegment(db, "leads", frames, signals)
            expected = [["record", "signal", "kind", "description", "start_s", "seconds", "power"]]
            for signal, (description, gain, baseline, _) in enumerate(signals[:2]):
                samples = [frame[signal] for frame in frames]
                expected += runrows(
                    "leads", signal, "ECG", description, samples, 0, 2000, gain, baseline, FREQ
                )
            for settings, rows in (((), expected), (("leads=0",), expected[:1])):
                out = os.path.join(scratch, "out" + "".join(settings))
                runworkflow(db, out, settings=settings)
                self.assertEqual(readcsv(os.path.join(out, "powers.csv")), rows, settings)


class WholeDatabase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="workflow-test-")
        cls.db = os.path.join(cls.scratch, "db")
        cls.out = os.path.join(cls.scratch, "out")
        os.mkdir(cls.db)
        cls.samples = makedatabase(cls.db)
        runworkflow(cls.db, cls.out)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_records_table(self):
        scan = subprocess.run(
            [LEADSCAN, "missing", os.path.join(self.scratch, "")],
            cwd=self.db,
            env=dict(os.environ, WFDB="."),
            capture_output=True,
            text=True,
        )
        self.assertNotEqual(scan.returncode, 0)
        export = subprocess.run(
            [LEADEXPORT, "--describe", "badsum", "1"],
            cwd=self.db,
            env=dict(os.environ, WFDB="."),
            capture_output=True,
            text=True,
        )
        self.assertEqual(export.returncode, 5)
        self.assertEqual(
            readcsv(os.path.join(self.out, "records.csv")),
            [
                ["record", "status", "message", "frequency", "signals"],
                ["example", "ok", "", "250", "2"],
                ["sub/multi", "ok", "", "100", "2"],
                ["quiet", "ok", "no ECG or blood-pressure signal", "100", "0"],
                ["badsum", "partial", export.stderr.strip(), "100", "2"],
                ["missing", "unreadable", scan.stderr.strip(), "", ""],
            ],
        )

    def test_powers_table(self):
        with open(os.path.join(SOURCE, "examples", "example.dat"), "rb") as data:
            raw = data.read()
        example = struct.unpack("<%dh" % (len(raw) // 2), raw)

        expected = [["record", "signal", "kind", "description", "start_s", "seconds", "power"]]
        # The example's ECG at 200 units per mV, its pressure at 20 units per mmHg.
        expected += runrows("example", 0, "ECG", "ECG", example[0::2], 0, 15000, 200, 0, 250)
        expected += runrows(
            "example", 1, "bloodpressure", "ABP", example[1::2], 0, 15000, 20, 0, 250
        )
        ecg, abp = self.samples["ECG"], self.samples["ABP"]
        # Each run of valid samples by itself: (record, signal, samples, first, count).
        runs = [
            ("sub/multi", 0, ecg, 0, FIRST),
            ("sub/multi", 0, ecg, FIRST + NULL, HOLE),
            ("sub/multi", 1, abp, 0, FIRST),
            ("sub/multi", 1, abp, FIRST + NULL, LAST),
            ("badsum", 0, ecg, 0, FIRST),
        ]
        for record, signal, samples, first, count in runs:
            description, gain, baseline, _ = (ECG, ABP)[signal]
            kind = ("ECG", "bloodpressure")[signal]
            expected += runrows(
                record, signal, kind, description, samples, first, count, gain, baseline, FREQ
            )
        powers = readcsv(os.path.join(self.out, "powers.csv"))
        self.assertEqual(powers, expected)
        # The runs after the gap start at 40 s: 30 s of samples, then 10 s of null segment.
        self.assertIn(
            ["sub/multi", "1", "bloodpressure", "ABP", "40", "10"], [row[:6] for row in powers]
        )
        with open(os.path.join(self.out, "powers.csv")) as table:
            self.assertIn('sub/multi,0,ECG,"ECG lead II, ""modified""",0,10,', table.read())

    def test_plots(self):
        if shutil.which("gnuplot") is None:
            self.skipTest("gnuplot is not installed")
        for record in ("example", "sub/multi", "quiet", "badsum", "missing"):
            with open(os.path.join(self.out, "plots", record + ".png"), "rb") as png:
                self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n", record)

    def test_rerun_analyses_only_what_changed(self):
        def stamps():
            work = os.path.join(self.out, ".work")
            return {
                record: os.stat(os.path.join(work, record + ".record.csv")).st_mtime_ns
                for record in ("example", "sub/multi", "quiet", "badsum", "missing")
            }

        before = stamps()
        tables = readcsv(os.path.join(self.out, "powers.csv")), readcsv(
            os.path.join(self.out, "records.csv")
        )
        runworkflow(self.db, self.out)
        self.assertEqual(stamps(), before)
        # A segment's header edited (Snakemake passes over files touched but unchanged).
        with open(os.path.join(self.db, "sub", "multi_3.hea"), "a") as header:
            header.write("# checked\n")
        runworkflow(self.db, self.out)
        after = stamps()
        self.assertEqual(
            {record for record in before if after[record] != before[record]}, {"sub/multi"}
        )
        # A segment's signal file changed (its length and checksum kept: the header is not).
        path = os.path.join(self.db, "sub", "multi_1.dat")
        with open(path, "rb") as data:
            original = data.read()
        swapped = original[4:8] + original[0:4] + original[8:]  # two frames change places
        with open(path, "wb") as data:
            data.write(swapped)
        runworkflow(self.db, self.out)
        changed = stamps()
        self.assertEqual(
            {record for record in after if changed[record] != after[record]}, {"sub/multi"}
        )
        self.assertNotEqual(readcsv(os.path.join(self.out, "powers.csv")), tables[0])
        with open(path, "wb") as data:
            data.write(original)
        runworkflow(self.db, self.out)
        self.assertEqual(
            (
                readcsv(os.path.join(self.out, "powers.csv")),
                readcsv(os.path.join(self.out, "records.csv")),
            ),
            tables,
        )

    def test_records_without_a_records_file(self):
        # Every header but the segments and the layout that sub/multi names.
        db = os.path.join(self.scratch, "norecords")
        shutil.copytree(self.db, db)
        os.remove(os.path.join(db, "RECORDS"))
        out = os.path.join(self.scratch, "norecords-out")
        runworkflow(db, out)
        self.assertEqual(
            [row[0] for row in readcsv(os.path.join(out, "records.csv"))],
            ["record", "badsum", "example", "missing", "quiet", "sub/multi"],
        )

    def test_records_files_in_folders(self):
        # A line ending in / hands over to that folder's own RECORDS file, as large databases
        # list their records; the names keep their folder part, in the order listed.
        sys.path.insert(0, os.path.join(SOURCE, "workflow"))
        import records

        db = os.path.join(self.scratch, "nested")
        os.makedirs(os.path.join(db, "p01", "p0102"))
        for folder, listing in (
            ("", "p01/\nloose\n\n"),
            ("p01", "p0102/\nb.hea\np0102/\n"),
            ("p01/p0102", "c\na\n"),
        ):
            with open(os.path.join(db, folder, "RECORDS"), "w") as out:
                out.write(listing)
        self.assertEqual(
            [name for name, _, _ in records.listrecords(db)],
            ["p01/p0102/c", "p01/p0102/a", "p01/b", "loose"],
        )


def writerecord(folder, name, values, freq, description="ECG", units="mV", gain="200"):
    """A one-signal format-16 record of the given stored values, as a file name may hold any
    name; its header's gain field and description as given."""
    column = list(values)
    checksum = (sum(column) + 32768) % 65536 - 32768
    with open(os.path.join(folder, name + ".dat"), "wb") as data:
        data.write(struct.pack("<%dh" % len(column), *column))
    base = os.path.basename(name)
    header = (
        f"{base} 1 {freq} {len(column)}\n"
        f"{base}.dat 16 {gain}/{units} 16 0 {column[0]} {checksum} 0 {description}\n"
    )
    with open(os.path.join(folder, name + ".hea"), "wb") as out:
        out.write(header.encode("utf-8", "surrogateescape"))


def wave(n, scale=1):
    return [((k * 37) % 401 - 200 + (k // 9) % 30) * scale for k in range(n)]


class IntervalsAtTrueTimes(unittest.TestCase):
    """start_s from the signal's own frequency, a hop of whole samples, and a run exactly one
    interval long, with SECONDS=5."""

    def test_times(self):
        with tempfile.TemporaryDirectory(prefix="workflow-times-") as scratch:
            db, out = os.path.join(scratch, "db"), os.path.join(scratch, "out")
            os.mkdir(db)
            # 62.4725 Hz: intervals of 62 * 5 = 310 samples every 155 (not every 155 / 62 s).
            writerecord(db, "odd", wave(620), "62.4725")
            # 125 Hz: 625 samples every 312 (not 312.5); and a run of exactly 625 samples.
            writerecord(db, "hop", wave(1250), "125")
            writerecord(db, "exact", wave(625), "125")
            runworkflow(db, out, seconds=5)
            rows = [row[:6] for row in readcsv(os.path.join(out, "powers.csv"))]
        self.assertEqual(
            rows[1:],
            [
                ["exact", "0", "ECG", "ECG", "0", "5"],
                ["hop", "0", "ECG", "ECG", "0", "5"],
                ["hop", "0", "ECG", "ECG", "2.496", "5"],
                ["hop", "0", "ECG", "ECG", "4.992", "5"],
                ["odd", "0", "ECG", "ECG", "0", "4.962183"],
                ["odd", "0", "ECG", "ECG", "2.481092", "4.962183"],
                ["odd", "0", "ECG", "ECG", "4.962183", "4.962183"],
            ],
        )


def records():
    sys.path.insert(0, os.path.join(SOURCE, "workflow"))
    import records

    return records


# Text that gnuplot, a shell or a CSV reader would take for more than text.
HOSTILE = "ECG `touch pwned` @pwned $HOME $(touch pwned) \"dq\" 'sq' back\\slash"


class HostileDatabase(unittest.TestCase):
    """A database as a hostile or careless source might send it: names, descriptions and units
    that hold commands, quotes and control characters, gains gnuplot cannot draw, unreadable
    files, names outside the database, duplicates and comments. Every record is a row; nothing is
    run and nothing written outside OUT; the run ends with status 0. As root, the workflow runs
    as nobody, so that a file of mode 000 is unreadable."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="workflow-hostile-")
        cls.db = os.path.join(cls.scratch, "a", "b", "db")
        cls.out = os.path.join(cls.scratch, "a", "b", "out")
        os.makedirs(cls.db)
        signal = wave(2000)  # 20 s at 100 Hz: intervals at 0, 5 and 10 s
        for name, description, units, gain in [
            ("good", "ECG", "mV", "200"),
            ("good2", "ECG", "mV", "200"),
            ("`touch${IFS}pwned`", "ECG", "mV", "200"),
            ("desc", HOSTILE, "`touch${IFS}pwned`@x$y'\"\\", "200"),
            ("nangain", "ECG", "mV", "nan"),
            ("tinygain", "ECG", "mV", "1e-320"),
            ("cr", "ECG\rvalid 1 5000", "mV", "200"),
            ("controls", "ECG\f\v\x1c\x1d\x1e\u0085\u2028valid 1 5000", "mV", "200"),
            ("a{b}", "ECG", "mV", "200"),
            ("a{record}", "ECG", "mV", "200"),
            ("-dash", "ECG", "mV", "200"),
            ("--describe", "ECG", "mV", "200"),
            ("lockeddat", "ECG", "mV", "200"),
            ("lockedhea", "ECG", "mV", "200"),
        ]:
            writerecord(cls.db, name, signal, 100, description, units, gain)
        os.chmod(os.path.join(cls.db, "lockeddat.dat"), 0)
        os.chmod(os.path.join(cls.db, "lockedhea.hea"), 0)
        # A readable record where ../../x leads, which must not be read.
        writerecord(os.path.join(cls.scratch, "a"), "x", signal, 100)
        with open(os.path.join(cls.db, "RECORDS"), "w", encoding="utf-8") as listing:
            listing.write(
                "# records of the test\n\ngood\n./good\n`touch${IFS}pwned`\ndesc\nnangain\n"
                "tinygain\ncr\ncontrols\na{b}\na{record}\n-dash\n--describe\nlockeddat\n"
                f"lockedhea\n../../x\n{cls.scratch}/a/x\np/../good2\n   # indented comment\n"
            )
        cls.user = cls.tools = None
        if os.geteuid() == 0:
            # nobody may not read the clone or the build: it runs copies of its own.
            cls.user = "nobody"
            cls.tools = readablecopy(os.path.join(cls.scratch, "tools"))
            for folder, _, files in os.walk(cls.scratch):
                for name in [folder, *(os.path.join(folder, file) for file in files)]:
                    os.chown(name, 65534, 65534)
            reach = subprocess.run(
                ["runuser", "-u", cls.user, "--", "test", "-x", cls.tools[1]], capture_output=True
            )
            if reach.returncode != 0:
                shutil.rmtree(cls.scratch)
                raise unittest.SkipTest(
                    f"user {cls.user} cannot reach {cls.scratch} (the folder for temporary files)"
                )
        cls.before = cls.files(cls.scratch)
        cls.done = runworkflow(cls.db, cls.out, user=cls.user, tools=cls.tools)
        cls.rows = {row[0]: row[1:] for row in readcsv(os.path.join(cls.out, "records.csv"))}
        cls.powers = readcsv(os.path.join(cls.out, "powers.csv"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    @staticmethod
    def files(top):
        return {os.path.join(folder, name) for folder, _, names in os.walk(top) for name in names}

    def test_nothing_runs_and_nothing_is_written_outside_out(self):
        after = self.files(self.scratch)
        self.assertEqual({path for path in after if os.path.basename(path) == "pwned"}, set())
        self.assertFalse(os.path.exists("pwned"))
        outside = {path for path in after - self.before if not path.startswith(self.out + "/")}
        self.assertEqual(outside, set())

    def test_every_record_is_one_row(self):
        outsidedb = "outside the database"
        expected = {
            "good": "ok",
            "good2": "ok",
            "`touch${IFS}pwned`": "ok",
            "desc": "ok",
            "nangain": "partial",
            "tinygain": "partial",
            "cr": "ok",
            "controls": "ok",
            "a{b}": "ok",
            "a{record}": "ok",
            "-dash": "ok",
            "--describe": "ok",
            "lockeddat": "unreadable",
            "lockedhea": "unreadable",
            "../../x": "unreadable",
            f"{self.scratch}/a/x": "unreadable",
        }
        self.assertEqual(
            {name: row[0] for name, row in self.rows.items() if name != "record"}, expected
        )
        self.assertEqual(self.rows["../../x"][1], outsidedb)
        self.assertEqual(self.rows[f"{self.scratch}/a/x"][1], outsidedb)
        for name in ("nangain", "tinygain"):
            self.assertRegex(self.rows[name][1], r"^plot: gnuplot: .*undefined", name)
        for name, row in self.rows.items():
            self.assertNotIn("\n", row[1], name)
            self.assertEqual(row[1] == "", row[0] == "ok", name)

    def test_powers_of_every_readable_record(self):
        counted = {}
        for row in self.powers[1:]:
            counted[row[0]] = counted.get(row[0], 0) + 1
        readable = {"good", "good2", "`touch${IFS}pwned`", "desc", "nangain", "tinygain", "cr"}
        readable |= {"controls", "a{b}", "a{record}", "-dash", "--describe"}
        self.assertEqual(counted, dict.fromkeys(readable, 3))
        descriptions = {row[0]: row[3] for row in self.powers[1:]}
        self.assertEqual(descriptions["desc"], HOSTILE)
        # Control characters arrive escaped, and no line of the description became a run.
        self.assertEqual(descriptions["cr"], "ECG\\rvalid 1 5000")
        self.assertEqual(
            descriptions["controls"],
            "ECG\\x0c\\x0b\\x1c\\x1d\\x1e\\xc2\\x85\\xe2\\x80\\xa8valid 1 5000",
        )

    def test_plots(self):
        if shutil.which("gnuplot") is None:
            self.skipTest("gnuplot is not installed")
        plotted = {
            name
            for name in self.rows
            if name != "record"
            and os.path.isfile(os.path.join(self.out, "plots", records().key(name) + ".png"))
        }
        self.assertEqual(
            set(self.rows) - plotted - {"record"},
            {"nangain", "tinygain", "../../x", f"{self.scratch}/a/x"},
        )
        self.assertEqual(glob.glob(os.path.join(self.out, "**", "*.partial*"), recursive=True), [])


class NamesWithoutARecordsFile(unittest.TestCase):
    """Headers found by walking the database may have any file name: a newline, braces."""

    def test_names(self):
        with tempfile.TemporaryDirectory(prefix="workflow-names-") as scratch:
            db, out = os.path.join(scratch, "db"), os.path.join(scratch, "out")
            os.mkdir(db)
            for name in ("new\nline", "{x}", "-dash", "plain"):
                writerecord(db, name, wave(2000), 100)
            runworkflow(db, out)
            rows = readcsv(os.path.join(out, "records.csv"))
            # The reader's words are its own (the system library words them otherwise): the row
            # holds what leadscan says of that record, in one line.
            scan = subprocess.run(
                [LEADSCAN, "--", "new\nline", os.path.join(scratch, "")],
                cwd=db,
                env=dict(os.environ, WFDB="."),
                capture_output=True,
                text=True,
            )
        # A header cannot name a record with a line break in it: that one is unreadable, in one
        # line; the others are read.
        self.assertNotEqual(scan.returncode, 0)
        rows = {row[0]: row for row in rows[1:]}
        said = [line.strip() for line in scan.stderr.splitlines() if line.strip()]
        self.assertEqual(rows["new\nline"][2], "; ".join(said))
        self.assertNotIn("\n", rows["new\nline"][2])
        rows["new\nline"][2] = "(its message)"
        self.assertEqual(
            sorted(rows.values()),
            [
                ["-dash", "ok", "", "100", "1"],
                ["new\nline", "unreadable", "(its message)", "", ""],
                ["plain", "ok", "", "100", "1"],
                ["{x}", "ok", "", "100", "1"],
            ],
        )


class SharedOut(unittest.TestCase):
    """Two runs into one OUT: the second is refused before it writes anything, naming the run
    that holds OUT; once that run ends, the next one goes ahead."""

    def test_lock(self):
        with tempfile.TemporaryDirectory(prefix="workflow-lock-") as scratch:
            db, out = os.path.join(scratch, "db"), os.path.join(scratch, "out")
            os.mkdir(db)
            os.mkdir(out)
            writerecord(db, "r", wave(2000), 100)
            with open(os.path.join(out, ".lock"), "w") as lock:
                fcntl.lockf(lock, fcntl.LOCK_EX)
                lock.write("process 4242 on otherhost, started yesterday\n")
                lock.flush()
                refused = subprocess.run(workflowcommand(db, out), capture_output=True, text=True)
                self.assertNotEqual(refused.returncode, 0)
                self.assertIn(
                    f"{out} is in use by process 4242 on otherhost, started yesterday",
                    refused.stderr,
                )
                # Snakemake makes its own folder first; the workflow wrote nothing.
                self.assertEqual(set(os.listdir(out)) - {".snakemake"}, {".lock"})
            runworkflow(db, out)
            self.assertEqual(readcsv(os.path.join(out, "records.csv"))[1][:2], ["r", "ok"])


class FullDisk(unittest.TestCase):
    """OUT on a file system with no room left (a tmpfs, which only root can mount): each failure
    is one line, the run says what happened at its end, and no half-written file stays.

    The file system is full before the run, with what an earlier run left in place (its lock and
    record list, from a dry run), and Snakemake's own folder is on a file system with room: so
    every job meets the full disk at its first write, and no line depends on which writer (a job,
    gnuplot, Snakemake's bookkeeping) happens to take the last free block."""

    def test_full_disk(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system for OUT needs root")
        with tempfile.TemporaryDirectory(prefix="workflow-full-") as scratch:
            db, out = os.path.join(scratch, "db"), os.path.join(scratch, "out")
            os.mkdir(db)
            os.mkdir(out)
            for index in range(6):
                writerecord(db, f"r{index}", wave(20000), 100)
            mounted = subprocess.run(
                ["mount", "-t", "tmpfs", "-o", "size=200k", "tmpfs", out], capture_output=True
            )
            if mounted.returncode != 0:
                self.skipTest(f"cannot mount a tmpfs: {mounted.stderr.decode().strip()}")
            try:
                os.mkdir(os.path.join(out, ".snakemake"))
                subprocess.run(
                    ["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", out + "/.snakemake"],
                    check=True,
                )
                try:
                    dry = subprocess.run(
                        workflowcommand(db, out) + ["--dry-run"], capture_output=True, text=True
                    )
                    self.assertEqual(dry.returncode, 0, dry.stderr)
                    filler = os.open(os.path.join(out, "filler"), os.O_WRONLY | os.O_CREAT)
                    try:
                        while os.write(filler, b"\0" * 4096):
                            pass
                    except OSError:
                        pass
                    finally:
                        os.close(filler)
                    done = subprocess.run(workflowcommand(db, out), capture_output=True, text=True)
                    partial = glob.glob(os.path.join(out, "**", "*.partial*"), recursive=True)
                finally:
                    subprocess.run(["umount", out + "/.snakemake"], check=True)
            finally:
                subprocess.run(["umount", out], check=True)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(partial, [])
        # Our scripts' lines, wherever they stand: Snakemake's own messages do not always end their
        # line, so that one of ours may follow another's text on the same line.
        ours = re.findall(r"(?:analyse|tables)\.py: [^\n]*", done.stderr)
        # One for each record.
        self.assertEqual(len(ours), 6, done.stderr)
        for line in ours:
            # (Lines of jobs running side by side may meet on the way.)
            self.assertRegex(line, r"^analyse\.py: \.work/r[0-5]\.\S+: No space left on device")
        self.assertIn(f"{out}: no space left on the device: free some and run again", done.stderr)


class PlotText(unittest.TestCase):
    """Outside text in a plot: drawn as it is (control characters escaped), never expanded."""

    def test_text_is_shown_not_run(self):
        if shutil.which("gnuplot") is None:
            self.skipTest("gnuplot is not installed")
        sys.path.insert(0, os.path.join(SOURCE, "workflow"))
        import plot

        texts = [
            HOSTILE,
            "@pwned",
            "$pwned",
            "`touch pwned`",
            "a'b\"c",
            "back\\slash",
            "new\nline",
            "\u00e9l\u00e9ment",
        ]
        with tempfile.TemporaryDirectory(prefix="workflow-plot-") as folder:
            for text in texts:
                rows = [
                    ["r", "0", "ECG", text, "0", "10", "1.5"],
                    ["r", "0", "ECG", text, "5", "10", "2"],
                ]
                svg = os.path.join(folder, "plot.svg")
                script = plot.script(text, "ok", rows, {0: text}, svg, terminal="svg")
                done = subprocess.run(
                    ["gnuplot"], input=script.encode(), cwd=folder, capture_output=True
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(svg, encoding="utf-8") as drawn:
                    content = html.unescape(drawn.read())
                shown = plot.shown(text)
                for part in (shown, f"signal 0 (ECG): {shown}", f"mean power ({shown}^2)"):
                    self.assertIn(">" + part + "<", content, text)
                os.remove(svg)
                self.assertEqual(os.listdir(folder), [], text)
        self.assertEqual(plot.shown("new\nline"), "new\\nline")


if __name__ == "__main__":
    SOURCE, LEADSCAN, LEADEXPORT, TRENDSTRIP = (os.path.abspath(path) for path in sys.argv[1:5])
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
