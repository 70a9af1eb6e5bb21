"""WFDB records for the module's tests and benchmark, written from stored values: every sample
format, FLAC (through the flacwrite helper, found by the FLACWRITE variable), samples per frame,
skew and multi-segment records.

A signal is given by its stored (digital) values at its own rate; the writer lays the signals of a
record out in frames in one signal file, encodes them and writes the header with checksums.
"""

import dataclasses
import os
import struct
import subprocess

import numpy

# The stored value that marks an invalid sample, by format (format 8 has none).
INVALID = {
    16: -32768,
    24: -8388608,
    32: -2147483648,
    61: -32768,
    80: -128,
    160: -32768,
    212: -2048,
    310: -512,
    311: -512,
    508: -128,
    516: -32768,
    524: -8388608,
}

# The range of valid stored values each format holds.
RANGE = {
    8: (-2000, 2000),
    16: (-32767, 32767),
    24: (-8388607, 8388607),
    32: (-2147483647, 2147483647),
    61: (-32767, 32767),
    80: (-127, 127),
    160: (-32767, 32767),
    212: (-2047, 2047),
    310: (-511, 511),
    311: (-511, 511),
    508: (-127, 127),
    516: (-32767, 32767),
    524: (-8388607, 8388607),
}


@dataclasses.dataclass
class Signal:
    values: numpy.ndarray  # stored values at the signal's own rate, invalid markers included
    format: int = 16
    gain: float = 200
    baseline: int = 0
    units: str = "mV"
    description: str = "ECG"
    perframe: int = 1
    skew: int = 0  # in frames; only with one sample per frame


def wave(count, fmt, seed=0, invalid=()):
    """A deterministic signal across most of the format's range, with invalid markers at the
    given positions. Format 8 stores steps, so its wave moves slowly."""
    rng = numpy.random.default_rng(seed)
    low, high = RANGE[fmt]
    n = numpy.arange(count)
    if fmt == 8:
        values = numpy.cumsum(rng.integers(-60, 61, count))
        values = numpy.clip(values, low, high)
    else:
        span = (high - low) / 2
        values = span * 0.6 * numpy.sin(n / 37.0) + rng.normal(0, span * 0.1, count)
        values = numpy.clip(numpy.round(values), low, high)
    values = values.astype(numpy.int64)
    for at in invalid:
        values[at] = INVALID[fmt]
    return values


def checksum(values):
    return int((int(numpy.sum(values, dtype=numpy.int64)) + 32768) % 65536 - 32768)


def encode(stored, fmt, initial):
    """The bytes of a signal file of one format holding the stored values in file order. initial:
    format 8's initial value for each value (the signal's own, as each steps from its previous)."""
    v = numpy.asarray(stored, dtype=numpy.int64)
    if fmt == 8:
        return bytes(((v - initial) & 0xFF).astype(numpy.uint8))
    if fmt in (16, 61, 160):
        if fmt == 160:
            v = v + 32768
        return (v & 0xFFFF).astype(">u2" if fmt == 61 else "<u2").tobytes()
    if fmt == 24:
        u = v & 0xFFFFFF
        return numpy.stack([u & 0xFF, u >> 8 & 0xFF, u >> 16], axis=1).astype(numpy.uint8).tobytes()
    if fmt == 32:
        return (v & 0xFFFFFFFF).astype("<u4").tobytes()
    if fmt == 80:
        return ((v + 128) & 0xFF).astype(numpy.uint8).tobytes()
    if fmt == 212:
        u = v & 0xFFF
        if len(u) % 2:
            u = numpy.append(u, 0)
        a, b = u[0::2], u[1::2]
        data = numpy.stack([a & 0xFF, (a >> 8) | (b >> 8) << 4, b & 0xFF], axis=1)
        data = data.astype(numpy.uint8).tobytes()
        return data[:-1] if len(v) % 2 else data
    if fmt in (310, 311):
        assert len(v) % 3 == 0, "the 10-bit fixtures hold whole blocks"
        u = v & 0x3FF
        a, b, c = u[0::3], u[1::3], u[2::3]
        if fmt == 311:
            words = a | b << 10 | c << 20
            return words.astype("<u4").tobytes()
        first = a << 1 | (c & 0x1F) << 11
        second = b << 1 | (c >> 5) << 11
        return numpy.stack([first, second], axis=1).astype("<u2").tobytes()
    raise ValueError(f"no encoder for format {fmt}")


def flacbytes(columns, fmt, blocksize):
    """A FLAC stream of the columns (one per signal), through the flacwrite helper."""
    bits = {508: 8, 516: 16, 524: 24}[fmt]
    interleaved = numpy.stack(columns, axis=1).astype("<i4").tobytes()
    done = subprocess.run(
        [os.environ["FLACWRITE"], str(bits), str(len(columns)), str(blocksize)],
        input=interleaved,
        capture_output=True,
        check=True,
    )
    return done.stdout


def framelength(signals):
    lengths = {len(s.values) // s.perframe for s in signals}
    assert len(lengths) == 1 and all(len(s.values) % s.perframe == 0 for s in signals)
    return lengths.pop()


def signalfile(signals, frames, flacblock):
    """The bytes of one file holding the signals frame by frame, each delayed by its skew."""
    fmt = signals[0].format
    if fmt in (508, 516, 524):
        assert all(s.perframe == 1 and s.skew == 0 for s in signals)
        return flacbytes([s.values for s in signals], fmt, flacblock)
    assert all(s.skew == 0 or s.perframe == 1 for s in signals)
    extra = max(s.skew for s in signals)
    total = frames + extra
    columns = []
    for s in signals:
        values = numpy.asarray(s.values, dtype=numpy.int64).reshape(-1, s.perframe)
        # Frame f holds the signal's frame f - skew; the frames before its first repeat it.
        before = numpy.repeat(values[:1], s.skew, axis=0)
        after = numpy.repeat(values[-1:], extra - s.skew, axis=0)
        columns.append(numpy.concatenate([before, values, after]))
    stored = numpy.concatenate(columns, axis=1).reshape(-1)
    previous = 0
    if fmt == 8:
        # Each stored byte is the step from the same signal's previous value (0 before the first,
        # the initial value the header states).
        assert all(s.skew == 0 and s.perframe == 1 for s in signals)
        width = sum(s.perframe for s in signals)
        previous = numpy.zeros_like(stored)
        previous[width:] = stored[:-width]
    return encode(stored, fmt, previous)


def signalline(filename, s):
    fmt = f"{s.format}"
    if s.perframe > 1:
        fmt += f"x{s.perframe}"
    if s.skew:
        fmt += f":{s.skew}"
    first = 0 if s.format == 8 else int(s.values[0])
    if s.skew:
        # Which stored values a skewed signal's checksum covers is the reader's to define: the
        # line stops before the checksum (and so states no description).
        return f"{filename} {fmt} {s.gain:g}({s.baseline})/{s.units} 16 0 {first}"
    return (
        f"{filename} {fmt} {s.gain:g}({s.baseline})/{s.units} 16 0 {first} "
        f"{checksum(s.values)} 0 {s.description}"
    )


def write(folder, name, frequency, signals, flacblock=64):
    """A single-segment record: name.hea and name.dat (name.flac) in folder, all signals in the one
    file. FLAC blocks are small by default, so that a small record holds several."""
    frames = framelength(signals)
    ext = "flac" if signals[0].format in (508, 516, 524) else "dat"
    with open(os.path.join(folder, f"{name}.{ext}"), "wb") as data:
        data.write(signalfile(signals, frames, flacblock))
    lines = [f"{name} {len(signals)} {frequency:g} {frames}"]
    lines += [signalline(f"{name}.{ext}", s) for s in signals]
    with open(os.path.join(folder, f"{name}.hea"), "w") as header:
        header.write("\n".join(lines) + "\n")


def writemultisegment(folder, name, frequency, segments):
    """A multi-segment record of segments given as lists of Signals, or as a frame count for a
    null segment; every segment has the same signals, described by the first."""
    first = next(s for s in segments if not isinstance(s, int))
    lengths = []
    for i, segment in enumerate(segments):
        if isinstance(segment, int):
            lengths.append(("~", segment))
            continue
        write(folder, f"{name}_{i}", frequency, segment)
        lengths.append((f"{name}_{i}", framelength(segment)))
    total = sum(length for _, length in lengths)
    with open(os.path.join(folder, f"{name}.hea"), "w") as header:
        header.write(f"{name}/{len(segments)} {len(first)} {frequency:g} {total}\n")
        for segmentname, length in lengths:
            header.write(f"{segmentname} {length}\n")
