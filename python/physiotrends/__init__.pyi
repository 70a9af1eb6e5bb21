"""WFDB and EDF records and their interval powers, read and computed by the same code as the
physiotrends programs (leadscan, leadexport, trendstrip), with the same results to the bit."""

import datetime
import os
from typing import Any, Iterator, Literal, Optional, Sequence, Tuple, Union, overload

import numpy
import numpy.typing

__version__: str
INVALID: int
"""The digital value of an invalid sample (the smallest int32)."""

RecordName = Union[str, os.PathLike[str]]
Checksum = Literal["error", "warn", "ignore"]
Floats = numpy.typing.NDArray[numpy.float32]
Ints = numpy.typing.NDArray[numpy.int32]

class Error(Exception):
    """Any failure of this module."""

class RecordUnreadable(Error):
    """The record, a header it needs or the signal asked for cannot be read."""

class SignalFileMissing(Error):
    """A signal file the signal needs cannot be opened."""

class CutShort(Error):
    """The signal's data ends before its stated length, or cannot be read."""

    annotations: Annotations
    """From annotations(): those read before the damage."""

class ChecksumMismatch(Error):
    """Every stated sample was read and their sum is not the header's checksum."""

class BadArguments(Error, ValueError):
    """Arguments out of range: no such samples, counts too small or large."""

class ChecksumWarning(UserWarning):
    """The samples were read whole and their sum is not the header's checksum (checksum='warn')."""

class Signal:
    """One signal of a record; samples where record() read them, None from scan()."""

    number: int
    description: str
    units: str
    gain: float
    baseline: int
    format: int
    samplesperframe: int
    length: Optional[int]
    """The number of samples read() returns, skew included; None when unknown."""
    kind: Optional[str]
    """'ECG', 'bloodpressure' or None."""
    frequency: float
    """The signal's own rate in Hz."""
    samples: Optional[Union[Floats, Ints]]
    first: int
    """The number of the first sample in samples."""

class Record:
    """A record's header and, from record(), its signals' samples."""

    name: str
    start: str
    """The start as leadscan prints it: '    0:00', '[HH:MM:SS]' or '[HH:MM:SS DD/MM/YYYY]'."""
    frequency: float
    start_time: Union[datetime.datetime, datetime.time, None]
    comments: list[str]
    signals: list[Signal]
    annotations: Optional[Annotations]
    """From record(annotator=...), else None."""
    def to_array(self) -> Union[Floats, Ints]:
        """Frames x signals, where all signals share one rate (else BadArguments)."""
    def to_dataframe(self) -> Any:
        """A pandas DataFrame, one column per signal, indexed by time."""

class AnnotationWarning(UserWarning):
    """An annotation's time goes backwards or below 0; the annotations are returned as read."""

class Annotations:
    """A record's annotations of one annotator, one entry per annotation in each column."""

    sample: numpy.typing.NDArray[numpy.int64]
    """At the record's frequency."""
    seconds: numpy.typing.NDArray[numpy.float64]
    duration: numpy.typing.NDArray[numpy.float64]
    """Seconds (EDF+), nan where none."""
    code: numpy.typing.NDArray[numpy.uint8]
    subtype: numpy.typing.NDArray[numpy.int8]
    chan: numpy.typing.NDArray[numpy.uint8]
    num: numpy.typing.NDArray[numpy.int8]
    symbol: Sequence[Optional[str]]
    """The mnemonic, '[N]' where the code has none; None for EDF+ annotations."""
    aux: Sequence[Optional[str]]
    """The AUX text (EDF+: the annotation's text), None where there is none."""
    header: list[str]
    """The annotator's header lines."""
    def __len__(self) -> int: ...
    def to_dataframe(self) -> Any:
        """A pandas DataFrame, one row per annotation."""

def annotations(record: RecordName, annotator: str) -> Annotations:
    """The record's annotations of the annotator ('edf': an EDF+ record's own)."""

class Description:
    description: str
    units: str
    frequency: float
    samples: int
    gain: float
    baseline: int
    format: int
    runs: numpy.typing.NDArray[numpy.int64]

class Chunks(Iterator[Union[Floats, Ints]]):
    def __iter__(self) -> Chunks: ...
    def __next__(self) -> Union[Floats, Ints]: ...

def scan(record: RecordName, *, leads: bool = True) -> Record:
    """The record's header, with each signal's kind as leadscan (--leads) classes it."""

@overload
def record(
    name: RecordName,
    *,
    signals: Optional[Sequence[Union[int, str]]] = None,
    start: float = 0,
    stop: Optional[float] = None,
    leads: bool = True,
    digital: Literal[False] = False,
    checksum: Checksum = "error",
    annotator: Optional[str] = None,
) -> Record:
    """The record with its signals' float32 samples, exactly what read() gives."""

@overload
def record(
    name: RecordName,
    *,
    signals: Optional[Sequence[Union[int, str]]] = None,
    start: float = 0,
    stop: Optional[float] = None,
    leads: bool = True,
    digital: Literal[True],
    checksum: Checksum = "error",
    annotator: Optional[str] = None,
) -> Record:
    """The record with its signals' stored int32 values."""

@overload
def read(
    record: RecordName,
    signal: int,
    *,
    start: int = 0,
    count: Optional[int] = None,
    digital: Literal[False] = False,
    checksum: Checksum = "error",
) -> Floats:
    """Physical values, float32, nan where invalid."""

@overload
def read(
    record: RecordName,
    signal: int,
    *,
    start: int = 0,
    count: Optional[int] = None,
    digital: Literal[True],
    checksum: Checksum = "error",
) -> Ints:
    """Stored values, int32, INVALID where invalid."""

def chunks(
    record: RecordName,
    signal: int,
    *,
    size: int = 65536,
    start: int = 0,
    count: Optional[int] = None,
    digital: bool = False,
    checksum: Checksum = "error",
) -> Chunks:
    """What read() returns, in arrays of size samples decoded as they are asked for."""

def describe(record: RecordName, signal: int) -> Description:
    """What leadexport --describe prints of a signal."""

def interval_powers(
    samples: numpy.typing.ArrayLike, samplingfreq: float, seconds: int
) -> numpy.typing.NDArray[numpy.float32]:
    """trendstrip's interval powers; a frequency's fraction is dropped (250.9 Hz is 250)."""

def powers(
    record: RecordName, signal: int, seconds: int
) -> Tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float32]]:
    """The database workflow's (times, powers) of one signal."""
