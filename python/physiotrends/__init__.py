"""WFDB and EDF records and their interval powers, read and computed by the same code as the
physiotrends programs (leadscan, leadexport, trendstrip), with the same results to the bit.

    >>> import physiotrends
    >>> rec = physiotrends.record("examples/example")
    >>> rec.frequency, [s.description for s in rec.signals]
    (250.0, ['ECG', 'ABP'])
    >>> rec.to_array().shape                # frames x signals, float32
    (15000, 2)
    >>> physiotrends.read("examples/example", 0, start=250, count=3)   # one signal's samples

Records are named as the programs name them and found in the current directory or along the
WFDB environment variable's folders. Text from headers (descriptions, units, comments) is str:
UTF-8, or Latin-1 where its bytes are not UTF-8. Every failure raises a subclass of Error
(RecordUnreadable, SignalFileMissing, CutShort, ChecksumMismatch, BadArguments) whose text is
the programs' one-line message. Ctrl-C stops any call with KeyboardInterrupt. Records, signals
and exceptions pickle, so multiprocessing.Pool.map(physiotrends.record, names) works.
"""

import collections.abc
import dataclasses
import datetime
import math
import operator
import os
import warnings
from typing import Optional, Union

import numpy

from . import _core
from ._core import (
    INVALID,
    BadArguments,
    ChecksumMismatch,
    ChecksumWarning,
    CutShort,
    Error,
    RecordUnreadable,
    SignalFileMissing,
)

__version__ = _core.__version__
__all__ = [
    "record", "scan", "read", "chunks", "describe", "interval_powers", "powers",
    "Record", "Signal", "INVALID", "annotations", "Annotations",
]


@dataclasses.dataclass(eq=False)
class Signal:
    """One signal of a record: its header's description; length, the number of samples read()
    returns; frequency, its own rate in Hz; kind, 'ECG', 'bloodpressure' or None; and where
    record() read them, its samples from sample number first on (samples None from scan())."""

    number: int
    description: str
    units: str
    gain: float
    baseline: int
    format: int
    samplesperframe: int
    length: Optional[int]
    kind: Optional[str]
    frequency: float
    samples: Optional[numpy.ndarray] = None
    first: int = 0

    def __eq__(self, other):
        if not isinstance(other, Signal):
            return NotImplemented
        if _header(self) != _header(other) or (self.samples is None) != (other.samples is None):
            return False
        return self.samples is None or (
            self.samples.dtype == other.samples.dtype
            and numpy.array_equal(self.samples, other.samples, equal_nan=self.samples.dtype.kind == "f")
        )

    def __repr__(self):
        return f"<physiotrends.Signal {self.number} {self.description!r}>"


@dataclasses.dataclass(eq=False)
class Record:
    """A record: name, frequency (frames per second), start (as leadscan prints it), start_time
    (datetime.datetime, datetime.time or None, fractions of a second kept), comments (the
    header's comment lines, without '#') and signals."""

    name: str
    start: str
    frequency: float
    start_time: Union[datetime.datetime, datetime.time, None]
    comments: list
    signals: list
    annotations: Optional["Annotations"] = None

    def __eq__(self, other):
        if not isinstance(other, Record):
            return NotImplemented
        return _header(self) == _header(other)

    def __repr__(self):
        return f"<physiotrends.Record {self.name!r}, {len(self.signals)} signals>"

    def to_array(self) -> numpy.ndarray:
        """The samples as frames x signals (float32, or int32 when read digital), where all
        signals share one rate; a shorter signal (skew) is filled with nan (INVALID)."""
        if any(s.samples is None for s in self.signals):
            raise BadArguments("to_array: the record has no samples (made by scan, not record)")
        rates = sorted({s.frequency for s in self.signals})
        if len(rates) > 1:
            shown = ", ".join(f"{s.description!r} {s.frequency:g} Hz" for s in self.signals)
            raise BadArguments(f"to_array: the signals' rates differ ({shown}): select signals of one rate")
        dtype = self.signals[0].samples.dtype if self.signals else numpy.float32
        frames = max((len(s.samples) for s in self.signals), default=0)
        array = numpy.empty((frames, len(self.signals)), dtype=dtype)
        for column, s in enumerate(self.signals):
            array[: len(s.samples), column] = s.samples
            array[len(s.samples) :, column] = numpy.nan if dtype.kind == "f" else INVALID
        return array

    def to_dataframe(self):
        """The samples as a pandas DataFrame, one column per signal named by its description,
        indexed by time: a DatetimeIndex where the header gives a date, else a TimedeltaIndex
        from the record's start. Needs pandas (Debian: python3-pandas)."""
        pandas = _pandas()
        array = self.to_array()
        rate = self.signals[0].frequency if self.signals else self.frequency
        first = self.signals[0].first if self.signals else 0
        nanoseconds = numpy.round((numpy.arange(len(array)) + first) * (1e9 / rate)).astype("int64")
        index = pandas.to_timedelta(nanoseconds, unit="ns")
        if isinstance(self.start_time, datetime.datetime):
            index = pandas.Timestamp(self.start_time) + index
        return pandas.DataFrame(array, index=index, columns=[s.description for s in self.signals])


class _Symbols(collections.abc.Sequence):
    """The mnemonic of each annotation, looked up from its code in the file's table."""

    def __init__(self, code, table):
        self._code, self._table = code, table

    def __len__(self):
        return len(self._code)

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        code = self._code[index]
        return None if self._table is None else self._table[code]

    def __eq__(self, other):
        return isinstance(other, collections.abc.Sequence) and list(self) == list(other)

    def __repr__(self):
        return repr(list(self))


class _Texts(collections.abc.Sequence):
    """Each annotation's AUX text (None where it has none), kept only for those that have one."""

    def __init__(self, length, index, texts):
        self._length, self._index, self._texts = length, index, texts

    def __len__(self):
        return self._length

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        index = operator.index(index)
        if index < 0:
            index += self._length
        if not 0 <= index < self._length:
            raise IndexError("annotation index out of range")
        at = int(numpy.searchsorted(self._index, index))
        if at < len(self._index) and self._index[at] == index:
            return self._texts[at]
        return None

    def __eq__(self, other):
        return isinstance(other, collections.abc.Sequence) and list(self) == list(other)

    def __repr__(self):
        return repr(list(self))


class Annotations:
    """A record's annotations of one annotator, one entry per annotation: sample (int64, at the
    record's frequency), seconds (float64), duration (float64 seconds, nan where none), code
    (uint8), subtype (int8), chan (uint8), num (int8), symbol (the mnemonic, '[N]' where the
    code has none) and aux (str, None where there is none); header, the annotator's header
    lines. An EDF+ record's own annotations (annotator 'edf') have no code: code, subtype, chan
    and num are 0, symbol is None and aux holds each annotation's text."""

    _COLUMNS = ("sample", "seconds", "duration", "code", "subtype", "chan", "num")

    def __init__(self, sample, seconds, duration, code, subtype, chan, num, auxindex, aux,
                 symbols, header):
        self.sample, self.seconds, self.duration = sample, seconds, duration
        self.code, self.subtype, self.chan, self.num = code, subtype, chan, num
        self.symbol = _Symbols(code, symbols)
        self.aux = _Texts(len(sample), auxindex, aux)
        self.header = header

    def __len__(self):
        return len(self.sample)

    def __eq__(self, other):
        if not isinstance(other, Annotations):
            return NotImplemented
        return (
            all(numpy.array_equal(getattr(self, c), getattr(other, c), equal_nan=c == "duration")
                for c in self._COLUMNS)
            and self.symbol == other.symbol and self.aux == other.aux and self.header == other.header
        )

    def __repr__(self):
        return f"<physiotrends.Annotations {len(self)} annotations>"

    def to_dataframe(self):
        """The annotations as a pandas DataFrame, one row each, with the columns sample, seconds,
        duration, code, symbol, subtype, chan, num and aux. Needs pandas."""
        pandas = _pandas()
        columns = {c: getattr(self, c) for c in self._COLUMNS[:4]}
        columns["symbol"] = list(self.symbol)
        columns.update((c, getattr(self, c)) for c in self._COLUMNS[4:])
        columns["aux"] = list(self.aux)
        return pandas.DataFrame(columns)


def annotations(record, annotator):
    """The record's annotations of the annotator (the file RECORD.ANNOTATOR beside the record
    or along WFDB; 'edf': an EDF+ record's own). Raises RecordUnreadable where there is no such
    annotator or nothing can be read, and CutShort, with what was read before the damage as its
    annotations attribute, where the file is cut short or damaged."""
    values = _core.annotations(record, str(annotator))
    *columns, warning, failure, message = values
    read = Annotations(*columns)
    if warning is not None:
        warnings.warn(warning, AnnotationWarning, stacklevel=2)
    if failure:
        error = CutShort(message)
        error.annotations = read
        raise error
    return read


class AnnotationWarning(UserWarning):
    """An annotation's time goes backwards or below 0; the annotations are returned as read."""


def _pandas():
    """pandas, which only to_dataframe needs; its absence said in one line."""
    try:
        import pandas
    except ImportError:
        raise ImportError(
            "physiotrends: to_dataframe needs pandas, which this Python does not find "
            "(apt-get install python3-pandas, or pip install pandas)"
        ) from None
    return pandas


def _header(item):
    """What two records or signals must share to be equal, their samples apart."""
    return tuple(getattr(item, f.name) for f in dataclasses.fields(item) if f.name != "samples")


def _starttime(time, date):
    if time is None and date is None:
        return None
    hours, minutes, seconds, microseconds = time or (0, 0, 0, 0)
    clock = datetime.time(hours, minutes, seconds, microseconds)
    if date is None:
        return clock
    day, month, year = date
    try:
        return datetime.datetime.combine(datetime.date(year, month, day), clock)
    except ValueError:  # a year 0 or beyond 9999 that datetime cannot hold
        return clock


def _record(values, leads):
    name, start, frequency, time, date, comments, signals = values
    return Record(name, start, frequency, _starttime(time, date), comments,
                  [Signal(*signal) for signal in signals])


def scan(record, *, leads=True):
    """The record's header: name, start, frequency, comments and its signals with their kinds
    ('ECG', 'bloodpressure' or None, as leadscan classes them; with leads, lead names such as
    MLII or V5 are ECGs too, as leadscan --leads). Reads no samples. Raises RecordUnreadable."""
    return _record(_core.scan(record, bool(leads)), leads)


def _sample(seconds, frequency, what):
    try:
        value = float(seconds)
    except (TypeError, ValueError):
        raise BadArguments(f"{what}: must be a number of seconds, got {seconds!r}") from None
    if not value >= 0 or math.isinf(value):
        raise BadArguments(f"{what}: must be a number of seconds from 0, got {seconds!r}")
    return math.floor(value * frequency + 0.5)


_ANNOTATIONS = ("EDF Annotations", "BDF Annotations")


def record(name, *, signals=None, start=0, stop=None, leads=True, digital=False, checksum="error",
           annotator=None):
    """The record with its signals' samples, each at its own rate, exactly what read() gives.
    signals: numbers or descriptions (None: all but EDF+ annotations). start, stop: seconds from the record's start,
    each signal from its sample nearest to start (round(seconds * its frequency), half up) to
    the one nearest to stop, excluded; stop None is the end. annotator: whose annotations to
    attach as the record's annotations (all of them, as annotations() returns them)."""
    scanned = scan(name, leads=leads)
    # An EDF+ annotation signal holds text, not samples: it is left out unless asked for.
    chosen = [s for s in scanned.signals if s.description not in _ANNOTATIONS]
    if signals is not None:
        if isinstance(signals, (str, int)):
            signals = [signals]
        chosen = []
        for wanted in signals:
            if isinstance(wanted, str):
                found = [s for s in scanned.signals if s.description == wanted]
            else:
                found = [s for s in scanned.signals if s.number == wanted]
            if not found:
                raise BadArguments(f"record {scanned.name}: signals: no signal {wanted!r}")
            chosen.append(found[0])
    _sample(start, 1, "start")
    if stop is not None and (_sample(stop, 1, "stop") is None or float(stop) < float(start)):
        raise BadArguments(f"stop: {stop!r} is before start {start!r}")
    for s in chosen:
        begin = _sample(start, s.frequency, "start")
        count = None if stop is None else _sample(stop, s.frequency, "stop") - begin
        if s.length is not None:
            begin = min(begin, s.length)
            count = None if count is None else min(count, s.length - begin)
        s.samples = _core.read(name, s.number, begin, count, bool(digital), checksum)
        s.first = begin
    scanned.signals = chosen
    if annotator is not None:
        scanned.annotations = annotations(name, annotator)
    return scanned


def read(record, signal, *, start=0, count=None, digital=False, checksum="error"):
    """Samples start to start + count - 1 (None: to the end) of one signal: float32 physical
    values (nan where invalid), or with digital=True the stored int32 values (INVALID).
    checksum: 'error' raises ChecksumMismatch, 'warn' warns with ChecksumWarning, 'ignore'."""
    return _core.read(record, signal, start, count, digital, checksum)


def chunks(record, signal, *, size=65536, start=0, count=None, digital=False, checksum="error"):
    """What read() would return, as arrays of size samples decoded as they are asked for (in
    constant memory). A failure found later raises from the iteration."""
    return _core.chunks(record, signal, size, start, count, digital, checksum)


def describe(record, signal):
    """The signal's description, units, frequency, samples, gain, baseline, format and runs of
    valid samples, decoding it whole, as leadexport --describe does."""
    return _core.describe(record, signal)


def interval_powers(samples, samplingfreq, seconds):
    """trendstrip's mean powers of half-overlapping intervals of seconds * samplingfreq samples
    after the one-second moving-average baseline is removed (float32). A frequency with a
    fraction counts by its whole hertz below (250.9 is 250), as powers() does; below 1 Hz it is
    refused with BadArguments, as is a seconds with a fraction."""
    return _core.interval_powers(samples, samplingfreq, seconds)


def powers(record, signal, seconds):
    """(times, powers) of one signal as the database workflow computes its rows: each run of
    valid samples on its own, at the signal's whole hertz; times in seconds at its true rate."""
    return _core.powers(record, signal, seconds)


for _error in (Error, RecordUnreadable, SignalFileMissing, CutShort, ChecksumMismatch,
               BadArguments, ChecksumWarning, AnnotationWarning):
    _error.__module__ = __name__
del _error
