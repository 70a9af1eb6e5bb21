"""How the workflow is started and what it writes, with OUT where a downloaded database may have
planted things: links at the files and folders it writes, folder names that a configuration
syntax would read, settings the programs cannot take, plots that cannot be written, and the
lock a killed run leaves.

usage: writes_test.py SOURCE LEADSCAN LEADEXPORT TRENDSTRIP
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import workflow_test
from workflow_test import readcsv, wave, writerecord

SOURCE = LEADSCAN = LEADEXPORT = TRENDSTRIP = None
PRECIOUS = b"precious\n"


def environment(db, seconds="10", **more):
    """The settings as make database hands them over: in the environment, byte for byte."""
    settings = dict(
        os.environ,
        PHYSIOTRENDS_DB=db,
        PHYSIOTRENDS_SECONDS=seconds,
        PHYSIOTRENDS_LEADSCAN=LEADSCAN,
        PHYSIOTRENDS_LEADEXPORT=LEADEXPORT,
        PHYSIOTRENDS_TRENDSTRIP=TRENDSTRIP,
    )
    settings.update(more)
    return settings


def snakemake(db, out, seconds="10", **more):
    """The workflow run directly, its settings in the environment."""
    command = ["snakemake", "--snakefile", os.path.join(SOURCE, "workflow", "Snakefile")]
    command += [f"--directory={out}", "--cores", "2", "--keep-going"]
    return subprocess.run(
        command, env=environment(db, seconds, **more), capture_output=True, cwd=os.path.dirname(out)
    )


def makedatabase(db, out, *settings):
    """make database with this build's programs (the build itself left out: -o database-setup),
    DB and OUT as make's own variables, the way a user writes them."""
    build = os.path.dirname(os.path.dirname(LEADSCAN))
    command = ["make", "-s", "-C", SOURCE, "database", "-o", "database-setup", f"BUILD={build}"]
    command += [b"DB=" + os.fsencode(db), b"OUT=" + os.fsencode(out), "JOBS=2", *settings]
    # A make that runs this test shares its job slots through MAKEFLAGS: not with this one.
    clean = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    return subprocess.run(command, env=clean, capture_output=True)


def records(out):
    return [row[:2] for row in readcsv(os.path.join(out, "records.csv"))[1:]]


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="workflow-writes-")

    def tearDown(self):
        subprocess.run(["umount", "-q", "-R", self.scratch], capture_output=True)
        shutil.rmtree(self.scratch)

    def victims(self, base=None):
        """A file and a folder outside OUT, where planted links lead."""
        outside = os.path.join(base or self.scratch, "outside")
        os.makedirs(os.path.join(outside, "folder"))
        with open(os.path.join(outside, "victim"), "wb") as victim:
            victim.write(PRECIOUS)
        return os.path.join(outside, "victim"), os.path.join(outside, "folder")

    def assertUntouched(self, victim, folder):
        with open(victim, "rb") as content:
            self.assertEqual(content.read(), PRECIOUS)
        self.assertEqual(os.listdir(folder), [])


class PlantedLinks(Scratch):
    """OUT is the database folder itself (results beside the data), and the database came with
    links where the workflow writes."""

    def database(self, base=None):
        db = os.path.join(base or self.scratch, "db")
        os.makedirs(os.path.join(db, "sub"))
        writerecord(db, "r", wave(2000), 100)
        writerecord(db, "sub/s", wave(2000), 100)
        return db

    def test_links_at_files_are_replaced_never_followed(self):
        db = self.database()
        victim, folder = self.victims()
        planted = [
            ".work/r.powers.csv.partial",
            ".work/r.record.csv.partial",
            ".work/r.times.partial",
            ".work/r.times",
            ".work/sub/s.powers.csv.partial",
            ".work/records.json",
            ".work/records.json.partial",
            "powers.csv",
            "powers.csv.partial",
            "records.csv.partial",
            "plots/r.png",
            "plots/r.png.partial",
            "plots/sub/s.png.partial",
        ]
        for path in planted:
            os.makedirs(os.path.dirname(os.path.join(db, path)), exist_ok=True)
            os.symlink(victim, os.path.join(db, path))
        done = snakemake(db, db)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertUntouched(victim, folder)
        self.assertEqual(records(db), [["r", "ok"], ["sub/s", "ok"]])
        for path in planted:
            # Each link is gone or replaced by a file of the run.
            self.assertFalse(os.path.islink(os.path.join(db, path)), path)
        if shutil.which("gnuplot"):
            for plot in ("plots/r.png", "plots/sub/s.png"):
                with open(os.path.join(db, plot), "rb") as png:
                    self.assertEqual(png.read(4), b"\x89PNG", plot)

    def test_links_on_the_way_are_refused(self):
        # (path, planted as: a link to the outside file or folder, or a FIFO)
        cases = [
            (".lock", "file"),
            (".lock", "fifo"),
            (".work", "folder"),
            (".work/sub", "folder"),
            ("plots", "folder"),
            ("plots/sub", "folder"),
            (".snakemake/metadata", "folder"),
            (".snakemake/locks/0.output.lock", "file"),
            ("slurm-logs", "folder"),
        ]
        for index, (path, kind) in enumerate(cases):
            with self.subTest(path=path, kind=kind):
                base = os.path.join(self.scratch, str(index))
                db = self.database(base)
                victim, folder = self.victims(base)
                where = os.path.join(db, path)
                os.makedirs(os.path.dirname(where), exist_ok=True)
                if kind == "fifo":
                    os.mkfifo(where)
                else:
                    os.symlink(victim if kind == "file" else folder, where)
                done = snakemake(db, db)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(f"{db}/{path}: ", done.stderr.decode())
                self.assertUntouched(victim, folder)
                self.assertFalse(os.path.exists(os.path.join(db, "powers.csv")))

    def test_snakemake_folder_link_refused_by_make(self):
        # Snakemake writes its log there before the workflow is read: make database looks first.
        db = self.database()
        victim, folder = self.victims()
        for path in (".snakemake", ".snakemake/log"):
            with self.subTest(path=path):
                if path == ".snakemake/log":
                    os.remove(os.path.join(db, ".snakemake"))
                    os.mkdir(os.path.join(db, ".snakemake"))
                os.symlink(folder, os.path.join(db, path))
                done = makedatabase(db, db)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(
                    done.stderr.decode().splitlines()[0],
                    f"make database: {db}/{path}: a link, not made by the workflow: remove it",
                )
                self.assertUntouched(victim, folder)


# Folder names that YAML, make or a shell would read as more than a name.
NAMES = [
    "dd #1",
    "a: b",
    "- a",
    "[x]",
    "{x}",
    "&a",
    "*a",
    "!x",
    "%x",
    "@x",
    "'q'",
    '"q"',
    "~",
    " lead",
    "trail ",
    os.fsdecode(b"\xff\xfe bytes"),
]


class OddFolderNames(Scratch):
    """make database DB=... OUT=... with folder names of every syntax: each run analyses its own
    record and no other (decoys wait where a name cut short or unquoted would lead)."""

    def test_names(self):
        decoys = os.path.join(self.scratch, "dd"), os.path.join(self.scratch, "q")
        for decoy in decoys:
            os.mkdir(decoy)
            writerecord(decoy, "decoy", wave(2000), 100)
        for index, name in enumerate(NAMES):
            with self.subTest(name=name):
                db = os.path.join(self.scratch, name)
                out = os.path.join(self.scratch, "out", name)
                os.mkdir(db)
                writerecord(db, f"r{index}", wave(2000), 100)
                done = makedatabase(db, out)
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                self.assertEqual(records(out), [[f"r{index}", "ok"]])
                if not name.isascii():
                    # Again: the link to DB the last run made for Snakemake is its own.
                    done = makedatabase(db, out)
                    self.assertEqual(done.returncode, 0, done.stderr.decode())
                    self.assertEqual(records(out), [[f"r{index}", "ok"]])


class Settings(Scratch):
    """SECONDS and JOBS the programs cannot take: refused in one line before anything runs,
    by make database and by the workflow itself."""

    def test_refused_at_start(self):
        db = os.path.join(self.scratch, "db")
        os.mkdir(db)
        writerecord(db, "r", wave(2000), 100)
        big = "1" + "0" * 29
        for index, (setting, value) in enumerate([
            ("SECONDS", "2.5"),
            ("SECONDS", "nan"),
            ("SECONDS", "inf"),
            ("SECONDS", big),
            ("SECONDS", "2147483648"),
            ("SECONDS", "0"),
            ("SECONDS", "-1"),
            ("SECONDS", ""),
            ("JOBS", "0"),
            ("JOBS", "-1"),
            ("JOBS", big),
        ]):
            with self.subTest(setting=setting, value=value):
                out = os.path.join(self.scratch, f"out{index}")
                done = makedatabase(db, out, f"{setting}={value}")
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(
                    done.stderr.decode().splitlines()[0],
                    f"make database: {setting}={value}:"
                    " must be a whole number from 1 to 2147483647",
                )
                self.assertFalse(os.path.exists(out))
                if setting == "SECONDS":
                    done = snakemake(db, out, seconds=value)
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn(
                        f"seconds={value}: must be a whole number from 1 to 2147483647",
                        done.stderr.decode(),
                    )
                    self.assertEqual(set(os.listdir(out)) - {".snakemake"}, set())

    def test_accepted(self):
        # The largest count trendstrip takes: no run is that long, every record is ok.
        db = os.path.join(self.scratch, "db")
        os.mkdir(db)
        writerecord(db, "r", wave(2000), 100)
        out = os.path.join(self.scratch, "out")
        done = makedatabase(db, out, "SECONDS=2147483647")
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(records(out), [["r", "ok"]])
        self.assertEqual(readcsv(os.path.join(out, "powers.csv"))[1:], [])


class UnwritablePlots(Scratch):
    """A plots folder gnuplot's picture cannot be written in: the record is partial with the
    reason, and no empty or partial picture stays."""

    def test_plots_not_written(self):
        if shutil.which("gnuplot") is None:
            self.skipTest("gnuplot is not installed")
        cases = ["read-only", "full"] if os.geteuid() == 0 else ["read-only"]
        for case in cases:
            with self.subTest(case=case):
                db = os.path.join(self.scratch, case, "db")
                out = os.path.join(self.scratch, case, "out")
                plots = os.path.join(out, "plots")
                os.makedirs(db)
                os.makedirs(plots)
                writerecord(db, "r", wave(2000), 100)
                if os.geteuid() != 0:
                    os.chmod(plots, 0o555)
                    why = "Permission denied"
                else:
                    # Root writes anywhere: a file system of its own, read-only or one page.
                    options = "ro" if case == "read-only" else "size=4k"
                    mounted = subprocess.run(
                        ["mount", "-t", "tmpfs", "-o", options, "tmpfs", plots],
                        capture_output=True,
                    )
                    if mounted.returncode != 0:
                        self.skipTest(f"cannot mount a tmpfs: {mounted.stderr.decode().strip()}")
                    why = "Read-only file system" if case == "read-only" else "No space left"
                try:
                    done = snakemake(db, out)
                    left = os.listdir(plots)
                finally:
                    if os.geteuid() == 0:
                        subprocess.run(["umount", plots], check=True)
                    else:
                        os.chmod(plots, 0o755)
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                rows = readcsv(os.path.join(out, "records.csv"))[1:]
                self.assertEqual([row[:2] for row in rows], [["r", "partial"]])
                self.assertRegex(rows[0][2], rf"^plot: plots/r\.png[^\n]*: {why}")
                self.assertEqual(left, [])
                self.assertEqual(len(readcsv(os.path.join(out, "powers.csv"))), 1 + 3)


class KilledRun(Scratch):
    """A run killed with SIGKILL leaves Snakemake's lock: the next run says so in one line,
    unlocks, and analyses."""

    def test_stale_lock(self):
        db, out = os.path.join(self.scratch, "db"), os.path.join(self.scratch, "out")
        os.mkdir(db)
        writerecord(db, "r", wave(2000), 100)
        # A leadscan that waits for ever, so that the run is surely in the middle of its job when
        # it is killed.
        waiting = os.path.join(self.scratch, "leadscan")
        with open(waiting, "w") as script:
            script.write(f"#!/bin/sh\ntouch '{self.scratch}/started'\nexec sleep 600\n")
        os.chmod(waiting, 0o755)
        command = ["snakemake", "--snakefile", os.path.join(SOURCE, "workflow", "Snakefile")]
        command += [f"--directory={out}", "--cores", "1"]
        run = subprocess.Popen(
            command,
            env=environment(db, PHYSIOTRENDS_LEADSCAN=waiting),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        started = os.path.join(self.scratch, "started")
        locks = os.path.join(out, ".snakemake", "locks")
        try:
            # Until the job has started, under Snakemake's lock (a bound only so as never to
            # wait for ever; the verdict does not depend on it).
            for _ in range(3000):
                if os.path.exists(started) and os.path.isdir(locks) and os.listdir(locks):
                    break
                self.assertIsNone(run.poll(), "the run ended by itself")
                time.sleep(0.1)
        finally:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
        self.assertTrue(os.listdir(locks))
        done = snakemake(db, out)
        stderr = done.stderr.decode()
        self.assertEqual(done.returncode, 0, stderr)
        self.assertIn(
            f"{out}: Snakemake's lock was left by a run that did not end (killed?): unlocked\n",
            stderr,
        )
        self.assertNotIn("cannot be locked", stderr)
        self.assertEqual(records(out), [["r", "ok"]])


if __name__ == "__main__":
    SOURCE, LEADSCAN, LEADEXPORT, TRENDSTRIP = (os.path.abspath(path) for path in sys.argv[1:5])
    workflow_test.SOURCE, workflow_test.LEADSCAN = SOURCE, LEADSCAN
    workflow_test.LEADEXPORT, workflow_test.TRENDSTRIP = LEADEXPORT, TRENDSTRIP
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
