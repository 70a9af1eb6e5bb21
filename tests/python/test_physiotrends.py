"""The physiotrends module against the programs of the same build, on records the tests write:
read and describe against leadexport's text, interval_powers against trendstrip's power file,
powers against the workflow's rows, failures against the programs' messages, and constant
memory on long records."""

import concurrent.futures
import contextlib
import csv
import os
import subprocess
import sys
import textwrap
import time

import numpy
import pytest

import physiotrends
import records
from records import Signal, wave

LEADEXPORT = os.environ.get("LEADEXPORT", "leadexport")
TRENDSTRIP = os.environ.get("TRENDSTRIP", "trendstrip")
LEADSCAN = os.environ.get("LEADSCAN", "leadscan")
SOURCE = os.environ.get("PHYSIOTRENDS_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))

ALLFORMATS = [8, 16, 24, 32, 61, 80, 160, 212, 310, 311, 508, 516, 524]


@pytest.fixture(autouse=True)
def indatabase(tmp_path, monkeypatch):
    """Every test in a folder of its own, where records are found as the programs find them."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("WFDB", raising=False)


def leadexport(*arguments):
    return subprocess.run([LEADEXPORT, *map(str, arguments)], capture_output=True, text=True)


def exported(record, signal, *options, digital=False):
    """The samples leadexport prints, parsed as numpy parses float32 ("nan" included)."""
    done = leadexport(*(["--digital"] if digital else []), *options, record, signal)
    assert done.returncode == 0, done.stderr
    if digital:
        return numpy.array(
            [physiotrends.INVALID if t == "nan" else int(t) for t in done.stdout.split()],
            dtype=numpy.int32,
        )
    return numpy.array([numpy.float32(t) for t in done.stdout.split()], dtype=numpy.float32)


def samebits(a, b):
    """Equal to the bit, nan where nan."""
    assert a.dtype == b.dtype and a.shape == b.shape
    assert numpy.array_equal(a.view(numpy.uint32), b.view(numpy.uint32)) or (
        numpy.array_equal(numpy.isnan(a), numpy.isnan(b))
        and numpy.array_equal(a[~numpy.isnan(a)], b[~numpy.isnan(b)])
    )


def formatrecord(fmt, frames=1200):
    """Two signals of one format in one file, with invalid samples where the format has them."""
    invalid = () if fmt == 8 else (0, 17, 18, frames - 1)
    ecg = Signal(wave(frames, fmt, 1, invalid), fmt, gain=200, baseline=3, description="ECG II")
    abp = Signal(wave(frames, fmt, 2), fmt, gain=1.7, baseline=-40, units="mmHg", description="ABP")
    records.write(".", f"f{fmt}", 250, [ecg, abp])
    return f"f{fmt}", [ecg, abp]


def tricky():
    """A multi-segment record: two samples per frame, a null segment between, and a last segment
    of another gain; 127.3 frames a second, so that the signals' 254.6 Hz are not whole hertz."""
    first = [
        Signal(wave(2 * 900, 16, 3, (5,)), 16, 200, 0, "mV", "ECG V1", perframe=2),
        Signal(wave(2 * 900, 16, 4), 16, 10, -5, "mmHg", "ABP", perframe=2),
    ]
    last = [
        Signal(wave(2 * 1500, 16, 5, (700,)), 16, 400, 2, "mV", "ECG V1", perframe=2),
        Signal(wave(2 * 1500, 16, 6), 16, 10, -5, "mmHg", "ABP", perframe=2),
    ]
    records.writemultisegment(".", "multi", 127.3, [first, 300, last])
    return "multi"


@pytest.mark.parametrize("fmt", ALLFORMATS)
def test_read_gives_the_exported_samples_in_every_format(fmt):
    name, signals = formatrecord(fmt)
    for signal in (0, 1):
        samebits(physiotrends.read(name, signal), exported(name, signal))
        digital = physiotrends.read(name, signal, digital=True)
        assert numpy.array_equal(digital, exported(name, signal, digital=True))
        expected = signals[signal].values
        if fmt in records.INVALID:
            expected = numpy.where(expected == records.INVALID[fmt], physiotrends.INVALID, expected)
        assert numpy.array_equal(digital, expected)


def skewed():
    """A format-212 record whose second signal is stored 3 frames late."""
    ecg = Signal(wave(1001, 212, 8, (9,)), 212, 100, 1, "mV", "ECG")
    abp = Signal(wave(1001, 212, 9), 212, 20, 0, "mmHg", "ART", skew=3)
    records.write(".", "skewed", 360, [ecg, abp])
    return "skewed"


def test_read_with_skew():
    name = skewed()
    for signal in (0, 1):
        samebits(physiotrends.read(name, signal), exported(name, signal))
        samebits(physiotrends.read(name, signal, start=998), exported(name, signal, "--from", 998))


def test_read_across_segments_and_frames():
    name = tricky()
    for signal in (0, 1):
        whole = physiotrends.read(name, signal)
        samebits(whole, exported(name, signal))
        assert len(whole) == 2 * (900 + 300 + 1500)
        assert numpy.isnan(whole[2 * 900 : 2 * 1200]).all()
        for start, count in [(0, 1), (1799, 2), (1790, 700), (5399, 1), (5400, 0)]:
            part = physiotrends.read(name, signal, start=start, count=count)
            samebits(part, exported(name, signal, "--from", start, "--count", count))
        samebits(physiotrends.read(name, signal, start=2000), whole[2000:])


def test_chunks_join_into_read():
    name = tricky()
    for signal in (0, 1):
        whole = physiotrends.read(name, signal)
        digital = physiotrends.read(name, signal, digital=True)
        for size in (1, 7, 4096, len(whole) + 1):
            pieces = list(physiotrends.chunks(name, signal, size=size))
            assert all(len(p) == size for p in pieces[:-1]) and 0 < len(pieces[-1]) <= size
            samebits(numpy.concatenate(pieces), whole)
        pieces = physiotrends.chunks(name, signal, size=500, start=1000, count=2000, digital=True)
        assert numpy.array_equal(numpy.concatenate(list(pieces)), digital[1000:3000])


def test_describe_gives_what_leadexport_describes():
    name = tricky()
    for signal in (0, 1):
        described = physiotrends.describe(name, signal)
        done = leadexport("--describe", name, signal)
        assert done.returncode == 0, done.stderr
        values = {}
        runs = []
        for line in done.stdout.splitlines():
            key, _, value = line.partition(" ")
            if key == "valid":
                runs.append([int(v) for v in value.split()])
            else:
                values[key] = value
        assert described.description == values["description"]
        assert described.units == values["units"]
        assert described.frequency == float(values["frequency"])
        assert described.samples == int(values["samples"])
        assert described.gain == float(values["gain"])
        assert described.baseline == int(values["baseline"])
        assert described.format == int(values["format"])
        assert described.runs.tolist() == runs
    # The ECG: a hole at 5 in the first segment, the null segment, a hole at 700 in the last.
    assert physiotrends.describe(name, 0).runs.tolist() == [[0, 5], [6, 1794], [2400, 700], [3101, 2299]]


def test_scan_reports_what_leadscan_reports(tmp_path):
    name = tricky()
    before = sorted(os.listdir(tmp_path))
    scanned = physiotrends.scan(name)
    assert sorted(os.listdir(tmp_path)) == before  # writes nothing
    done = subprocess.run([LEADSCAN, name, "out-"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    report = done.stdout.splitlines()
    assert report[0] == f"Record {scanned.name}"
    assert report[1] == f"Starting time: {scanned.start}"
    assert report[2] == f"Sampling frequency: {int(scanned.frequency)} Hz"
    assert scanned.frequency == 127.3
    kinds = [(s.number, s.kind, s.description, s.length) for s in scanned.signals]
    # Lengths are what read() returns: 2700 frames of two samples each.
    assert kinds == [(0, "ECG", "ECG V1", 5400), (1, "bloodpressure", "ABP", 5400)]
    assert [len(physiotrends.read(name, s.number)) for s in scanned.signals] == [5400, 5400]
    with open("out-channelsinform.txt") as channels:
        assert "0 ECG\n" in channels.read()
    assert [(s.gain, s.baseline, s.units, s.format, s.samplesperframe) for s in scanned.signals] == [
        (200, 0, "mV", 16, 2),
        (10, -5, "mmHg", 16, 2),
    ]


def powerfile(samples, samplingfreq, seconds, folder):
    """trendstrip's power file for the samples, written as leadexport writes floats."""
    os.makedirs(folder)
    with open(os.path.join(folder, "signal.txt"), "w") as signal:
        signal.write("\n".join(repr(float(v)) for v in samples) + "\n")
    done = subprocess.run(
        [TRENDSTRIP, "signal.txt", str(samplingfreq), str(seconds), str(len(samples))],
        cwd=folder,
        capture_output=True,
        text=True,
    )
    return done, os.path.join(folder, "powersignalnobase.txt")


# Large values so that the power file's six decimals show every bit of each float32 power.
@pytest.mark.parametrize(
    "count, samplingfreq, seconds",
    [
        (1000, 100, 2),  # even interval, all in the first window
        (1001, 101, 3),  # odd interval length: the extra sample of odd widths
        (70000, 250, 10),  # longer than the filter's buffer: samples move back to its front
        (5000, 1, 7),  # a filter of one sample
        (5000, 3, 1),  # the shortest interval, 3 samples every 1
    ],
)
def test_interval_powers_are_the_power_file(tmp_path, count, samplingfreq, seconds):
    rng = numpy.random.default_rng(count)
    samples = (rng.normal(0, 900, count) + 3000 * numpy.sin(numpy.arange(count) / 50)).astype(
        numpy.float32
    )
    done, path = powerfile(samples, samplingfreq, seconds, str(tmp_path / "run"))
    assert done.returncode == 0, done.stderr
    with open(path) as power:
        expected = [line.strip() for line in power]
    computed = physiotrends.interval_powers(samples, samplingfreq, seconds)
    assert computed.dtype == numpy.float32
    assert ["%f" % p for p in computed] == expected
    assert len(expected) > 0
    # Other dtypes are taken as float32.
    samebits(physiotrends.interval_powers(samples.astype(numpy.float64), samplingfreq, seconds), computed)


@pytest.mark.parametrize(
    "count, samplingfreq, seconds",
    [(100, 0, 10), (100, 10, 0), (100, 100, 1), (100, 1, 1), (50, 2**20, 2**12), (20, 30, 1)],
)
def test_interval_powers_refuses_what_trendstrip_refuses(tmp_path, count, samplingfreq, seconds):
    samples = numpy.ones(count, dtype=numpy.float32)
    done, _ = powerfile(samples, samplingfreq, seconds, str(tmp_path / "run"))
    assert done.returncode == 255
    message = (done.stderr or done.stdout).strip().removeprefix("trendstrip: ")
    with pytest.raises(physiotrends.BadArguments) as raised:
        physiotrends.interval_powers(samples, samplingfreq, seconds)
    assert str(raised.value) == message
    assert isinstance(raised.value, ValueError)


def workflowrows(record, seconds, folder):
    """The rows the database workflow's analysis writes for the record."""
    analyse = os.path.join(SOURCE, "workflow", "analyse.py")
    out = [os.path.join(folder, n) for n in ("powers.csv", "row.csv", "times.txt")]
    done = subprocess.run(
        # The analysis takes the record's name in hexadecimal, as the Snakefile passes it.
        [sys.executable, analyse, os.getcwd(), record.encode().hex(), str(seconds), LEADSCAN,
         LEADEXPORT, TRENDSTRIP, *out],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    with open(out[0], newline="") as table:
        rows = list(csv.reader(table))
    with open(out[1], newline="") as table:
        status = list(csv.reader(table))[0]
    return rows, status


def decimal(value):
    """The workflow's seconds: a short decimal to the microsecond."""
    text = f"{value:.6f}".rstrip("0").rstrip(".")
    return "0" if text in ("", "-0") else text


def test_powers_are_the_workflows_rows(tmp_path):
    name = tricky()
    rows, status = workflowrows(name, 2, str(tmp_path / "analysis"))
    assert status[1] == "ok"
    for signal in (0, 1):
        times, powers = physiotrends.powers(name, signal, 2)
        expected = [(r[4], r[6]) for r in rows if r[1] == str(signal)]
        assert [(decimal(t), "%f" % p) for t, p in zip(times, powers)] == expected
        assert len(expected) > 10 and powers.dtype == numpy.float32
    # A run shorter than one interval (the ECG's 5 samples before its first hole) has no rows.
    assert physiotrends.powers(name, 0, 2)[0][0] == 6 / 254.6


def test_failures_raise_the_programs_messages(tmp_path):
    name, _ = formatrecord(16)
    os.rename("f16.dat", "kept.dat")
    with open("cut.hea", "w") as header, open("f16.hea") as source:
        header.write(source.read().replace("f16", "cut"))
    with open("kept.dat", "rb") as data, open("cut.dat", "wb") as cut:
        cut.write(data.read()[:-1000])
    with open("sum.hea", "w") as header, open("f16.hea") as source:
        lines = source.read().replace("f16", "sum").splitlines()
        fields = lines[1].split(" ")
        fields[6] = str(int(fields[6]) + 1)
        header.write("\n".join([lines[0], " ".join(fields), lines[2]]) + "\n")
    os.link("kept.dat", "sum.dat")

    cases = [
        ("nowhere", 0, {}, physiotrends.RecordUnreadable, 2),
        ("f16", 0, {}, physiotrends.SignalFileMissing, 3),
        ("cut", 1, {}, physiotrends.CutShort, 4),
        ("sum", 0, {}, physiotrends.ChecksumMismatch, 5),
        # A range that starts past the first sample skips, and so never sums, the first ones.
        ("sum", 0, {"start": 1000, "count": 200}, None, 0),
        ("sum", 1, {"start": 1100, "count": 101}, physiotrends.BadArguments, 1),
        ("sum", 7, {}, physiotrends.RecordUnreadable, 2),
    ]
    for record, signal, asked, kind, status in cases:
        options = []
        for key, value in asked.items():
            options += [f"--{'from' if key == 'start' else key}", value]
        done = leadexport(*options, record, signal)
        assert done.returncode == status, (record, done.stderr)
        if kind is None:
            samebits(physiotrends.read(record, signal, **asked), exported(record, signal, *options))
            continue
        message = done.stderr.strip().removeprefix("leadexport: ")
        for call in (
            lambda: physiotrends.read(record, signal, **asked),
            lambda: list(physiotrends.chunks(record, signal, size=100, **asked)),
        ):
            with pytest.raises(kind) as raised:
                call()
            assert str(raised.value) == message
            assert isinstance(raised.value, physiotrends.Error)
    # The whole signal is described before any power: a bad sum costs the signal, as in the
    # workflow, and a missing file the record.
    with pytest.raises(physiotrends.ChecksumMismatch):
        physiotrends.powers("sum", 0, 1)
    with pytest.raises(physiotrends.SignalFileMissing):
        physiotrends.describe("f16", 0)
    with pytest.raises(physiotrends.RecordUnreadable):
        physiotrends.scan("nowhere")
    with pytest.raises(physiotrends.BadArguments):
        physiotrends.read("sum", -1)


def test_a_failure_in_chunks_comes_in_place_of_its_chunk():
    name, _ = formatrecord(16, frames=3000)
    with open("f16.dat", "r+b") as data:
        data.truncate(2 * 2 * 2500)
    pieces = physiotrends.chunks(name, 0, size=1000)
    assert len(next(pieces)) == 1000 and len(next(pieces)) == 1000
    with pytest.raises(physiotrends.CutShort):
        next(pieces)
    with pytest.raises(StopIteration):
        next(pieces)


def test_threads_read_the_same_arrays():
    names = [formatrecord(fmt, frames=30000)[0] for fmt in (16, 212, 516, 310)]
    tricky()
    jobs = [(n, s) for n in names + ["multi"] for s in (0, 1)] * 2
    alone = [physiotrends.read(n, s) for n, s in jobs]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        together = list(pool.map(lambda job: physiotrends.read(*job), jobs))
        powers = list(pool.map(lambda job: physiotrends.powers(job[0], job[1], 10)[1], jobs))
    for a, b in zip(alone, together):
        samebits(a, b)
    for (n, s), p in zip(jobs, powers):
        samebits(p, physiotrends.powers(n, s, 10)[1])


GROWTH = textwrap.dedent(
    """
    import sys
    import numpy, physiotrends
    what = sys.argv[1]

    def status(key):
        with open("/proc/self/status") as lines:
            return next(int(l.split()[1]) * 1024 for l in lines if l.startswith(key + ":"))

    def call(record):
        if what == "chunks":
            for chunk in physiotrends.chunks(record, 0, size=65536):
                pass
        else:
            physiotrends.powers(record, 0, 10)

    # The baseline: after the import and a first whole call (on a short record), so that what the
    # interpreter, numpy and the module set up once is in it.
    call("short")
    # From here the high-water mark of the process's resident memory is this process's alone:
    # writing 5 to clear_refs sets it to what is resident now.
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    baseline = status("VmRSS")
    call("long")
    print(status("VmHWM") - baseline)
    """
)


@pytest.mark.parametrize("what", ["chunks", "powers"])
def test_memory_does_not_grow_with_the_record(what):
    if not os.access("/proc/self/clear_refs", os.W_OK):
        pytest.skip("/proc/self/clear_refs cannot be written: the peak cannot be measured")
    for name, frames in (("short", 100_000), ("long", 8_000_000)):
        values = numpy.tile(wave(100_000, 16, 7), frames // 100_000)
        records.write(".", name, 250, [Signal(values, 16)])
    done = subprocess.run(
        [sys.executable, "-c", GROWTH, what], capture_output=True, text=True, env=os.environ
    )
    assert done.returncode == 0, done.stderr
    # The long record's 8 million samples would take 32 MB as floats; the call must stay within
    # 8 MiB of its baseline (it needs well under 1 MiB; the noise of the measure is pages, not
    # MiB, since the baseline is taken in the same process).
    assert int(done.stdout) < 8 * 2**20, int(done.stdout)


def test_read_from_a_pipe_of_unknown_length():
    values = wave(300_000, 16, 11, (12345,))
    os.mkfifo("piped.dat")
    with open("piped.hea", "w") as header:
        header.write("piped 1 250\npiped.dat 16 200(-3)/mV\n")

    def feed():
        with open("piped.dat", "wb") as pipe:
            pipe.write(values.astype("<i2").tobytes())

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        fed = pool.submit(feed)
        samples = physiotrends.read("piped", 0)
        fed.result()
    expected = ((values + 3) / 200).astype(numpy.float32)
    expected[12345] = numpy.nan
    samebits(samples, expected)


def pipedrecord(name="piped"):
    """A record whose signal file is a named pipe, fed by whoever opens it for writing."""
    os.mkfifo(f"{name}.dat")
    with open(f"{name}.hea", "w") as header:
        header.write(f"{name} 1 250\n{name}.dat 16 200(-3)/mV\n")
    return name


@contextlib.contextmanager
def feeding(name, data):
    """Feeds the record's pipe, from another thread, once a reader opens it. On leaving, the pipe
    is opened here too, so that a writer whose reader never came does not wait for ever (data
    must fit in the pipe's buffer)."""

    def feed():
        try:
            with open(f"{name}.dat", "wb") as pipe:
                pipe.write(data)
        except BrokenPipeError:
            pass

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        fed = pool.submit(feed)
        try:
            yield
        finally:
            unblock = os.open(f"{name}.dat", os.O_RDONLY | os.O_NONBLOCK)
            try:
                fed.result()
            finally:
                os.close(unblock)


# Calls that go on for ever, in memory that does not grow: on an endless pipe (fed by the test),
# on a record whose signal file is /dev/zero, on a large array.
LONGCALLS = {
    # A start far into the pipe is reached by reading every sample before it.
    "read": 'physiotrends.read("piped", 0, start=10**15, count=1)',
    "chunks": 'physiotrends.chunks("piped", 0, start=10**15)',
    "describe": 'physiotrends.describe("zero", 0)',
    "powers": 'physiotrends.powers("zero", 0, 10)',
    "interval_powers": "physiotrends.interval_powers(big, 250, 10)",
}


@pytest.mark.parametrize("what", LONGCALLS)
def test_a_long_call_answers_ctrl_c(what, interrupted):
    pipedrecord()
    with open("zero.hea", "w") as header:
        header.write("zero 1 250\nzero.dat 16 200 16 0 0 0 0 z\n")
    os.symlink("/dev/zero", "zero.dat")
    records.write(".", "small", 250, [Signal(wave(1234, 16, 3), 16)])
    status, out, err = interrupted(LONGCALLS[what], 'len(physiotrends.read("small", 0))',
                                   ["sh", "-c", "exec cat /dev/zero > piped.dat"],
                                   setup="big = numpy.zeros(2**24, dtype=numpy.float32)")
    assert status == 0, err
    assert out == "1234\n", err


def test_arguments_out_of_range_are_bad_arguments():
    name, _ = formatrecord(16, frames=100)
    cases = [
        (lambda: physiotrends.read(name, 2**32), "signal: 4294967296 is not a signal number"),
        (lambda: physiotrends.read(name, 2**31), "signal: 2147483648 is not a signal number"),
        (lambda: physiotrends.read(name, 2**64), "signal: 18446744073709551616 is too large"),
        (lambda: physiotrends.describe(name, 2**32), "signal: 4294967296 is not a signal number"),
        (lambda: physiotrends.powers(name, 2**32, 1), "signal: 4294967296 is not a signal number"),
        (lambda: physiotrends.read(name, 0, start=2**63), "start: 9223372036854775808 is too large"),
        (lambda: physiotrends.read(name, 0, start=-(2**63) - 1), "start: -9223372036854775809 is too small"),
        (lambda: physiotrends.read(name, 0, count=2**64), "count: 18446744073709551616 is too large"),
        (lambda: physiotrends.chunks(name, 0, start=2**70), "start: 1180591620717411303424 is too large"),
        (lambda: physiotrends.chunks(name, 0, size=0), "size: must be at least 1, got 0"),
        (lambda: physiotrends.chunks(name, 0, size=-5), "size: must be at least 1, got -5"),
        (lambda: physiotrends.chunks(name, 0, size=2**64), "size: 18446744073709551616 is too large"),
        (lambda: physiotrends.powers(name, 0, 2**64), "seconds: 18446744073709551616 is too large"),
        (lambda: physiotrends.read(name.encode(), 0), "record: a name must be str or a path of str, got bytes"),
        (lambda: physiotrends.scan(name.encode()), "record: a name must be str or a path of str, got bytes"),
        (lambda: physiotrends.describe(name.encode(), 0), "record: a name must be str or a path of str, got bytes"),
    ]
    for call, text in cases:
        with pytest.raises(physiotrends.BadArguments) as raised:
            call()
        assert text in str(raised.value), str(raised.value)
    # numpy's integers are integers too.
    samebits(physiotrends.read(name, numpy.int64(0), start=numpy.uint64(5)), physiotrends.read(name, 0)[5:])


def test_read_of_a_pipe_takes_a_huge_count_in_steps():
    values = wave(5000, 16, 12)
    name = pipedrecord()
    with feeding(name, values.astype("<i2").tobytes()):
        with pytest.raises(physiotrends.BadArguments) as raised:
            physiotrends.read(name, 0, count=2**40)
    assert str(raised.value) == (
        f"record piped: samples 0 to {2**40 - 1} asked for: the signal has 5000 samples"
    )


def test_two_threads_cannot_read_one_chunks_iterator():
    name = pipedrecord()
    pieces = physiotrends.chunks(name, 0, size=1000)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        first = pool.submit(next, pieces)
        # The first next() waits for the pipe's writer inside the reader: once a writer can open
        # the pipe, it is there.
        while True:
            try:
                writer = os.open("piped.dat", os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                time.sleep(0.001)
        try:
            second = pool.submit(next, pieces)
            # Refused at once; generous, since an iterator read by two threads at once would wait
            # on the pipe instead.
            with pytest.raises(RuntimeError, match="already being read by another thread"):
                second.result(timeout=60)
        finally:
            os.set_blocking(writer, True)
            os.write(writer, wave(1500, 16, 13).astype("<i2").tobytes())
            os.close(writer)
        assert len(first.result()) == 1000


GILFREE = textwrap.dedent(
    """
    import concurrent.futures, sys
    import physiotrends
    # powers() waits for the pipe's writer while it reads the signal's runs: this thread, the
    # only writer, must be able to run meanwhile.
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        computed = pool.submit(physiotrends.powers, "piped", 0, 10)
        with open("piped.dat", "wb") as pipe, open("data", "rb") as data:
            pipe.write(data.read())
        times, powers = computed.result()
    print(len(powers))
    """
)


def test_powers_lets_other_threads_run():
    pipedrecord()
    # 1000 samples at 250 Hz: no run is one 10 s interval long, so the pipe is read once.
    with open("data", "wb") as data:
        data.write(wave(1000, 16, 14).astype("<i2").tobytes())
    # Generous: a powers() that kept the GIL would wait for ever.
    child = subprocess.run(
        [sys.executable, "-c", GILFREE], capture_output=True, text=True, timeout=120
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout == "0\n"


def test_powers_of_runs_one_interval_long_are_the_workflows_rows(tmp_path):
    # Runs of exactly 250 samples (one second, no longer than the filter: no rows), 251 and 2000.
    invalid = (250, 502, 2503)
    ecg = Signal(wave(3000, 16, 15, invalid), 16, 200, 0, "mV", "ECG II")
    records.write(".", "onesecond", 250, [ecg])
    assert physiotrends.describe("onesecond", 0).runs.tolist() == [
        [0, 250], [251, 251], [503, 2000], [2504, 496],
    ]
    rows, status = workflowrows("onesecond", 1, str(tmp_path / "analysis"))
    assert status[1] == "ok"
    times, powers = physiotrends.powers("onesecond", 0, 1)
    expected = [(r[4], r[6]) for r in rows if r[1] == "0"]
    assert [(decimal(t), "%f" % p) for t, p in zip(times, powers)] == expected
    assert len(expected) > 10


def test_the_readmes_example_gives_what_it_shows(monkeypatch):
    """The README's session, run as a doctest from the top of the tree (its plot left out)."""
    import doctest

    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    session = text.split("```python\n", 1)[1].split("```", 1)[0]
    kept = "\n".join(l for l in session.splitlines() if "matplotlib" not in l and "plt." not in l)
    assert ">>> times, powers = physiotrends.powers" in kept
    monkeypatch.chdir(SOURCE)
    test = doctest.DocTestParser().get_doctest(kept, {}, "README", "README.md", 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
    # The whole record's session, up to its pool over a database the README does not have.
    second = text.split("```python\n", 2)[2].split("```", 1)[0].split(">>> import multiprocessing")[0]
    assert ">>> rec.to_dataframe()" in second
    try:
        import pandas  # noqa: F401
    except ImportError:
        second = second.split(">>> rec.to_dataframe()")[0]
    test = doctest.DocTestParser().get_doctest(second, {"physiotrends": physiotrends, "datetime": __import__("datetime")}, "README", "README.md", 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
