"""record() and what it returns, against read() and leadexport on the records the other tests
write; its arrays and tables; pickling and process pools; header text, start times and comments;
checksum modes; lead names; and the package's own face (signatures, help, float frequencies)."""

import datetime
import inspect
import multiprocessing
import os
import pickle
import pydoc
import sys
import warnings

import numpy
import pytest

import physiotrends
import records
import test_edf
from records import Signal, wave
from test_physiotrends import ALLFORMATS, exported, formatrecord, samebits, skewed, tricky


@pytest.fixture(autouse=True)
def indatabase(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("WFDB", raising=False)


def header(name, text, data=b""):
    with open(f"{name}.hea", "wb") as written:
        written.write(text)
    with open(f"{name}.dat", "wb") as written:
        written.write(data)


@pytest.mark.parametrize("fmt", ALLFORMATS)
def test_record_holds_what_leadexport_exports_in_every_format(fmt):
    name, signals = formatrecord(fmt)
    whole = physiotrends.record(name)
    digital = physiotrends.record(name, digital=True)
    assert [s.description for s in whole.signals] == ["ECG II", "ABP"]
    for i in (0, 1):
        samebits(whole.signals[i].samples, exported(name, i))
        assert numpy.array_equal(digital.signals[i].samples, exported(name, i, digital=True))
        assert whole.signals[i].length == len(whole.signals[i].samples) == 1200
    assert whole.to_array().dtype == numpy.float32
    assert digital.to_array().dtype == numpy.int32


def test_record_of_segments_gaps_frames_and_a_part():
    name = tricky()
    whole = physiotrends.record(name)
    assert whole.frequency == 127.3
    for i in (0, 1):
        signal = whole.signals[i]
        assert signal.frequency == 254.6 and signal.samplesperframe == 2
        samebits(signal.samples, exported(name, i))
        assert signal.length == len(signal.samples) == 5400
    array = whole.to_array()
    assert array.shape == (5400, 2)
    samebits(array[:, 1].copy(), exported(name, 1))
    # From 2 s to 10 s: samples round(2 * 254.6) = 509 to round(10 * 254.6) = 2546, excluded.
    part = physiotrends.record(name, signals=["ABP"], start=2, stop=10.0)
    assert [s.number for s in part.signals] == [1]
    samebits(part.signals[0].samples, exported(name, 1, "--from", 509, "--count", 2546 - 509))
    assert part.signals[0].first == 509
    # Past the end is the end.
    assert len(physiotrends.record(name, signals=[0], start=20, stop=1e9).signals[0].samples) == 5400 - 5092


def test_signals_of_several_rates_make_no_array():
    one = Signal(wave(800, 16, 1), 16, description="ECG")
    two = Signal(wave(1600, 16, 2), 16, description="PLETH", perframe=2)
    records.write(".", "rates", 100, [one, two])
    both = physiotrends.record("rates")
    for signal, exportedsamples in zip(both.signals, (exported("rates", 0), exported("rates", 1))):
        samebits(signal.samples, exportedsamples)
    with pytest.raises(physiotrends.BadArguments) as refused:
        both.to_array()
    assert "'ECG' 100 Hz" in str(refused.value) and "'PLETH' 200 Hz" in str(refused.value)
    assert physiotrends.record("rates", signals=[1]).to_array().shape == (1600, 1)
    with pytest.raises(physiotrends.BadArguments, match="no signal 'RESP'"):
        physiotrends.record("rates", signals=["RESP"])
    for start, stop in [(-1, None), (float("nan"), None), ("x", None), (2, 1)]:
        with pytest.raises(physiotrends.BadArguments):
            physiotrends.record("rates", start=start, stop=stop)


def test_a_skewed_signal_is_as_long_as_read_returns():
    name = skewed()
    # The file holds the 1001 frames the header states, not the 3 more the skew needs.
    with open(f"{name}.dat", "r+b") as data:
        data.truncate(1001 * 3)
    # What leadexport exports of each (the signals of one file end together).
    lengths = [len(exported(name, i)) for i in (0, 1)]
    assert lengths[1] == 998
    assert [s.length for s in physiotrends.scan(name).signals] == lengths
    assert [len(physiotrends.read(name, i)) for i in (0, 1)] == lengths
    whole = physiotrends.record(name)
    samebits(whole.signals[1].samples, exported(name, 1))
    # The shorter signal ends in nan in the table.
    assert whole.to_array().shape == (max(lengths), 2)


def test_edf_records_leave_annotations_out():
    test_edf.writeedf("p.edf")
    whole = physiotrends.record("p.edf")
    assert [s.description for s in whole.signals] == ["ECG II", "ABP"]
    for i in (0, 1):
        samebits(whole.signals[i].samples, exported("p.edf", i))
    # The header says 22:59:58 and the first data record starts 0.5 s after it.
    assert whole.start_time == datetime.datetime(2031, 3, 2, 22, 59, 58, 500000)


def test_start_times_and_comments():
    cases = [
        (b"r 1 250 4 12:30:15.25 17/12/2026", datetime.datetime(2026, 12, 17, 12, 30, 15, 250000)),
        (b"r 1 250 4 8:05:59.123456", datetime.time(8, 5, 59, 123456)),
        (b"r 1 250 4 0:00:00", datetime.time(0, 0)),
        (b"r 1 250 4", None),
    ]
    for line, expected in cases:
        header(
            "r",
            b"# first\n" + line + b"\r\n#\tsecond, 37 \xb0C  \nr.dat 16 200/mV 16 0 0 0 0 II\n"
            b"  #third \xc2\xb0\n",
            bytes(8),
        )
        scanned = physiotrends.record("r")
        assert scanned.start_time == expected and type(scanned.start_time) is type(expected)
        assert scanned.comments == ["first", "second, 37 \u00b0C", "third \u00b0"]


def test_header_text_that_is_not_utf8_is_latin1():
    for units, shown in [(b"\xb0C", "\u00b0C"), (b"\xc2\xb0C", "\u00b0C"), (b"\xe4\xb5", "\u00e4\u00b5")]:
        header("t", b"t 1 250 4\nt.dat 16 200/" + units + b" 16 0 0 0 0 Temp " + units + b"\n", bytes(8))
        for signal in (physiotrends.scan("t").signals[0], physiotrends.record("t").signals[0]):
            assert (signal.units, signal.description) == (shown, "Temp " + shown)
        described = physiotrends.describe("t", 0)
        assert (described.units, described.description) == (shown, "Temp " + shown)


def badsum():
    values = wave(300, 16, 4)
    records.write(".", "badsum", 250, [Signal(values, 16, description="ECG")])
    with open("badsum.hea") as text:
        fields = text.read().split("\n")
    line = fields[1].split(" ")
    line[6] = str((int(line[6]) + 32769) % 65536 - 32768)
    fields[1] = " ".join(line)
    with open("badsum.hea", "w") as text:
        text.write("\n".join(fields))
    return "badsum", values


def test_checksum_modes():
    name, values = badsum()
    calls = {
        "read": lambda mode: physiotrends.read(name, 0, digital=True, checksum=mode),
        "chunks": lambda mode: numpy.concatenate(
            list(physiotrends.chunks(name, 0, size=64, digital=True, checksum=mode))
        ),
        "record": lambda mode: physiotrends.record(name, digital=True, checksum=mode).signals[0].samples,
    }
    for what, call in calls.items():
        with pytest.raises(physiotrends.ChecksumMismatch):
            call("error")
        with pytest.warns(physiotrends.ChecksumWarning, match="checksum"):
            assert numpy.array_equal(call("warn"), values), what
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert numpy.array_equal(call("ignore"), values), what
        with pytest.raises(physiotrends.BadArguments, match="checksum: must be"):
            call("none")
    # A warning made an error stops the call with it.
    with warnings.catch_warnings():
        warnings.simplefilter("error", physiotrends.ChecksumWarning)
        with pytest.raises(physiotrends.ChecksumWarning):
            physiotrends.read(name, 0, checksum="warn")


def test_leads_by_name():
    header(
        "leads",
        b"leads 4 360 4\n" + b"".join(
            b"leads.dat 16 200/mV 16 0 0 0 0 " + d + b"\n" for d in (b"MLII", b"v5 ", b"Lead II", b"ABP")
        ),
        bytes(32),
    )
    assert [s.kind for s in physiotrends.scan("leads").signals] == ["ECG", "ECG", None, "bloodpressure"]
    assert [s.kind for s in physiotrends.scan("leads", leads=False).signals] == [None, None, None, "bloodpressure"]
    assert [s.kind for s in physiotrends.record("leads", leads=False).signals][:2] == [None, None]


def test_to_dataframe():
    pandas = pytest.importorskip("pandas", reason="pandas is not installed (./setup python installs python3-pandas)")
    header("d", b"d 2 4 6 10:00:00 1/2/2025\nd.dat 16 2/mV 16 0 0 0 0 ECG\nd.dat 16 1/mmHg 16 0 0 0 0 ABP\n", numpy.arange(12, dtype="<i2").tobytes())
    table = physiotrends.record("d", start=0.5).to_dataframe()
    assert list(table.columns) == ["ECG", "ABP"]
    assert isinstance(table.index, pandas.DatetimeIndex)
    start = pandas.Timestamp(2025, 2, 1, 10, 0, 0)
    assert list(table.index) == [start + pandas.Timedelta(milliseconds=500 + 250 * k) for k in range(4)]
    assert table["ECG"].tolist() == [2.0, 3.0, 4.0, 5.0] and table["ABP"].tolist() == [5.0, 7.0, 9.0, 11.0]
    header("n", b"n 1 4 3\nn.dat 16 1/mV 16 0 0 0 0 ECG\n", bytes(6))
    table = physiotrends.record("n").to_dataframe()
    assert isinstance(table.index, pandas.TimedeltaIndex)
    assert list(table.index) == [pandas.Timedelta(milliseconds=250 * k) for k in range(3)]


def test_to_dataframe_without_pandas(monkeypatch):
    header("n", b"n 1 4 3\nn.dat 16 1/mV 16 0 0 0 0 ECG\n", bytes(6))
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match="to_dataframe needs pandas"):
        physiotrends.record("n").to_dataframe()


def test_everything_pickles():
    name = tricky()
    things = [physiotrends.record(name), physiotrends.scan(name), physiotrends.record(name, digital=True)]
    things += things[0].signals
    for thing in things:
        assert pickle.loads(pickle.dumps(thing)) == thing
    assert physiotrends.record(name) != physiotrends.record(name, start=1)
    errors = [getattr(physiotrends, n) for n in ("Error", "RecordUnreadable", "SignalFileMissing",
              "CutShort", "ChecksumMismatch", "BadArguments", "ChecksumWarning")]
    for error in errors:
        back = pickle.loads(pickle.dumps(error("record r: why")))
        assert type(back) is error and back.args == ("record r: why",)
    with pytest.raises(physiotrends.RecordUnreadable) as raised:
        physiotrends.scan("nothing")
    back = pickle.loads(pickle.dumps(raised.value))
    assert type(back) is physiotrends.RecordUnreadable and str(back) == str(raised.value)


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_a_pool_over_a_database(method):
    names = [formatrecord(fmt, frames=300)[0] for fmt in (16, 212, 8)] + [tricky()]
    with multiprocessing.get_context(method).Pool(2) as pool:
        assert pool.map(physiotrends.record, names) == [physiotrends.record(n) for n in names]
        assert pool.map(physiotrends.scan, names) == [physiotrends.scan(n) for n in names]


def test_float_frequencies_for_powers():
    samples = wave(5000, 16, 3).astype(numpy.float32)
    whole = physiotrends.interval_powers(samples, 100, 10)
    for frequency in (100.0, 100.5, 100.999, numpy.float64(100.2)):
        samebits(physiotrends.interval_powers(samples, frequency, 10.0), whole)
    for frequency, seconds in [(0.8, 10), (float("nan"), 10), (float("inf"), 10), ("100", 10), (100, 2.5), (100, "10"), (None, 10)]:
        with pytest.raises(physiotrends.BadArguments):
            physiotrends.interval_powers(samples, frequency, seconds)
    with pytest.raises(physiotrends.BadArguments):
        physiotrends.powers(formatrecord(16)[0], 0, 2.5)


def test_the_package_face():
    for name in physiotrends.__all__:
        thing = getattr(physiotrends, name)
        if callable(thing) and not isinstance(thing, type):
            parameters = inspect.signature(thing).parameters
            assert list(parameters)[0] in ("record", "name", "samples"), name
            assert thing.__doc__ and len(thing.__doc__.splitlines()) <= 8, name
    assert "leads" in inspect.signature(physiotrends.scan).parameters
    text = pydoc.render_doc(physiotrends, renderer=pydoc.plaintext)
    assert len(text.splitlines()) < 250, len(text.splitlines())
    package = os.path.dirname(physiotrends.__file__)
    assert {"__init__.py", "__init__.pyi", "py.typed"} <= set(os.listdir(package))
