"""EDF files through the module, by the same names as the programs open them: scan, read, chunks,
describe and powers on an EDF+D file with a gap, its physical values those of leadexport to the
bit and those of EDF's formula computed here."""

import os
import subprocess

import numpy
import pytest

import physiotrends

LEADEXPORT = os.environ.get("LEADEXPORT", "leadexport")

# (label, units, physical minimum, physical maximum, digital minimum, digital maximum, samples
# per data record)
SIGNALS = [
    ("ECG II", "mV", "-5.1234", "4.98765", "-32768", "32767", 250),
    ("ABP", "mmHg", "-40", "300.5", "-2048", "2047", 125),
    ("EDF Annotations", "", "-1", "1", "-32768", "32767", 30),
]
ONSETS = ["0.5", "1.5", "2.5"] + [f"{t}.5" for t in range(10, 20)]


def field(text, width):
    return str(text).ljust(width)[:width].encode("latin-1")


def writeedf(path, seed=7):
    """An EDF+D file of the signals above, one data record of a second at each onset; returns the
    digital values of each ordinary signal."""
    ns = len(SIGNALS)
    header = (field("0", 8) + field("X", 80) + field("Startdate 02-MAR-2031 X X X", 80)
              + field("02.03.31", 8) + field("22.59.58", 8) + field(256 * (ns + 1), 8)
              + field("EDF+D", 44) + field(len(ONSETS), 8) + field("1", 8) + field(ns, 4))
    columns = [(0, 16), (None, 80), (1, 8), (2, 8), (3, 8), (4, 8), (5, 8), (None, 80), (6, 8),
               (None, 32)]
    for index, width in columns:
        for signal in SIGNALS:
            header += field("" if index is None else signal[index], width)
    rng = numpy.random.default_rng(seed)
    values = [[] for _ in SIGNALS[:2]]
    data = b""
    for onset in ONSETS:
        for i, signal in enumerate(SIGNALS[:2]):
            chunk = rng.integers(int(signal[4]), int(signal[5]) + 1, signal[6])
            values[i].append(chunk)
            data += chunk.astype("<i2").tobytes()
        data += (b"+" + onset.encode() + b"\x14\x14\x00").ljust(2 * SIGNALS[2][6], b"\x00")
    with open(path, "wb") as out:
        out.write(header + data)
    return [numpy.concatenate(v) for v in values]


@pytest.fixture(autouse=True)
def indatabase(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("WFDB", raising=False)


def leadexport(*arguments):
    done = subprocess.run([LEADEXPORT, *map(str, arguments)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def withgap(values, perrecord, digital):
    """The signal as read: the three records, seven seconds of missing samples, ten records."""
    head, tail = values[: 3 * perrecord], values[3 * perrecord:]
    if digital:
        gap = numpy.full(7 * perrecord, physiotrends.INVALID, dtype=numpy.int32)
        return numpy.concatenate([head, gap, tail]).astype(numpy.int32)
    gap = numpy.full(7 * perrecord, numpy.nan, dtype=numpy.float32)
    return numpy.concatenate([head, gap, tail])


def test_scan_names_the_file_and_leaves_annotations_unclassified():
    writeedf("p.edf")
    record = physiotrends.scan("p.edf")
    assert record.name == "p.edf"
    assert record.start == "[22:59:58 02/03/2031]"
    assert record.frequency == 250
    assert [s.kind for s in record.signals] == ["ECG", "bloodpressure", None]
    assert [s.description for s in record.signals] == ["ECG II", "ABP", "EDF Annotations"]
    # The span from the first data record's start to the last one's end, at each signal's rate;
    # the annotation signal, which cannot be read, keeps the record's length.
    assert [s.length for s in record.signals] == [20 * 250, 20 * 125, 20 * 250]
    assert [s.frequency for s in record.signals[:2]] == [250, 125]


@pytest.mark.parametrize("signal", [0, 1])
def test_read_chunks_and_describe_equal_leadexport_and_edfs_formula(signal):
    values = writeedf("p.edf")[signal]
    label, units, pmin, pmax, dmin, dmax, perrecord = SIGNALS[signal]
    digital = physiotrends.read("p.edf", signal, digital=True)
    assert numpy.array_equal(digital, withgap(values, perrecord, True))
    # EDF's formula in double, then one rounding to float, by the test's own hand.
    formula = (float(pmin) + (values.astype(numpy.float64) - float(dmin))
               * (float(pmax) - float(pmin)) / (float(dmax) - float(dmin))).astype(numpy.float32)
    physical = physiotrends.read("p.edf", signal)
    expected = withgap(formula, perrecord, False)
    assert numpy.array_equal(numpy.isnan(physical), numpy.isnan(expected))
    valid = ~numpy.isnan(expected)
    assert numpy.array_equal(physical[valid].view(numpy.uint32), expected[valid].view(numpy.uint32))
    text = leadexport("p.edf", signal)
    fromtext = numpy.array([numpy.float32(t) for t in text], dtype=numpy.float32)
    assert numpy.array_equal(fromtext[valid].view(numpy.uint32), physical[valid].view(numpy.uint32))
    assert numpy.array_equal(numpy.isnan(fromtext), numpy.isnan(physical))
    chunks = numpy.concatenate(list(physiotrends.chunks("p.edf", signal, size=333)))
    assert numpy.array_equal(chunks.view(numpy.uint32), physical.view(numpy.uint32))
    described = physiotrends.describe("p.edf", signal)
    assert described.samples == 20 * perrecord
    assert described.frequency == perrecord
    assert described.runs.tolist() == [[0, 3 * perrecord], [10 * perrecord, 10 * perrecord]]


def test_powers_fall_at_their_true_times():
    writeedf("p.edf")
    times, powers = physiotrends.powers("p.edf", 0, 2)
    assert len(times) == len(powers) > 0
    # Nothing in the gap; the run after it starts at its own time, ten seconds in.
    assert not any(3 < t < 10 for t in times)
    assert 10.0 in times.tolist()


def test_an_annotation_signal_is_refused_with_leadexports_message():
    writeedf("p.edf")
    with pytest.raises(physiotrends.RecordUnreadable) as raised:
        physiotrends.read("p.edf", 2)
    done = subprocess.run([LEADEXPORT, "p.edf", "2"], capture_output=True, text=True)
    assert done.returncode == 2
    assert str(raised.value) in done.stderr
