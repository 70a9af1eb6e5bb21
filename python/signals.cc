#include "signals.h"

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

#include "cli/cli.h"
#include "export.h"
#include "wfdb/record.h"

namespace physiotrends {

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
  raiseifinterrupted();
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
  raiseifinterrupted();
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
    raiseifinterrupted();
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
  raiseifinterrupted();
  if (failure) raise(failure);
  const wfdb::SignalDescription& signalof = reader.description();
  return {signalof.description, signalof.units,    signalof.frequency, samples,
          signalof.gain,        signalof.baseline, signalof.format,    runarray(runs)};
}

void addsignals(py::module_& m) {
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
}

}  // namespace physiotrends
