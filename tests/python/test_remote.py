"""The module on records served by a real nginx, started here on 127.0.0.1 with its own
configuration and a free port (stopped by its process id however the tests end): scan, read,
chunks, describe, powers, record and annotations through a URL in WFDB and through URL record
names give what the same calls give on the files themselves, and a missing file raises the
module's failure naming its URL. Skipped, with the reason, where nginx cannot start."""

import os
import struct
import sys

import numpy
import pytest

import physiotrends

# The nginx starter the tests share, in tests/support.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import nginx  # noqa: E402

FREQUENCY = 250


def writerecord(folder, name, columns, gains=(200, 20)):
    """A format-16 record (header with checksums, interleaved samples) of the given columns."""
    frames = len(columns[0])
    with open(os.path.join(folder, name + ".dat"), "wb") as data:
        for frame in zip(*columns):
            data.write(struct.pack(f"<{len(frame)}h", *frame))
    lines = [f"{name} {len(columns)} {FREQUENCY} {frames}"]
    for column, gain, description in zip(columns, gains, ("ECG II", "ABP")):
        checksum = (sum(column) + 32768) % 65536 - 32768
        units = "mV" if description.startswith("ECG") else "mmHg"
        lines.append(f"{name}.dat 16 {gain}(3)/{units} 16 0 {column[0]} {checksum} 0 {description}")
    with open(os.path.join(folder, name + ".hea"), "w") as header:
        header.write("\n".join(lines) + "\n")


def wave(count, seed, invalid=()):
    values = [(n * (37 + seed) + seed * 1000) % 3001 - 1500 + (n // 7) % 50 for n in range(count)]
    for n in invalid:
        values[n] = -32768
    return values


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """The database's folder and its URL on a running nginx."""
    scratch = str(tmp_path_factory.mktemp("nginx"))
    db = os.path.join(scratch, "db")
    os.makedirs(os.path.join(db, "sub"))
    writerecord(db, "plain", [wave(9000, 1, (17, 4000)), wave(9000, 2)])
    # Beat labels (N at 100, 300; V at 700 with the text "x") for the record-level calls.
    with open(os.path.join(db, "plain.atr"), "wb") as labels:
        labels.write(struct.pack("<4H", 1 << 10 | 100, 1 << 10 | 200, 5 << 10 | 400, 63 << 10 | 1)
                     + b"x\0" + struct.pack("<H", 0))
    writerecord(os.path.join(db, "sub"), "deep", [wave(3000, 3), wave(3000, 4)])
    # Two segments around a null one, with a layout header.
    writerecord(db, "multi_1", [wave(3000, 5), wave(3000, 6)])
    writerecord(db, "multi_3", [wave(4000, 7, (100,)), wave(4000, 8)])
    with open(os.path.join(db, "multi_layout.hea"), "w") as header:
        header.write(f"multi_layout 2 {FREQUENCY} 0\n~ 0 200(3)/mV 16 0 0 0 0 ECG II\n"
                     "~ 0 20(3)/mmHg 16 0 0 0 0 ABP\n")
    with open(os.path.join(db, "multi.hea"), "w") as header:
        header.write(f"multi/4 2 {FREQUENCY} 8000\nmulti_layout 0\nmulti_1 3000\n~ 1000\n"
                     "multi_3 4000\n")
    writerecord(db, "nosignal", [wave(100, 9), wave(100, 10)])
    os.remove(os.path.join(db, "nosignal.dat"))
    try:
        started = nginx.Nginx(db)
    except nginx.Unavailable as why:
        pytest.skip(str(why))
    with started:
        yield db, f"{started.url}/db"


@pytest.fixture(autouse=True)
def nowhere(tmp_path, monkeypatch):
    """In an empty folder, with no path, proxy or CA bundle of the caller's."""
    monkeypatch.chdir(tmp_path)
    for name in ("WFDB", "CURL_CA_BUNDLE", "http_proxy", "HTTP_PROXY", "https_proxy",
                 "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("PHYSIOTRENDS_STALL_TIMEOUT", "10")


def calls(record):
    """What every reading call of the module gives on a record, as plain values to compare."""
    scanned = physiotrends.scan(record)
    result = {
        "frequency": scanned.frequency,
        "start": scanned.start,
        "signals": [(s.description, s.units, s.gain, s.baseline, s.format, s.length, s.kind)
                    for s in scanned.signals],
    }
    for signal in range(len(scanned.signals)):
        described = physiotrends.describe(record, signal)
        result[signal] = {
            "read": physiotrends.read(record, signal).tobytes(),
            "digital": physiotrends.read(record, signal, digital=True).tobytes(),
            "part": physiotrends.read(record, signal, start=2990,
                                      count=min(1200, described.samples - 2990)).tobytes(),
            "chunks": b"".join(c.tobytes() for c in physiotrends.chunks(record, signal, size=777)),
            "describe": (described.description, described.units, described.frequency,
                         described.samples, described.runs.tolist()),
            "powers": [a.tobytes() for a in physiotrends.powers(record, signal, 2)],
        }
    # The record-level call, whole and in part, with the annotations it attaches where there are.
    annotator = "atr" if record.endswith("plain") else None
    whole = physiotrends.record(record, annotator=annotator)
    part = physiotrends.record(record, start=3, stop=11.5, digital=True)
    assert all(len(s.samples) > 0 for s in whole.signals + part.signals)
    result["record"] = (whole, part, [(s.first, s.samples.tobytes()) for s in whole.signals + part.signals])
    if annotator:
        labels = whole.annotations
        assert list(labels.sample) == [100, 300, 700] and list(labels.aux) == [None, None, "x"]
        result["annotations"] = physiotrends.annotations(record, annotator)
    return result


@pytest.mark.parametrize("name", ["plain", "sub/deep", "multi"])
def test_remote_reads_give_the_local_reads(server, monkeypatch, name):
    db, url = server
    monkeypatch.setenv("WFDB", db)
    local = calls(name)
    assert len(local[0]["read"]) > 0 and local[0]["read"] == local[0]["chunks"]
    # The URL in the path (after a folder that holds nothing), and the URL as the record name.
    monkeypatch.setenv("WFDB", f"{os.getcwd()} {url}")
    assert calls(name) == local
    monkeypatch.delenv("WFDB")
    assert calls(f"{url}/{name}") == local


@pytest.mark.parametrize("record, signal, failure, missing", [
    ("absent", None, physiotrends.RecordUnreadable, "absent.hea"),
    ("nosignal", 0, physiotrends.SignalFileMissing, "nosignal.dat"),
])
def test_a_404_raises_the_failure_naming_the_url(server, record, signal, failure, missing):
    _, url = server
    with pytest.raises(failure) as raised:
        if signal is None:
            physiotrends.scan(f"{url}/{record}")
        else:
            physiotrends.read(f"{url}/{record}", signal)
    assert f"{url}/{missing}: 404 Not Found" in str(raised.value)
