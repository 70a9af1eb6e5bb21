#include "powers.h"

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

#include "movingaveragecentered.h"
#include "powerstream.h"
#include "signals.h"
#include "trendstrip.h"
#include "wfdb/record.h"

namespace physiotrends {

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
  raiseifinterrupted();
  if (failure) raise(failure);
  py::array_t<double> timearray(static_cast<py::ssize_t>(times.size()));
  py::array_t<float> powerarray(static_cast<py::ssize_t>(powers.size()));
  std::copy(times.begin(), times.end(), timearray.mutable_data());
  std::copy(powers.begin(), powers.end(), powerarray.mutable_data());
  return py::make_tuple(timearray, powerarray);
}

void addpowers(py::module_& m) {
  m.def("interval_powers", &intervalpowers, py::arg("samples"), py::arg("samplingfreq"),
        py::arg("seconds"));
  m.def("powers", &powerspy, py::arg("record"), py::arg("signal"), py::arg("seconds"));
}

}  // namespace physiotrends
