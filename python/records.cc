#include "records.h"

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

#include "binding.h"
#include "channels.h"
#include "errors.h"
#include "export.h"
#include "wfdb/record.h"
#include "wfdb/signalreader.h"

namespace physiotrends {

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
  raiseifinterrupted();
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

void addrecords(py::module_& m) { m.def("scan", &scanpy, py::arg("record"), py::arg("leads")); }

}  // namespace physiotrends
