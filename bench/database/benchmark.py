#!/usr/bin/env python3
"""The workflow's speed on whole databases: 64 generated records of one hour at 250 Hz (an ECG
and an arterial pressure, format 16), then 8 records of 12 hours, where the work per record
dwarfs the program starts around it; each analysed with 1 and with 8 jobs. Reports records per
second, the speed-up, and where the time goes: in the programs, in the per-record script around
them, and in Snakemake itself; and how far the machine lets programs start side by side at all.
The generated records stay in the work folder (give one outside the repository, as make does).

usage: benchmark.py --programs BUILD --work FOLDER [--records 64] [--long-records 8]
                    [--long-hours 12] [--jobs 1,8] [--rounds 1]
"""

import argparse
import array
import math
import os
import shutil
import statistics
import subprocess
import sys
import time

FREQ = 250
HOUR = 3600 * FREQ


def wave():
    """One hour of a plain beating ECG (200 units per mV) and pressure (20 units per mmHg), with
    the beat slowly changing rate, so that interval powers vary."""
    ecg = array.array("h")
    abp = array.array("h")
    phase = 0.0
    for n in range(HOUR):
        rate = 1.0 + 0.3 * math.sin(2 * math.pi * n / (600 * FREQ))
        phase = (phase + rate / FREQ) % 1.0
        spike = math.exp(-(((phase - 0.3) / 0.015) ** 2))
        ecg.append(int(200 * (1.2 * spike + 0.1 * math.sin(2 * math.pi * n / (7 * FREQ)))))
        abp.append(int(20 * (80 + 40 * math.exp(-(((phase - 0.4) / 0.12) ** 2)))))
    return ecg, abp


def checksum(total):
    return (total + 32768) % 65536 - 32768


def makedatabase(db, records, hours=1):
    """Each record the same hour turned by a different number of samples, hours times over
    (each hour turned again), written an hour at a time."""
    os.makedirs(db)
    ecg, abp = wave()
    names = []
    for index in range(records):
        name = f"r{index:03d}"
        first = {}
        sums = [0, 0]
        with open(os.path.join(db, name + ".dat"), "wb") as data:
            for hour in range(hours):
                turn = (index * 9973 + hour * 4999) % HOUR
                e = ecg[turn:] + ecg[:turn]
                a = abp[turn:] + abp[:turn]
                first = first or {"e": e[0], "a": a[0]}
                sums[0] += sum(e)
                sums[1] += sum(a)
                frames = array.array("h", bytes(4 * HOUR))
                frames[0::2] = e
                frames[1::2] = a
                if sys.byteorder != "little":
                    frames.byteswap()
                frames.tofile(data)
        e0, a0 = first["e"], first["a"]
        with open(os.path.join(db, name + ".hea"), "w") as header:
            header.write(
                f"{name} 2 {FREQ} {HOUR * hours}\n"
                f"{name}.dat 16 200/mV 16 0 {e0} {checksum(sums[0])} 0 ECG lead II\n"
                f"{name}.dat 16 20/mmHg 16 0 {a0} {checksum(sums[1])} 0 ABP\n"
            )
        names.append(name)
    with open(os.path.join(db, "RECORDS"), "w") as listing:
        listing.write("\n".join(names) + "\n")


def snakemake(source, programs, db, out, *options):
    """The workflow's command line, as make database gives it."""
    snakefile = os.path.join(source, "workflow", "Snakefile")
    tools = [
        f"{name}={programs}/{name}/{name}" for name in ("leadscan", "leadexport", "trendstrip")
    ]
    command = ["snakemake", "--snakefile", snakefile, "--directory", out, "--quiet", *options]
    return command + ["--config", f"db={db}", *tools]


def runworkflow(source, programs, db, out, jobs):
    shutil.rmtree(out, ignore_errors=True)
    options = ["--cores", str(jobs), "--keep-going", "--scheduler", "greedy"]
    command = snakemake(source, programs, db, out, *options)
    launched = time.time()
    begin = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True)
    wall = time.perf_counter() - begin
    ended = time.time()
    if done.returncode != 0:
        sys.exit(f"snakemake status {done.returncode}:\n{done.stderr[-3000:]}")
    tools = plots = script = 0.0
    first, last = ended, launched
    for folder, _, files in os.walk(os.path.join(out, ".work")):
        for name in files:
            if name.endswith(".times"):
                with open(os.path.join(folder, name)) as times:
                    programs_s, plot_s, script_s, start, end = map(float, times.read().split())
                tools += programs_s
                plots += plot_s
                script += script_s
                first, last = min(first, start), max(last, end)
    # Before the first record script starts: Snakemake's start and job graph; after the last
    # ends: the tables and Snakemake's end.
    return wall, tools, plots, script, first - launched, ended - last


def parallelspeedup(script, jobs):
    """How much faster jobs copies of a shell loop finish side by side than one after another:
    what the machine allows the workflow at best."""
    begin = time.perf_counter()
    subprocess.run(["sh", "-c", script], check=True)
    one = time.perf_counter() - begin
    begin = time.perf_counter()
    copies = [subprocess.Popen(["sh", "-c", script]) for _ in range(jobs)]
    for copy in copies:
        copy.wait()
    return jobs * one / (time.perf_counter() - begin)


def pythonstart():
    """How long Snakemake's own Python takes to start with the modules a record script loads."""
    with open(shutil.which("snakemake"), encoding="utf-8") as launcher:
        interpreter = launcher.readline()[2:].split()
    times = []
    for _ in range(5):
        begin = time.perf_counter()
        subprocess.run([*interpreter, "-c", "import csv, subprocess, tempfile"], check=True)
        times.append(time.perf_counter() - begin)
    return statistics.median(times)


def measure(source, programs, work, records, hours, jobcounts, rounds):
    """The workflow on a generated database of records of the given hours, with each job count
    in turn, rounds times; prints what it took and returns the speed-up of the most jobs."""
    db = os.path.join(work, f"db{records}x{hours}h")
    if not os.path.isfile(os.path.join(db, "RECORDS")):
        shutil.rmtree(db, ignore_errors=True)
        print(f"making {records} records of {hours} h at {FREQ} Hz in {db} ...", flush=True)
        makedatabase(db, records, hours)
    results = {}
    for _ in range(rounds):
        for jobs in jobcounts:
            results.setdefault(jobs, []).append(
                runworkflow(source, programs, db, os.path.join(work, f"out{jobs}"), jobs)
            )
    reference = None
    for jobs in jobcounts:
        with open(os.path.join(work, f"out{jobs}", "powers.csv")) as powers:
            text = powers.read()
        if reference is not None and text != reference:
            sys.exit(f"powers.csv with {jobs} jobs differs from the first")
        reference = text
    rows = reference.count("\n") - 1
    print(
        f"{records} records of {hours} h, {rows} interval powers; {records + 2} Snakemake jobs"
        f" (one per record, the tables, the target)"
    )
    first = statistics.median(result[0] for result in results[jobcounts[0]])
    # The records alone, from the first one's start to the last one's end: without Snakemake's
    # start and end, which no number of jobs shortens.
    firstmiddle = statistics.median(
        result[0] - result[4] - result[5] for result in results[jobcounts[0]]
    )
    speedup = None
    for jobs in jobcounts:
        wall, tools, plots, script, before, after = (
            statistics.median(result[field] for result in results[jobs]) for field in range(6)
        )
        middle = wall - before - after
        # Between the first record's start and the last one's end: each record's script, and
        # around each the job's Python start and Snakemake's handling of it.
        around = (jobs * middle - script) / records
        speedup = first / wall
        print(
            f"{jobs} job(s): {wall:.2f} s, {records / wall:.2f} records/s, speed-up"
            f" {speedup:.2f}x\n"
            f"  {before:.2f} s before the first record, {after:.2f} s after the last;"
            f" in between {middle:.2f} s (speed-up {firstmiddle / middle:.2f}x),"
            f" {script / middle:.2f} record scripts running on average\n"
            f"  per record: programs {tools / records:.3f} s, plot {plots / records:.3f} s,"
            f" script around them {(script - tools - plots) / records:.3f} s;"
            f" around the script {around:.3f} core-s"
        )
    return speedup


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--programs", required=True, help="the build folder")
    parser.add_argument("--work", required=True)
    parser.add_argument("--records", type=int, default=64)
    parser.add_argument("--long-records", type=int, default=8, help="0: no long records")
    parser.add_argument("--long-hours", type=int, default=12)
    parser.add_argument("--jobs", default="1,8")
    parser.add_argument("--rounds", type=int, default=1)
    options = parser.parse_args()
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    programs = os.path.abspath(options.programs)
    work = os.path.abspath(options.work)
    jobcounts = [int(count) for count in options.jobs.split(",")]
    most = max(jobcounts)

    # What the machine itself allows: programs started, and plain computing, side by side.
    starts = parallelspeedup("for i in $(seq 300); do /bin/true; done", most)
    arithmetic = parallelspeedup("i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done", most)
    print(
        f"this machine, {most} copies side by side against one: {starts:.2f}x as many programs"
        f" started (300 starts of /bin/true each), {arithmetic:.2f}x as much shell arithmetic"
    )
    python = pythonstart()
    print(f"a Python start with the record script's modules: {python:.3f} s")

    db = os.path.join(work, f"db{options.records}x1h")
    if not os.path.isfile(os.path.join(db, "RECORDS")):
        shutil.rmtree(db, ignore_errors=True)
        print(f"making {options.records} records of 1 h at {FREQ} Hz in {db} ...", flush=True)
        makedatabase(db, options.records)
    begin = time.perf_counter()
    command = snakemake(source, programs, db, os.path.join(work, "dryrun"), "--cores", "1", "-n")
    subprocess.run(command, check=True, capture_output=True)
    print(
        f"Snakemake starting and building the job graph (--dry-run): "
        f"{time.perf_counter() - begin:.2f} s"
    )

    short = measure(source, programs, work, options.records, 1, jobcounts, options.rounds)
    if options.long_records > 0:
        long = measure(
            source,
            programs,
            work,
            options.long_records,
            options.long_hours,
            jobcounts,
            options.rounds,
        )
        print(
            f"speed-up with {most} jobs: {short:.2f}x on one-hour records, {long:.2f}x on"
            f" {options.long_hours}-hour records; programs started side by side {starts:.2f}x"
        )


if __name__ == "__main__":
    main()
