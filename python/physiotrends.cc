// The Python module physiotrends: the project's reader and power computation as functions over
// numpy arrays. A binding only: records are read by wfdb/ and the exporter's range reading, powers
// come from trendstrip's streaming computation, so a notebook gets the programs' floats exactly.
// Decoding and computing run with the GIL released; Python objects are touched only outside.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "channels.h"
#include "cli/cli.h"
#include "export.h"
#include "movingaveragecentered.h"
#include "powerstream.h"
#include "trendstrip.h"
#include "wfdb/record.h"
#include "wfdb/signalreader.h"

namespace py = pybind11;

namespace {

// What went wrong, found with the GIL released and raised once it is held again. interrupted:
// a signal's Python handler raised (KeyboardInterrupt), and that exception is already set.
enum class Kind { none, unreadable, missingfile, cutshort, checksum, badarguments, interrupted };

struct Failure {
  Kind kind = Kind::none;
  std::string message;
  explicit operator bool() const { return kind != Kind::none; }
};

// The exception classes, made when the module is imported.
struct Exceptions {
  py::object error, unreadable, missingfile, cutshort, checksum, badarguments, checksumwarning;
};
Exceptions& exceptions() {
  static Exceptions* made = new Exceptions();  // lives as long as the interpreter
  return *made;
}

[[noreturn]] void raise(const Failure& failure) {
  const Exceptions& e = exceptions();
  const py::object* type = &e.error;
  switch (failure.kind) {
    case Kind::unreadable:
      type = &e.unreadable;
      break;
    case Kind::missingfile:
      type = &e.missingfile;
      break;
    case Kind::cutshort:
      type = &e.cutshort;
      break;
    case Kind::checksum:
      type = &e.checksum;
      break;
    case Kind::badarguments:
      type = &e.badarguments;
      break;
    case Kind::interrupted:
      throw py::error_already_set();
    case Kind::none:
      break;
  }
  PyErr_SetString(type->ptr(), failure.message.c_str());
  throw py::error_already_set();
}

// Header text (descriptions, units, comments) as str: UTF-8, or Latin-1 where the bytes are not
// UTF-8, as older headers write a degree sign (0xb0).
py::str text(const std::string& bytes) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<py::ssize_t>(bytes.size()), nullptr);
  if (!decoded) {
    PyErr_Clear();
    decoded = PyUnicode_DecodeLatin1(bytes.data(), static_cast<py::ssize_t>(bytes.size()), nullptr);
  }
  if (!decoded) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

// What a checksum that does not match does: raise ChecksumMismatch, warn with ChecksumWarning
// and keep the samples, or keep them silently.
enum class ChecksumMode { error, warn, ignore };

ChecksumMode checksummode(const py::object& mode) {
  if (py::isinstance<py::str>(mode)) {
    const std::string name = py::str(mode);
    if (name == "error") return ChecksumMode::error;
    if (name == "warn") return ChecksumMode::warn;
    if (name == "ignore") return ChecksumMode::ignore;
  }
  raise({Kind::badarguments,
         "checksum: must be 'error', 'warn' or 'ignore', got " + std::string(py::repr(mode))});
}

// A failure after the samples were all read, as the checksum mode has it: a mismatch that is not
// an error is cleared (after its warning).
Failure bychecksummode(Failure failure, ChecksumMode mode) {
  if (failure.kind != Kind::checksum || mode == ChecksumMode::error) return failure;
  if (mode == ChecksumMode::warn &&
      PyErr_WarnEx(exceptions().checksumwarning.ptr(), failure.message.c_str(), 1) != 0) {
    throw py::error_already_set();
  }
  return {};
}

// A record as the programs name it: text, or a path object of text.
std::string recordname(const py::object& record) {
  const py::object name = py::module_::import("os").attr("fspath")(record);
  if (!py::isinstance<py::str>(name)) {
    raise({Kind::badarguments, "record: a name must be str or a path of str, got " +
                                   std::string(py::str(py::type::of(name).attr("__name__")))});
  }
  return py::str(name);
}

// An integer argument as a 64-bit count: a Python int of any size (or anything with __index__);
// one beyond 64 bits is out of range, said in the message rather than left to overflow.
long long integer(const py::handle& value, const char* name) {
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();  // not an integer: Python's TypeError
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) {
    raise({Kind::badarguments, std::string(name) + ": " + std::string(py::str(index)) + " is too " +
                                   (overflow > 0 ? "large" : "small") + " a number (" +
                                   (overflow > 0 ? "the largest is 9223372036854775807"
                                                 : "the smallest is -9223372036854775808") +
                                   ")"});
  }
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

std::optional<long long> optionalinteger(const py::handle& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return integer(value, name);
}

// Ctrl-C in a long call. Python's handler of SIGINT only notes the signal; the note is acted on
// (KeyboardInterrupt raised) when it is asked for with the GIL held, and only in the main thread.
// Work done with the GIL released asks here, in that thread, every so many samples, and stops
// once the handler has raised.
class Interruption {
 public:
  // Python's main thread, found when the module is imported.
  static unsigned long& mainthread() {
    static unsigned long ident = 0;
    return ident;
  }
  Interruption() : watched_(PyThread_get_thread_ident() == mainthread()) {}
  // After count more samples: whether the call must stop (the exception is then set).
  bool due(long long count) {
    if (!watched_ || raised_) return raised_;
    since_ += count;
    if (since_ < kevery) return false;
    since_ = 0;
    py::gil_scoped_acquire held;
    raised_ = PyErr_CheckSignals() != 0;
    return raised_;
  }
  bool raised() const { return raised_; }

 private:
  // About a millisecond of decoding.
  static constexpr long long kevery = 1 << 18;
  bool watched_;
  bool raised_ = false;
  long long since_ = 0;
};

// The samples a long loop handles between two questions to Interruption: far fewer than it asks
// after, so that each slice is checked.
constexpr size_t kslice = size_t{1} << 16;

// The exporter's message about a record: "record NAME: why".
Failure recordfailure(Kind kind, const std::string& record, const std::string& why) {
  return {kind, "record " + cli::printable(record, 200) + ": " + cli::printable(why)};
}

Kind kindof(leadexport::Outcome outcome) {
  switch (outcome) {
    case leadexport::Outcome::done:
      return Kind::none;
    case leadexport::Outcome::pastend:
      return Kind::badarguments;
    case leadexport::Outcome::missingfile:
      return Kind::missingfile;
    case leadexport::Outcome::cutshort:
      return Kind::cutshort;
    case leadexport::Outcome::checksum:
      return Kind::checksum;
    case leadexport::Outcome::unreadable:
    case leadexport::Outcome::writefailed:
      break;
  }
  return Kind::unreadable;
}

Failure checksignal(const std::string& record, long long signal) {
  if (signal >= 0 && signal <= INT_MAX) return {};
  return recordfailure(Kind::badarguments, record,
                       "signal: " + std::to_string(signal) + " is not a signal number");
}

Failure open(wfdb::SignalReader& reader, const std::string& record, int signal) {
  if (reader.open(record, signal, wfdb::databasepath(std::getenv("WFDB")))) return {};
  const bool missing = reader.failure() == wfdb::SignalFailure::missingfile;
  return recordfailure(missing ? Kind::missingfile : Kind::unreadable, record, reader.error());
}

// An open signal and a range of it, checked and started as leadexport does. Made and kept on the
// heap: the reading refers to the reader.
struct OpenRange {
  wfdb::SignalReader reader;
  std::unique_ptr<leadexport::RangeReading> reading;
};

// Checks the arguments and opens the range, raising on any failure; the GIL is released while
// the record is opened.
std::unique_ptr<OpenRange> openrange(const std::string& record, long long signal, long long start,
                                     std::optional<long long> count) {
  if (Failure f = checksignal(record, signal)) raise(f);
  if (start < 0 || (count && *count < 0)) {
    raise({Kind::badarguments, start < 0
                                   ? "start: must not be negative, got " + std::to_string(start)
                                   : "count: must not be negative, got " + std::to_string(*count)});
  }
  auto opened = std::make_unique<OpenRange>();
  Failure failure;
  Interruption interruption;
  {
    py::gil_scoped_release unlocked;
    failure = open(opened->reader, record, static_cast<int>(signal));
    if (!failure) {
      opened->reading = std::make_unique<leadexport::RangeReading>(
          opened->reader, leadexport::Range{start, count.value_or(-1)});
      std::string error;
      // A start far into a pipe is reached by reading every sample before it.
      long long checked = 0;
      const leadexport::Outcome outcome = opened->reading->start(error, [&](long long passed) {
        const long long more = passed - checked;
        checked = passed;
        return !interruption.due(more);
      });
      if (interruption.raised()) {
        failure = {Kind::interrupted, ""};
      } else if (outcome != leadexport::Outcome::done) {
        failure = recordfailure(kindof(outcome), record, error);
      }
    }
  }
  if (failure) raise(failure);
  return opened;
}

// The next samples of a range, as Value: float physical values or int digital ones.
template <class Value>
size_t nextsamples(leadexport::RangeReading& reading, Value* out, size_t most) {
  if constexpr (std::is_same_v<Value, int>) {
    return reading.next(out, nullptr, most);
  } else {
    return reading.next(nullptr, out, most);
  }
}

// Reads the range's samples into out (physical or digital, size at least 1), as many as fit,
// continuing into spill past that; then the reading's outcome.
template <class Value>
Failure readrange(leadexport::RangeReading& reading, const std::string& record, Value* out,
                  size_t size, std::vector<Value>& spill, size_t& got, Interruption& interruption) {
  got = 0;
  for (;;) {
    Value* at = got < size ? out + got : nullptr;
    size_t room = got < size ? std::min(size - got, kslice) : 0;
    if (!at) {
      spill.resize(spill.size() + 4096);
      at = spill.data() + spill.size() - 4096;
      room = 4096;
    }
    const size_t n = nextsamples(reading, at, room);
    if (got >= size) spill.resize(spill.size() - 4096 + n);
    got += n;
    if (n == 0) break;
    if (interruption.due(static_cast<long long>(n))) return {Kind::interrupted, ""};
  }
  std::string error;
  const leadexport::Outcome outcome = reading.finish(error);
  if (outcome != leadexport::Outcome::done) return recordfailure(kindof(outcome), record, error);
  return {};
}

template <class Value>
py::array_t<Value> readsignal(const std::string& record, long long signal, long long start,
                              std::optional<long long> count, ChecksumMode checksum) {
  const std::unique_ptr<OpenRange> opened = openrange(record, signal, start, count);
  leadexport::RangeReading* const reading = opened->reading.get();
  Failure failure;
  // The array is made at its final size where the length is known before reading; what a signal
  // of unknown length (a pipe) has beyond it is gathered apart and joined at the end.
  // Without a known end (a pipe), an asked count is taken on trust only up to a million samples.
  const long long end = reading->end();
  const long long known = end >= 0 ? (count ? *count : end - start)
                          : count  ? std::min(*count, 1LL << 20)
                                   : 0;
  py::array_t<Value> values(static_cast<py::ssize_t>(known));
  Value* out = values.mutable_data();
  std::vector<Value> spill;
  size_t got = 0;
  Interruption interruption;
  {
    py::gil_scoped_release unlocked;
    failure =
        readrange(*reading, record, out, static_cast<size_t>(known), spill, got, interruption);
  }
  if (Failure kept = bychecksummode(failure, checksum)) raise(kept);
  if (got == static_cast<size_t>(known)) return values;
  py::array_t<Value> whole(static_cast<py::ssize_t>(got));
  Value* to = whole.mutable_data();
  const size_t first = std::min(got, static_cast<size_t>(known));
  std::copy(out, out + first, to);
  std::copy(spill.begin(), spill.end(), to + first);
  return whole;
}

py::object readpy(const py::object& record, const py::object& signal, const py::object& start,
                  const py::object& count, bool digital, const py::object& checksumname) {
  const std::string name = recordname(record);
  const ChecksumMode checksum = checksummode(checksumname);
  const long long number = integer(signal, "signal");
  const long long from = integer(start, "start");
  const std::optional<long long> many = optionalinteger(count, "count");
  if (digital) return readsignal<int>(name, number, from, many, checksum);
  return readsignal<float>(name, number, from, many, checksum);
}

// The iterator chunks() returns: one open reader, read on demand.
class Chunks {
 public:
  Chunks(const py::object& record, const py::object& signal, const py::object& size,
         const py::object& start, const py::object& count, bool digital, const py::object& checksum)
      : record_(recordname(record)), digital_(digital), checksum_(checksummode(checksum)) {
    const long long number = integer(signal, "signal");
    const long long samples = integer(size, "size");
    const long long from = integer(start, "start");
    const std::optional<long long> many = optionalinteger(count, "count");
    if (samples < 1) {
      raise({Kind::badarguments, "size: must be at least 1, got " + std::to_string(samples)});
    }
    size_ = static_cast<size_t>(samples);
    opened_ = openrange(record_, number, from, many);
    reading_ = opened_->reading.get();
  }

  py::object next() {
    if (ended_) throw py::stop_iteration();
    // The reader works with the GIL released: another thread must not step in meanwhile.
    if (busy_)
      throw std::runtime_error("physiotrends.Chunks: already being read by another thread");
    busy_ = true;
    struct Done {
      bool& busy;
      ~Done() { busy = false; }
    } done{busy_};
    return digital_ ? nextof<int>() : nextof<float>();
  }

 private:
  template <class Value>
  py::object nextof() {
    // A chunk is filled whole unless the range ends in it; the end is read for in the same call,
    // so that a failure there (a checksum) is raised instead of the last chunk.
    py::array_t<Value> chunk(static_cast<py::ssize_t>(size_));
    Value* out = chunk.mutable_data();
    size_t got = 0;
    Failure failure;
    Interruption interruption;
    {
      py::gil_scoped_release unlocked;
      while (got < size_) {
        const size_t n = nextsamples(*reading_, out + got, std::min(size_ - got, kslice));
        if (n == 0) break;
        got += n;
        if (interruption.due(static_cast<long long>(n))) {
          // The samples of the chunk begun are lost: the iteration cannot go on without them.
          ended_ = true;
          failure = {Kind::interrupted, ""};
          break;
        }
      }
      if (got < size_ && !failure) {
        ended_ = true;
        std::string error;
        const leadexport::Outcome outcome = reading_->finish(error);
        if (outcome != leadexport::Outcome::done) {
          failure = recordfailure(kindof(outcome), record_, error);
        }
      }
    }
    if (Failure kept = bychecksummode(failure, checksum_)) raise(kept);
    if (got == 0) throw py::stop_iteration();
    if (got == size_) return chunk;
    py::array_t<Value> last(static_cast<py::ssize_t>(got));
    std::copy(out, out + got, last.mutable_data());
    return last;
  }

  std::string record_;
  bool digital_;
  ChecksumMode checksum_;
  size_t size_ = 0;
  std::unique_ptr<OpenRange> opened_;
  leadexport::RangeReading* reading_ = nullptr;
  bool ended_ = false;
  bool busy_ = false;
};

// describe()'s result.
struct Description {
  std::string description, units;
  double frequency = 0;
  long long samples = 0;
  double gain = 0;
  int baseline = 0;
  int format = 0;
  py::array_t<long long> runs;
};

// The runs of valid samples of a whole signal, with its description; what --describe prints.
Failure describeopen(wfdb::SignalReader& reader, const std::string& record, long long signal,
                     std::vector<long long>& runs, long long& samples, Interruption& interruption) {
  if (Failure f = open(reader, record, static_cast<int>(signal))) return f;
  bool stopped = false;
  long long checked = 0;
  const long long decoded = leadexport::validruns(
      reader,
      [&](long long start, long long count) {
        runs.push_back(start);
        runs.push_back(count);
        return true;
      },
      stopped,
      [&](long long decoded) {
        const long long more = decoded - checked;
        checked = decoded;
        return !interruption.due(more);
      });
  if (interruption.raised()) return {Kind::interrupted, ""};
  samples = leadexport::describedsamples(reader.description());
  if (samples < 0) samples = decoded;
  std::string error;
  const leadexport::Outcome outcome = leadexport::readerfailure(reader, error);
  if (outcome != leadexport::Outcome::done) return recordfailure(kindof(outcome), record, error);
  return {};
}

py::array_t<long long> runarray(const std::vector<long long>& runs) {
  py::array_t<long long> array({static_cast<py::ssize_t>(runs.size() / 2), py::ssize_t{2}});
  std::copy(runs.begin(), runs.end(), array.mutable_data());
  return array;
}

Description describepy(const py::object& record, const py::object& signalnumber) {
  const std::string name = recordname(record);
  const long long signal = integer(signalnumber, "signal");
  if (Failure f = checksignal(name, signal)) raise(f);
  wfdb::SignalReader reader;
  std::vector<long long> runs;
  long long samples = 0;
  Failure failure;
  Interruption interruption;
  {
    py::gil_scoped_release unlocked;
    failure = describeopen(reader, name, signal, runs, samples, interruption);
  }
  if (failure) raise(failure);
  const wfdb::SignalDescription& signalof = reader.description();
  return {signalof.description, signalof.units,    signalof.frequency, samples,
          signalof.gain,        signalof.baseline, signalof.format,    runarray(runs)};
}

// Samples from memory, for the power computation.
class ArraySource {
 public:
  enum class Outcome { complete, end };
  ArraySource(const float* values, long long size, Interruption& interruption)
      : values_(values), size_(size), interruption_(interruption) {}
  template <class AfterEvery>
  Outcome readsamples(float* samples, int count, int& read, AfterEvery&& afterevery) {
    const int n = static_cast<int>(std::min<long long>(count, size_ - at_));
    auto local = afterevery;
    int i = 0;
    while (i < n && !interruption_.raised()) {
      const int end = static_cast<int>(std::min<long long>(n, i + static_cast<long long>(kslice)));
      for (; i < end; ++i) {
        samples[i] = values_[at_ + i];
        local(static_cast<const float*>(samples + i));
      }
      interruption_.due(end);
    }
    afterevery = local;
    at_ += i;
    read = i;
    return i == count ? Outcome::complete : Outcome::end;
  }
  std::string failure(Outcome, long long read, long long wanted) const {
    return "samples: " + std::to_string(read) + " of " + std::to_string(wanted);
  }

 private:
  const float* values_;
  long long size_;
  Interruption& interruption_;
  long long at_ = 0;
};

// Samples decoded from a range of a record, as leadexport would hand them to trendstrip.
class RangeSource {
 public:
  enum class Outcome { complete, end };
  RangeSource(leadexport::RangeReading& reading, Interruption& interruption)
      : reading_(reading), interruption_(interruption) {}
  template <class AfterEvery>
  Outcome readsamples(float* samples, int count, int& read, AfterEvery&& afterevery) {
    int n = 0;
    while (n < count && !interruption_.raised()) {
      const int got = static_cast<int>(
          reading_.next(nullptr, samples + n, std::min(static_cast<size_t>(count - n), kslice)));
      if (got == 0) break;
      auto local = afterevery;
      for (int i = n; i < n + got; ++i) local(static_cast<const float*>(samples + i));
      afterevery = local;
      n += got;
      interruption_.due(got);
    }
    read = n;
    return n == count ? Outcome::complete : Outcome::end;
  }
  std::string failure(Outcome, long long read, long long wanted) const {
    return "the signal ended after " + std::to_string(read) + " of " + std::to_string(wanted) +
           " samples";
  }

 private:
  leadexport::RangeReading& reading_;
  Interruption& interruption_;
};

struct PowerList {
  std::vector<float> powers;
  void write(float power) { powers.push_back(power); }
};

Failure powerfailure(PowerOutcome outcome, const std::string& error) {
  if (outcome == PowerOutcome::tooshort) {
    return {Kind::badarguments, ktooshortforfilter};
  }
  return {Kind::badarguments, error};
}

// The shortest text that reads back as the same number, as --describe prints it.
std::string numbertext(double value) {
  char text[32];
  return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

// A count given as a number of any kind: an integer, or a float with no fraction; anything else is
// refused in a message rather than left to a TypeError.
long long wholenumber(const py::handle& value, const char* name) {
  if (PyIndex_Check(value.ptr())) return integer(value, name);
  if (PyFloat_Check(value.ptr())) {
    const double number = PyFloat_AsDouble(value.ptr());
    if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 0x1p63) {
      return static_cast<long long>(number);
    }
  }
  raise({Kind::badarguments,
         std::string(name) + ": must be a whole number, got " + std::string(py::repr(value))});
}

// A sampling frequency that may have a fraction (EDF's 0.8 Hz, WFDB's 360.5 Hz): the power
// computation counts its filter and intervals in whole samples, so it takes the whole hertz below
// it, as powers() and the workflow do. Below 1 Hz nothing is left, and it is refused.
long long wholehertz(const py::handle& value, const char* name) {
  if (PyIndex_Check(value.ptr())) return integer(value, name);
  if (PyFloat_Check(value.ptr())) {
    const double hertz = PyFloat_AsDouble(value.ptr());
    if (hertz >= 1 && hertz < 0x1p62) return static_cast<long long>(hertz);
    raise({Kind::badarguments,
           std::string(name) + ": " + numbertext(hertz) + " Hz is below 1 Hz or not a number"});
  }
  raise({Kind::badarguments,
         std::string(name) + ": must be a number of hertz, got " + std::string(py::repr(value))});
}

py::array_t<float> intervalpowers(
    const py::array_t<float, py::array::c_style | py::array::forcecast>& samples,
    const py::object& frequency, const py::object& interval) {
  const long long samplingfreq = wholehertz(frequency, "samplingfreq");
  const long long seconds = wholenumber(interval, "seconds");
  if (samples.ndim() != 1) {
    raise({Kind::badarguments, "samples: a one-dimensional array is needed, got " +
                                   std::to_string(samples.ndim()) + " dimensions"});
  }
  PowerRun run;
  std::string error;
  if (!makepowerrun(samplingfreq, seconds, static_cast<long long>(samples.size()), run, error)) {
    raise({Kind::badarguments, error});
  }
  PowerList out;
  PowerOutcome outcome;
  Interruption interruption;
  {
    py::gil_scoped_release unlocked;
    ArraySource source(samples.data(), samples.size(), interruption);
    out.powers.reserve(static_cast<size_t>(run.intervalcount));
    outcome = streampowers(source, run, out, error);
  }
  if (interruption.raised()) throw py::error_already_set();
  if (outcome != PowerOutcome::done) raise(powerfailure(outcome, error));
  py::array_t<float> powers(static_cast<py::ssize_t>(out.powers.size()));
  std::copy(out.powers.begin(), out.powers.end(), powers.mutable_data());
  return powers;
}

// The database workflow's rows for one signal: each valid run at least one interval long (and
// longer than the filter) goes through the power computation by itself, as leadexport --from
// --count into trendstrip with the signal's whole hertz; each power starts at its first sample's
// time at the signal's true frequency.
Failure signalpowers(const std::string& record, long long signal, long long seconds,
                     std::vector<double>& times, std::vector<float>& powers,
                     Interruption& interruption) {
  std::vector<long long> runs;
  long long samples = 0;
  double frequency = 0;
  {
    wfdb::SignalReader reader;
    if (Failure f = describeopen(reader, record, signal, runs, samples, interruption)) return f;
    frequency = reader.description().frequency;
  }
  // Whole hertz as Python's int() takes them; lengths beyond 64 bits hold no run.
  const long long wholehertz = frequency < 0x1p62 ? static_cast<long long>(frequency) : 1LL << 62;
  if (wholehertz < 1 || seconds < 1 || (wholehertz == 1 && seconds < 2)) {
    return {Kind::badarguments, "signal " + std::to_string(signal) + ": frequency " +
                                    numbertext(frequency) + " Hz is too low for " +
                                    std::to_string(seconds) + " s intervals"};
  }
  const long long length = seconds > LLONG_MAX / wholehertz ? LLONG_MAX : wholehertz * seconds;
  for (size_t r = 0; r < runs.size(); r += 2) {
    const long long start = runs[r], count = runs[r + 1];
    if (count < length || count <= wholehertz) continue;
    PowerRun run;
    std::string error;
    if (!makepowerrun(wholehertz, seconds, count, run, error)) {
      return {Kind::badarguments, error};
    }
    wfdb::SignalReader reader;
    if (Failure f = open(reader, record, static_cast<int>(signal))) return f;
    leadexport::RangeReading reading(reader, leadexport::Range{start, count});
    leadexport::Outcome outcome = reading.start(error);
    if (outcome != leadexport::Outcome::done) return recordfailure(kindof(outcome), record, error);
    RangeSource source(reading, interruption);
    PowerList out;
    const PowerOutcome computed = streampowers(source, run, out, error);
    if (interruption.raised()) return {Kind::interrupted, ""};
    // The reading's own failure comes first, as the exporter's does in the workflow; the read at
    // the range's end lets the reader verify a checksum.
    float last;
    if (computed == PowerOutcome::done) reading.next(nullptr, &last, 1);
    std::string readingerror;
    outcome = reading.finish(readingerror);
    if (outcome != leadexport::Outcome::done && outcome != leadexport::Outcome::pastend) {
      return recordfailure(kindof(outcome), record, readingerror);
    }
    if (computed != PowerOutcome::done) return powerfailure(computed, error);
    for (size_t k = 0; k < out.powers.size(); ++k) {
      times.push_back(static_cast<double>(start + static_cast<long long>(k) * run.hop) / frequency);
      powers.push_back(out.powers[k]);
    }
  }
  return {};
}

py::tuple powerspy(const py::object& record, const py::object& signalnumber,
                   const py::object& interval) {
  const std::string name = recordname(record);
  const long long signal = integer(signalnumber, "signal");
  const long long seconds = wholenumber(interval, "seconds");
  if (Failure f = checksignal(name, signal)) raise(f);
  std::vector<double> times;
  std::vector<float> powers;
  Failure failure;
  Interruption interruption;
  {
    py::gil_scoped_release unlocked;
    failure = signalpowers(name, signal, seconds, times, powers, interruption);
  }
  if (failure) raise(failure);
  py::array_t<double> timearray(static_cast<py::ssize_t>(times.size()));
  py::array_t<float> powerarray(static_cast<py::ssize_t>(powers.size()));
  std::copy(times.begin(), times.end(), timearray.mutable_data());
  std::copy(powers.begin(), powers.end(), powerarray.mutable_data());
  return py::make_tuple(timearray, powerarray);
}

// The number of samples read() returns for a signal, skew and short files included, as far as
// opening the signal tells, and its own frequency. Where it cannot be opened (an EDF annotation
// signal, a missing file) or is a pipe, the length stays the one the header states.
void readablesamples(const std::string& record, int signal, long long& length, double& frequency) {
  wfdb::SignalReader reader;
  if (!reader.open(record, signal, wfdb::databasepath(std::getenv("WFDB")))) return;
  frequency = reader.description().frequency;
  const long long samples = leadexport::describedsamples(reader.description());
  if (samples >= 0) length = samples;
}

// scan()'s result as plain values, which the package's Record and Signal are made of: (name,
// start text, frequency, (hours, minutes, seconds, microseconds) or None, (day, month, year) or
// None, comments, signals), each signal (number, description, units, gain, baseline, format,
// samples per frame, length or None, kind or None, frequency).
py::tuple scanpy(const py::object& record, bool leads) {
  const std::string name = recordname(record);
  wfdb::Record read;
  std::string error;
  wfdb::ReadFailure failure;
  std::vector<long long> lengths;
  std::vector<double> frequencies;
  {
    py::gil_scoped_release unlocked;
    failure = wfdb::readrecord(name, wfdb::databasepath(std::getenv("WFDB")), wfdb::realfiles(),
                               read, error);
    if (failure == wfdb::ReadFailure::none) {
      for (size_t i = 0; i < read.signals.size(); ++i) {
        // An EDF file's length is already each signal's; a WFDB header's is in frames.
        const int perframe = read.edf ? 1 : read.signals[i].samplesperframe;
        long long length = read.length > 0 ? read.length * perframe : -1;
        double frequency = read.frequency * perframe;
        readablesamples(name, static_cast<int>(i), length, frequency);
        lengths.push_back(length);
        frequencies.push_back(frequency);
      }
    }
  }
  if (failure != wfdb::ReadFailure::none) raise({Kind::unreadable, error});
  py::list signals;
  for (size_t i = 0; i < read.signals.size(); ++i) {
    const wfdb::SignalLine& line = read.signals[i];
    const std::string description = line.description.value_or("");
    py::object kind = py::none();
    switch (classifysignal(description.c_str(), leads)) {
      case SignalKind::ecg:
        kind = py::str("ECG");
        break;
      case SignalKind::bloodpressure:
        kind = py::str("bloodpressure");
        break;
      case SignalKind::other:
        break;
    }
    signals.append(py::make_tuple(
        static_cast<int>(i), text(description), text(line.units), line.gain,
        line.hasbaseline ? line.baseline : line.adczero, line.format, line.samplesperframe,
        lengths[i] >= 0 ? py::object(py::int_(lengths[i])) : py::object(py::none()), kind,
        frequencies[i]));
  }
  py::object time = py::none(), date = py::none();
  if (read.basetime) {
    const wfdb::BaseTime& t = *read.basetime;
    time = py::make_tuple(t.hours, t.minutes, t.seconds, t.microseconds);
  }
  if (read.basedate) {
    date = py::make_tuple(read.basedate->day, read.basedate->month, read.basedate->year);
  }
  py::list comments;
  for (const std::string& comment : read.comments) comments.append(text(comment));
  return py::make_tuple(text(read.name), wfdb::starttext(read), read.frequency, time, date,
                        comments, signals);
}

py::object exceptionclass(py::module_& module, const char* name, const char* doc,
                          py::object bases) {
  const std::string qualified = std::string("physiotrends.") + name;
  py::object type = py::reinterpret_steal<py::object>(
      PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr));
  if (!type) throw py::error_already_set();
  module.add_object(name, type);
  return type;
}

}  // namespace

// The compiled core of the package physiotrends: its __init__.py gives each function its
// signature and documentation, and makes Record and Signal of scan()'s plain values.
PYBIND11_MODULE(_core, m) {
  m.doc() = "The compiled core of physiotrends: use the package, not this module.";
  Interruption::mainthread() =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  m.attr("__version__") = cli::version;
  m.attr("INVALID") = wfdb::kinvalidsample;

  Exceptions& e = exceptions();
  e.error = exceptionclass(m, "Error", "Any failure of this module.",
                           py::reinterpret_borrow<py::object>(PyExc_Exception));
  e.unreadable = exceptionclass(
      m, "RecordUnreadable",
      "The record, a header it needs or the signal asked for cannot be read.", e.error);
  e.missingfile = exceptionclass(m, "SignalFileMissing",
                                 "A signal file the signal needs cannot be opened.", e.error);
  e.cutshort = exceptionclass(m, "CutShort",
                              "The signal's data ends before its stated length, or cannot be read.",
                              e.error);
  e.checksum = exceptionclass(
      m, "ChecksumMismatch",
      "Every stated sample was read and their sum is not the header's checksum.", e.error);
  e.badarguments = exceptionclass(
      m, "BadArguments", "Arguments out of range: no such samples, counts too small or large.",
      py::make_tuple(e.error, py::reinterpret_borrow<py::object>(PyExc_ValueError)));

  e.checksumwarning = exceptionclass(
      m, "ChecksumWarning",
      "The samples were read whole and their sum is not the header's checksum (checksum='warn').",
      py::reinterpret_borrow<py::object>(PyExc_UserWarning));

  py::class_<Description>(m, "Description", "What leadexport --describe prints of a signal.")
      .def_property_readonly("description",
                             [](const Description& d) { return text(d.description); })
      .def_property_readonly("units", [](const Description& d) { return text(d.units); })
      .def_readonly("frequency", &Description::frequency, "The signal's own frequency in Hz.")
      .def_readonly("samples", &Description::samples)
      .def_readonly("gain", &Description::gain)
      .def_readonly("baseline", &Description::baseline)
      .def_readonly("format", &Description::format)
      .def_readonly("runs", &Description::runs,
                    "The maximal runs of valid samples: an int64 array of (start, count) rows.")
      .def("__repr__", [](const Description& d) {
        return "<physiotrends.Description " + std::string(py::repr(text(d.description))) + ", " +
               std::to_string(d.samples) + " samples>";
      });

  py::class_<Chunks>(m, "Chunks", "An iterator over a signal's samples in arrays of one size.")
      .def("__iter__", [](Chunks& c) -> Chunks& { return c; })
      .def("__next__", &Chunks::next);

  m.def("scan", &scanpy, py::arg("record"), py::arg("leads"));
  m.def("read", &readpy, py::arg("record"), py::arg("signal"), py::arg("start"), py::arg("count"),
        py::arg("digital"), py::arg("checksum"));
  m.def(
      "chunks",
      [](const py::object& record, const py::object& signal, const py::object& size,
         const py::object& start, const py::object& count, bool digital,
         const py::object& checksum) {
        return std::make_unique<Chunks>(record, signal, size, start, count, digital, checksum);
      },
      py::arg("record"), py::arg("signal"), py::arg("size"), py::arg("start"), py::arg("count"),
      py::arg("digital"), py::arg("checksum"));
  m.def("describe", &describepy, py::arg("record"), py::arg("signal"));
  m.def("interval_powers", &intervalpowers, py::arg("samples"), py::arg("samplingfreq"),
        py::arg("seconds"));
  m.def("powers", &powerspy, py::arg("record"), py::arg("signal"), py::arg("seconds"));
}
