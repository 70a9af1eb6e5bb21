"""annotations() and record(annotator=...): line for line what leadexport --annotations writes,
on MIT files written word by word here and on an EDF+ record's own annotation list; pickling;
CutShort carrying what came before the damage; a missing annotator; to_dataframe."""

import math
import os
import pickle
import shutil
import struct
import subprocess
import sys

import numpy
import pytest

import physiotrends

LEADEXPORT = os.environ.get("LEADEXPORT", "leadexport")
SOURCE = os.environ.get("PHYSIOTRENDS_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))

# MIT annotation words: the code in the top 6 bits, a time step or length in the low 10.
SKIP, NUM, SUB, CHN, AUX = 59, 60, 61, 62, 63


def word(code, low):
    return struct.pack("<H", (code << 10) | low)


def beat(step, code):
    return word(code, step)


def skip(step):
    # The 32-bit step is written as two 16-bit words, the high one first.
    value = step & 0xFFFFFFFF
    return word(SKIP, 0) + struct.pack("<HH", value >> 16, value & 0xFFFF)


def aux(text):
    data = text.encode("latin-1")
    return word(AUX, len(data)) + data + (b"\0" if len(data) % 2 else b"")


# Annotations at samples 10 (N), 20 (V with an AUX), 70030 (after a SKIP, NUM 5), 70035 (+
# with "(AFIB", SUB -3 and CHN 2), 70036 (N, an empty AUX), 70040 (N, an odd AUX of 255 bytes);
# then the end marker.
MITFILE = (
    beat(10, 1)
    + beat(10, 5) + aux("PVC")
    + skip(70000) + beat(0, 1) + word(NUM, 5)
    + beat(5, 28) + word(SUB, 0xFD) + word(CHN, 2) + aux("(AFIB")
    + beat(1, 1) + aux("")
    + beat(4, 1) + aux("x" * 255)
    + word(0, 0)
)


@pytest.fixture(autouse=True)
def indatabase(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("WFDB", raising=False)
    for suffix in ("hea", "dat", "atr"):
        shutil.copy(os.path.join(SOURCE, "examples", "example." + suffix), tmp_path)


def program(record, annotator):
    done = subprocess.run([LEADEXPORT, "--annotations", annotator, record], capture_output=True)
    return done.returncode, done.stdout.decode("latin-1").split("\n")[:-1], done.stderr


def number(value):
    """Shortest round-trip text of a float, without Python's trailing '.0'."""
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") else text


def lines(a, edf=False, onsets=None, durations=None):
    """The module's annotations as leadexport writes them."""
    out = ["# " + line for line in a.header]
    out.append("\t".join(["sample", "seconds", "duration", "code", "symbol", "subtype", "chan",
                          "num", "aux"]))
    for i in range(len(a)):
        text = "" if a.aux[i] is None else a.aux[i]
        if edf:
            fields = [str(a.sample[i]), onsets[i], durations[i], "", "", "", "", "", text]
        else:
            fields = [str(a.sample[i]), number(a.seconds[i]), "", str(a.code[i]), a.symbol[i],
                      str(a.subtype[i]), str(a.chan[i]), str(a.num[i]), text]
        out.append("\t".join(fields))
    return out


def test_mit_file_equals_the_program_line_for_line():
    with open("example.tst", "wb") as f:
        f.write(MITFILE)
    a = physiotrends.annotations("example", "tst")
    assert a.sample.tolist() == [10, 20, 70020, 70025, 70026, 70030]
    assert a.sample.dtype == numpy.int64 and a.seconds.dtype == numpy.float64
    assert (a.code.dtype, a.subtype.dtype, a.chan.dtype, a.num.dtype) == (
        numpy.uint8, numpy.int8, numpy.uint8, numpy.int8)
    assert a.seconds.tolist() == [s / 250 for s in a.sample.tolist()]
    assert numpy.isnan(a.duration).all()
    assert a.code.tolist() == [1, 5, 1, 28, 1, 1]
    assert list(a.symbol) == ["N", "V", "N", "+", "N", "N"]
    assert list(a.aux) == [None, "PVC", None, "(AFIB", "", "x" * 255]
    assert a.num.tolist() == [0, 0, 5, 5, 5, 5]
    assert a.chan.tolist() == [0, 0, 0, 2, 2, 2]
    assert a.subtype.tolist() == [0, 0, 0, -3, 0, 0]
    status, expected, stderr = program("example", "tst")
    assert status == 0, stderr
    assert lines(a) == expected


def test_example_annotations_equal_the_program():
    a = physiotrends.annotations("example", "atr")
    status, expected, stderr = program("example", "atr")
    assert status == 0, stderr
    assert len(a) > 0
    assert lines(a) == expected


def test_pickle_and_record_attach():
    a = physiotrends.annotations("example", "atr")
    back = pickle.loads(pickle.dumps(a))
    assert back == a and back is not a
    assert back.sample.tolist() == a.sample.tolist() and list(back.aux) == list(a.aux)
    rec = physiotrends.record("example", annotator="atr", stop=1)
    assert rec.annotations == a
    assert physiotrends.record("example", stop=1).annotations is None


def test_cut_short_carries_the_annotations_before_the_damage():
    # The file stops inside an AUX: the three annotations before it are returned with CutShort.
    with open("example.cut", "wb") as f:
        f.write(MITFILE[:-2][: MITFILE.index(b"(AFIB") + 2])
    with pytest.raises(physiotrends.CutShort) as caught:
        physiotrends.annotations("example", "cut")
    kept = caught.value.annotations
    assert kept.sample.tolist() == [10, 20, 70020]
    assert list(kept.aux) == [None, "PVC", None]
    status, expected, stderr = program("example", "cut")
    assert status == 4
    assert str(caught.value) == stderr.decode().strip().removeprefix("leadexport: ")
    assert lines(kept) == expected
    again = pickle.loads(pickle.dumps(caught.value))
    assert again.annotations == kept


@pytest.mark.parametrize("annotator", ["nosuch", "edf"])
def test_missing_or_refused_annotator(annotator):
    # "edf" of a WFDB record: the file example.edf, an EDF file, is no annotation file.
    writeedf("example.edf", [b"+0\x14\x14\0"])
    with pytest.raises(physiotrends.RecordUnreadable) as caught:
        physiotrends.annotations("example", annotator)
    status, _, stderr = program("example", annotator)
    assert status == 2
    assert str(caught.value) == stderr.decode().strip().removeprefix("leadexport: ")


def field(text, width):
    return str(text).ljust(width)[:width].encode("latin-1")


def writeedf(path, lists):
    """An EDF+C file of one ECG signal (10 samples a record) and an annotation signal, one data
    record of a second per list of TAL bytes."""
    signals = [("ECG", "mV", "-1", "1", "-32768", "32767", 10),
               ("EDF Annotations", "", "-1", "1", "-32768", "32767", 60)]
    header = (field("0", 8) + field("X", 80) + field("Startdate 02-MAR-2031 X X X", 80)
              + field("02.03.31", 8) + field("22.59.58", 8) + field(256 * 3, 8)
              + field("EDF+C", 44) + field(len(lists), 8) + field("1", 8) + field(2, 4))
    columns = [(0, 16), (None, 80), (1, 8), (2, 8), (3, 8), (4, 8), (5, 8), (None, 80), (6, 8),
               (None, 32)]
    for index, width in columns:
        for signal in signals:
            header += field("" if index is None else signal[index], width)
    data = b""
    for tal in lists:
        data += numpy.zeros(10, "<i2").tobytes() + tal.ljust(120, b"\0")
    with open(path, "wb") as out:
        out.write(header + data)


def test_edf_annotations_equal_the_program():
    writeedf("h.edf", [
        b"+0\x14\x14\0+0.25\x1530\x14Sleep stage W\x14\0",
        b"+1\x14\x14\0+1.5\x14Lights off\x14Arousal\x14\0",
    ])
    a = physiotrends.annotations("h.edf", "edf")
    assert list(a.aux) == ["Sleep stage W", "Lights off", "Arousal"]
    assert a.seconds.tolist() == [0.25, 1.5, 1.5]
    assert a.duration[0] == 30 and math.isnan(a.duration[1]) and math.isnan(a.duration[2])
    assert a.sample.tolist() == [3, 15, 15]  # 10 Hz, rounded to the nearest, half up
    assert list(a.symbol) == [None, None, None]
    status, expected, stderr = program("h.edf", "edf")
    assert status == 0, stderr
    assert lines(a, edf=True, onsets=["0.25", "1.5", "1.5"], durations=["30", "", ""]) == expected


def test_to_dataframe():
    pandas = pytest.importorskip("pandas", reason="pandas is not installed (python3-pandas)")
    a = physiotrends.annotations("example", "atr")
    frame = a.to_dataframe()
    assert list(frame.columns) == ["sample", "seconds", "duration", "code", "symbol", "subtype",
                                   "chan", "num", "aux"]
    assert frame["sample"].tolist() == a.sample.tolist()
    assert frame["symbol"].tolist() == list(a.symbol)
    assert isinstance(frame, pandas.DataFrame)


def test_signature():
    import inspect
    assert list(inspect.signature(physiotrends.annotations).parameters) == ["record", "annotator"]
    assert "annotator" in inspect.signature(physiotrends.record).parameters


def test_time_going_backwards_warns_once_and_keeps_every_annotation():
    with open("example.back", "wb") as f:
        f.write(beat(10, 1) + skip(-5) + beat(0, 5) + skip(-2) + beat(0, 1) + word(0, 0))
    with pytest.warns(physiotrends.AnnotationWarning) as caught:
        a = physiotrends.annotations("example", "back")
    assert a.sample.tolist() == [10, 5, 3]
    status, expected, stderr = program("example", "back")
    assert status == 0
    assert len(caught) == 1
    assert str(caught[0].message) == stderr.decode().strip().removeprefix("leadexport: ")
    assert lines(a) == expected


def test_ctrl_c_stops_an_endless_annotator(interrupted):
    os.mkfifo("example.piped")
    # Beats one sample apart, for ever.
    feeder = [sys.executable, "-c",
              "out = open('example.piped', 'wb')\nwhile True: out.write(b'\\x01\\x04' * 65536)"]
    status, out, err = interrupted('physiotrends.annotations("example", "piped")',
                                   'len(physiotrends.annotations("example", "atr"))', feeder)
    assert status == 0, err
    assert out == "74\n", err
