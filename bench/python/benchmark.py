"""The Python module's speed and memory on generated records of 6.5 million frames at 360 Hz (two
signals, in formats 212 and 16, and in FLAC):

- read() of one signal against the plain numpy floor for format 16 (numpy.fromfile as int16, then
  (d - baseline) / gain in float64 cast to float32), and the time per sample of each format;
- read() against what a Python user does without the module: leadexport's text into
  numpy.fromstring, and into numpy.loadtxt;
- peak memory beyond the returned array for read(), and at two record lengths for chunks() and
  powers();
- record() of the whole two-signal record in formats 16 and 212 against the numpy floor once per
  signal, and its peak memory beyond the returned arrays;
- interval_powers() on 10 million samples at 250 Hz, 10 s intervals, as trendstrip's benchmark
  (make bench) times the filter's chain floor.

Each contender runs in rounds, alternating, pinned to one processor; the medians are printed.

usage: benchmark.py --build BUILD --work FOLDER [--processor N] [--rounds N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import textwrap
import time

import numpy

import physiotrends
import records

FRAMES = 6_500_000
FREQUENCY = 360
GAIN, BASELINE = 200.0, 12


def writerecords(work):
    """The three long records and a short one of format 16 (for memory at two lengths)."""
    os.makedirs(work, exist_ok=True)
    made = []
    for name, fmt, frames in [
        ("long212", 212, FRAMES),
        ("long16", 16, FRAMES),
        ("longflac", 516, FRAMES),
        ("short16", 16, FRAMES // 8),
    ]:
        if os.path.exists(os.path.join(work, name + ".hea")):
            continue
        low, high = records.RANGE[fmt]
        n = numpy.arange(frames)
        ecg = ((n % 300 < 8) * 900 + (n % 1800) // 3 - 300 + (n * 7919) % 61 - 30).clip(low, high)
        abp = ((n % 300) * 3 - 450).clip(low, high)
        records.write(
            work,
            name,
            FREQUENCY,
            [
                records.Signal(ecg, fmt, GAIN, BASELINE, "mV", "ECG"),
                records.Signal(abp, fmt, 20, 0, "mmHg", "ABP"),
            ],
            flacblock=4096,
        )
        made.append(name)
    return made


def timed(function):
    begin = time.perf_counter()
    result = function()
    return time.perf_counter() - begin, result


def floor16(path, signal=0):
    """What numpy alone does for one signal of a two-signal format-16 file."""
    d = numpy.fromfile(path, dtype="<i2").reshape(-1, 2)[:, signal]
    gain, baseline = (GAIN, BASELINE) if signal == 0 else (20.0, 0)
    return ((d - baseline) / gain).astype(numpy.float32)


def rounds(contenders, count):
    """Median seconds of each contender, run in alternating rounds."""
    times = {name: [] for name in contenders}
    for _ in range(count):
        for name, function in contenders.items():
            times[name].append(timed(function)[0])
    return {name: statistics.median(values) for name, values in times.items()}


MEMORY = textwrap.dedent(
    """
    import sys
    import numpy, physiotrends

    def highwater():
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmHWM:"))

    what, record = sys.argv[1], sys.argv[2]
    before = highwater()
    kept = 0
    if what == "read":
        kept = physiotrends.read(record, 0).nbytes
    elif what == "record":
        whole = physiotrends.record(record)
        kept = sum(s.samples.nbytes for s in whole.signals)
    elif what == "chunks":
        for chunk in physiotrends.chunks(record, 0):
            pass
    else:
        physiotrends.powers(record, 0, 10)
    print(highwater() - before - kept)
    """
)


def beyond(what, record, work):
    done = subprocess.run(
        [sys.executable, "-c", MEMORY, what, record], cwd=work, capture_output=True, text=True,
        check=True,
    )
    return int(done.stdout) / 2**20


def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--build", required=True)
    options.add_argument("--work", required=True)
    options.add_argument("--processor", type=int, default=max(os.sched_getaffinity(0)))
    options.add_argument("--rounds", type=int, default=7)
    arguments = options.parse_args()
    os.environ.setdefault("FLACWRITE", os.path.join(arguments.build, "python", "flacwrite"))
    leadexport = os.path.abspath(os.path.join(arguments.build, "leadexport", "leadexport"))
    work = os.path.abspath(arguments.work)
    made = writerecords(work)
    os.chdir(work)
    os.sched_setaffinity(0, {arguments.processor})
    print(f"records in {work} (written now: {', '.join(made) or 'none'}); processor "
          f"{arguments.processor}; medians of {arguments.rounds} alternating rounds; load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")

    # Every contender must agree before it is timed.
    mine = physiotrends.read("long16", 0)
    assert numpy.array_equal(mine, floor16("long16.dat")), "the floor is not the same values"
    text = subprocess.run([leadexport, "long16", "0"], capture_output=True, check=True).stdout
    assert numpy.array_equal(numpy.fromstring(text, dtype=numpy.float32, sep="\n"), mine)

    samples = FRAMES
    medians = rounds(
        {
            "read, format 16": lambda: physiotrends.read("long16", 0),
            "numpy floor, format 16": lambda: floor16("long16.dat"),
            "read, format 212": lambda: physiotrends.read("long212", 0),
            "read, FLAC (516)": lambda: physiotrends.read("longflac", 0),
            "read, format 16, digital": lambda: physiotrends.read("long16", 0, digital=True),
        },
        arguments.rounds,
    )
    for name, seconds in medians.items():
        print(f"{name:28s} {seconds:8.4f} s  {seconds / samples * 1e9:6.2f} ns a sample")
    print(f"read against the numpy floor (format 16): "
          f"{medians['read, format 16'] / medians['numpy floor, format 16']:.2f} x")

    def throughtext(parse):
        done = subprocess.run([leadexport, "long212", "0"], capture_output=True, check=True)
        return parse(done.stdout)

    text = rounds(
        {
            "read, format 212": lambda: physiotrends.read("long212", 0),
            "leadexport | numpy.fromstring": lambda: throughtext(
                lambda out: numpy.fromstring(out, dtype=numpy.float32, sep="\n")
            ),
        },
        max(3, arguments.rounds // 2),
    )
    loadtxt, _ = timed(
        lambda: throughtext(lambda out: numpy.loadtxt(out.decode().splitlines(), dtype=numpy.float32))
    )
    for name, seconds in text.items():
        print(f"{name:32s} {seconds:8.4f} s")
    print(f"{'leadexport | numpy.loadtxt':32s} {loadtxt:8.4f} s (one run)")
    print(f"read against leadexport | numpy.fromstring: "
          f"{text['leadexport | numpy.fromstring'] / text['read, format 212']:.1f} x faster")

    for what in ("read", "chunks", "powers"):
        short, long = beyond(what, "short16", work), beyond(what, "long16", work)
        print(f"peak memory beyond the result, {what:6s}: {short:6.2f} MiB at {FRAMES // 8} "
              f"frames, {long:6.2f} MiB at {FRAMES}")

    # A whole record, both signals, against the floor once per signal.
    whole = physiotrends.record("long16")
    for signal in (0, 1):
        assert numpy.array_equal(whole.signals[signal].samples, floor16("long16.dat", signal))
    del whole
    medians = rounds(
        {
            "record, format 16": lambda: physiotrends.record("long16"),
            "record, format 212": lambda: physiotrends.record("long212"),
            "numpy floor, two signals": lambda: (floor16("long16.dat", 0), floor16("long16.dat", 1)),
        },
        arguments.rounds,
    )
    for name, seconds in medians.items():
        print(f"{name:28s} {seconds:8.4f} s")
    for fmt in ("16", "212"):
        print(f"record against the numpy floor once per signal (format {fmt}): "
              f"{medians['record, format ' + fmt] / medians['numpy floor, two signals']:.2f} x")
    for record in ("long16", "long212"):
        print(f"peak memory beyond the returned arrays, record {record}: "
              f"{beyond('record', record, work):.2f} MiB")

    # The same shape of signal as trendstrip's benchmark: 10 million samples at 250 Hz.
    signal = numpy.sin(numpy.arange(10_000_000, dtype=numpy.float64) / 40).astype(numpy.float32)
    powers = rounds({"interval_powers": lambda: physiotrends.interval_powers(signal, 250, 10)},
                    arguments.rounds)
    print(f"interval_powers, 10,000,000 samples at 250 Hz, 10 s: {powers['interval_powers']:.4f} s "
          "(make bench prints the filter chain's floor for the same count)")


if __name__ == "__main__":
    main()
