"""Analyses one record: leadscan names its ECG and blood-pressure signals; for each of them,
leadexport --describe gives the runs of valid samples, and every run at least one interval long
goes through trendstrip by itself, so that a gap never turns the powers after it into nan.

Writes the record's rows of powers.csv and its row of records.csv (no headers), each complete or
not at all. A record the tools cannot read, or gnuplot cannot draw, is a row with its status,
never a failed job: one record's fault must not stop a whole database. Only a failure to write
in OUT (a full disk) fails the job, with one line that says so.

The record's name arrives as the hexadecimal of its bytes, so that any name (a newline, a
leading dash, bytes that are not UTF-8) reaches the programs as it is, after `--`.

--leads also analyses the signals leadscan --leads names by their ECG lead (--no-leads: not).

usage: analyse.py [--leads|--no-leads] DB NAMEHEX SECONDS LEADSCAN LEADEXPORT TRENDSTRIP POWERS ROW TIMES [PLOT]
"""

import csv
import io
import itertools
import os
import subprocess
import sys
import tempfile
import time

import outfiles
import plot
import records as recordlist
from records import shown


class Tools:
    """Runs the programs on the database's records, adding up the time spent in them."""

    def __init__(self, db, leadscan, leadexport, trendstrip, leads=False):
        self.db = db
        self.leadscan = leadscan
        self.leadscanoptions = ["--leads"] if leads else []
        self.leadexport = leadexport
        self.trendstrip = trendstrip
        # Record names are looked up from the database folder alone, never along a path the user
        # happens to have set (the system library would otherwise try the network). A database on
        # a web server is that path itself, the programs run in a folder of their own.
        if recordlist.isurl(db):
            self.environment = dict(os.environ, WFDB=db)
            self.cwd = None  # the record's scratch folder, set by main
        else:
            self.environment = dict(os.environ, WFDB=".")
            self.cwd = db
        self.seconds = 0.0

    def run(self, command, cwd):
        begin = time.perf_counter()
        done = subprocess.run(command, cwd=cwd, env=self.environment, capture_output=True)
        self.seconds += time.perf_counter() - begin
        return done

    def exportrun(self, record, signal, start, count, samplingfreq, seconds, folder):
        """leadexport | trendstrip on one run of valid samples, trendstrip in its own folder.
        Returns the power file's lines, or None and a message."""
        os.mkdir(folder)
        exportlog = os.path.join(folder, "leadexport.err")
        begin = time.perf_counter()
        with open(exportlog, "wb") as exporterr:
            exporter = subprocess.Popen(
                [
                    self.leadexport,
                    "--from",
                    str(start),
                    "--count",
                    str(count),
                    "--",
                    record,
                    str(signal),
                ],
                cwd=self.cwd,
                env=self.environment,
                stdout=subprocess.PIPE,
                stderr=exporterr,
            )
            analysis = subprocess.run(
                [self.trendstrip, "--", "-", str(samplingfreq), str(seconds), str(count)],
                cwd=folder,
                stdin=exporter.stdout,
                capture_output=True,
            )
            exporter.stdout.close()
            exportstatus = exporter.wait()
        self.seconds += time.perf_counter() - begin
        if exportstatus != 0:
            with open(exportlog, "rb") as exporterr:
                return None, message(
                    exporterr.read(4 * MESSAGELIMIT),
                    f"leadexport: record {shown(record)}: status {exportstatus}",
                )
        if analysis.returncode != 0:
            why = message(
                analysis.stderr + analysis.stdout, f"trendstrip: status {analysis.returncode}"
            )
            return None, f"signal {signal}, samples {start} to {start + count - 1}: {why}"
        with open(os.path.join(folder, "powersignalnobase.txt"), encoding="ascii") as powers:
            return [line.strip() for line in powers if line.strip()], None


# The most of a tool's message that goes into a row: a message quotes at most an excerpt of what
# it read, and a tool gone astray must not fill the table.
MESSAGELIMIT = 1000


def message(output, fallback):
    """A tool's message as one line of text (its lines joined, cut at MESSAGELIMIT characters), or
    the fallback when it said nothing."""
    lines = [line.strip() for line in output.decode("utf-8", "replace").splitlines()]
    text = "; ".join(line for line in lines if line) or fallback
    return text if len(text) <= MESSAGELIMIT else text[:MESSAGELIMIT] + "..."


def channels(path):
    """The channel information file: whole-hertz frequency and the classified signals."""
    samplingfreq = None
    signals = []
    with open(path, encoding="ascii") as channelfile:
        for line in channelfile:
            fields = line.split()
            if len(fields) == 2 and fields[0] == "samplingfreq":
                samplingfreq = int(fields[1])
            elif len(fields) == 2 and fields[0].isdigit():
                signals.append((int(fields[0]), fields[1]))
    return samplingfreq, signals


def describe(lines):
    """leadexport --describe, read as it prints (an iterator of lines as bytes): its named values,
    which come first, and an iterator over the valid runs that follow, as (start, count). The runs
    are read one at a time: a record may hold millions. Lines end at line feeds only: leadexport
    escapes every other control character in what it prints."""
    values = {}
    for line in lines:
        name, _, value = line.decode("utf-8", "replace").removesuffix("\n").partition(" ")
        if name == "valid":
            return values, itertools.chain([validrun(value)], validruns(lines))
        if name:
            values[name] = value
    return values, iter(())


def validrun(value):
    start, count = value.split()
    return int(start), int(count)


def validruns(lines):
    for line in lines:
        name, _, value = line.decode("ascii", "replace").partition(" ")
        if name == "valid":
            yield validrun(value)


def decimal(value):
    """Seconds as a short decimal: 5, 12.5, 0.004 (to the microsecond)."""
    text = f"{value:.6f}".rstrip("0").rstrip(".")
    return "0" if text in ("", "-0") else text


def longruns(tools, record, signal, seconds, scratch):
    """leadexport --describe of one signal: its named values (None when it failed), the runs at
    least one interval long, and a failure (None or why). Only those runs are kept, so that
    memory grows with the intervals of the signal, not with its runs of valid samples."""
    errorpath = os.path.join(scratch, f"describe{signal}.err")
    begin = time.perf_counter()
    with open(errorpath, "wb") as errors:
        described = subprocess.Popen(
            [tools.leadexport, "--describe", "--", record, str(signal)],
            cwd=tools.cwd,
            env=tools.environment,
            stdout=subprocess.PIPE,
            stderr=errors,
        )
    with described.stdout:
        values, runs = describe(described.stdout)
        frequency = float(values.get("frequency", "0"))
        wholehertz = int(frequency)
        length = wholehertz * seconds
        usable = wholehertz >= 1 and length >= 2
        # A run shorter than one interval holds no interval; trendstrip also wants more samples
        # than its filter length. (Every run is read all the same: leadexport ends when it has
        # printed them, and its status says whether it could.)
        kept = [run for run in runs if usable and run[1] >= length and run[1] > wholehertz]
    status = described.wait()
    tools.seconds += time.perf_counter() - begin
    if status != 0:
        with open(errorpath, "rb") as errors:
            said = errors.read(4 * MESSAGELIMIT)
        return None, [], message(said, f"leadexport: record {shown(record)}: status {status}")
    if not usable:
        return values, [], (
            f"signal {signal}: frequency {values.get('frequency')} Hz"
            f" is too low for {seconds} s intervals"
        )
    return values, kept, None


def analyse(tools, record, seconds, scratch):
    """The record's power rows, its record row, and the units of each analysed signal."""
    name = shown(record)
    why = recordlist.unreadable(tools.db, record)
    if why:
        return [], [name, "unreadable", why, "", ""], {}
    scan = tools.run(
        [tools.leadscan, *tools.leadscanoptions, "--", record, os.path.join(scratch, "")], tools.cwd
    )
    if scan.returncode != 0:
        why = message(scan.stderr, f"leadscan: record {name}: status {scan.returncode}")
        return [], [name, "unreadable", why, "", ""], {}
    samplingfreq, signals = channels(os.path.join(scratch, "channelsinform.txt"))

    rows = []
    failures = []
    units = {}
    for signal, kind in signals:
        values, runs, failure = longruns(tools, record, signal, seconds, scratch)
        if values is None:
            failures.append(failure)
            continue
        units[signal] = values.get("units", "")
        if failure:
            failures.append(failure)
            continue
        frequency = float(values["frequency"])
        wholehertz = int(frequency)
        length = wholehertz * seconds
        hop = length // 2
        for start, count in runs:
            folder = os.path.join(scratch, f"signal{signal}-{start}")
            powers, failure = tools.exportrun(
                record, signal, start, count, wholehertz, seconds, folder
            )
            if failure:
                failures.append(failure)
                break
            for interval, power in enumerate(powers):
                # Placed at true time: the signal's own frequency, not the whole hertz that
                # trendstrip counts in, gives the time of a sample.
                rows.append(
                    [
                        name,
                        signal,
                        kind,
                        values.get("description", ""),
                        decimal((start + interval * hop) / frequency),
                        decimal(length / frequency),
                        power,
                    ]
                )

    if failures:
        status, why = "partial", "; ".join(failures)
    else:
        status, why = "ok", "" if signals else "no ECG or blood-pressure signal"
    frequency = samplingfreq if samplingfreq is not None else ""
    return rows, [name, status, why, frequency, len(signals)], units


class OutputFailure(Exception):
    """A file of OUT could not be written: the job fails, with this one line."""


def writecsv(path, rows):
    """Written under a temporary name and renamed, so that the file is whole or absent."""
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerows(rows)
    writewhole(path, text.getvalue())


def writewhole(path, text):
    """Through outfiles: under a name of its own, never through a link, then renamed."""
    try:
        outfiles.writewhole(path, text.encode("utf-8", "surrogateescape"))
    except outfiles.Refused as refused:
        raise OutputFailure(str(refused)) from None
    except OSError as error:
        raise OutputFailure(f"{path}: {error.strerror or error}") from None


def main(argv):
    leads = len(argv) > 1 and argv[1] == "--leads"
    if len(argv) > 1 and argv[1] in ("--leads", "--no-leads"):
        argv = argv[:1] + argv[2:]
    if len(argv) not in (10, 11):
        sys.exit(__doc__.strip().splitlines()[-1])
    db, namehex, seconds, leadscan, leadexport, trendstrip, powerspath, rowpath, timespath = argv[
        1:10
    ]
    record = bytes.fromhex(namehex).decode("utf-8", "surrogateescape")
    tools = Tools(db, leadscan, leadexport, trendstrip, leads)
    started = time.time()
    begin = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="trends-") as scratch:
        tools.cwd = tools.cwd or scratch
        rows, row, units = analyse(tools, record, int(seconds), scratch)
    plotbegin = time.perf_counter()
    try:
        if len(argv) == 11 and argv[10]:
            status = f"{row[1]}: {row[2]}" if row[2] else row[1]
            failure = plot.plot(record, status, rows, units, argv[10])
            if failure:
                # The record's numbers stand; only its picture is missing, and the row says why
                # (an earlier run's picture would show other numbers).
                try:
                    outfiles.remove(argv[10])
                except OSError as error:
                    failure += f"; the earlier {argv[10]} stays: {error.strerror or error}"
                row[1] = "partial" if row[1] == "ok" else row[1]
                row[2] = f"{row[2]}; plot: {failure}" if row[2] else f"plot: {failure}"
        plotseconds = time.perf_counter() - plotbegin
        writecsv(powerspath, rows)
        writecsv(rowpath, [row])
        # Where the time goes: in the programs, in the plot, in this whole script, and when it
        # ran.
        writewhole(
            timespath,
            f"{tools.seconds:.6f} {plotseconds:.6f} {time.perf_counter() - begin:.6f}"
            f" {started:.6f} {time.time():.6f}\n",
        )
    except (OutputFailure, outfiles.Refused) as failure:
        sys.exit(f"analyse.py: {failure}")
    except OSError as error:
        sys.exit(f"analyse.py: {error.filename or 'OUT'}: {error.strerror or error}")


if __name__ == "__main__":
    main(sys.argv)
