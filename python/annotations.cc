// Annotations: a record's annotations of one annotator, read by wfdb/'s annotation reader into
// numpy columns, of which the package's __init__.py makes Annotations.
#include "annotations.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "binding.h"
#include "errors.h"
#include "wfdb/annotationfile.h"
#include "wfdb/annotations.h"
#include "wfdb/record.h"

namespace physiotrends {
namespace {

constexpr size_t kbatch = 4096;

// A column grown in place: realloc of a large block moves pages rather than bytes, and the spare
// room is at most an eighth, so that the columns stay within 32 bytes per annotation. Handed to
// numpy at the end without a copy.
template <class Value>
class Column {
 public:
  Column() = default;
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;
  ~Column() { std::free(data_); }
  // false where memory runs out.
  bool push(Value value) {
    if (size_ == capacity_) {
      const size_t more = std::max<size_t>(size_t{1} << 12, capacity_ / 8);
      void* grown = std::realloc(data_, (capacity_ + more) * sizeof(Value));
      if (!grown) return false;
      data_ = static_cast<Value*>(grown);
      capacity_ += more;
    }
    data_[size_++] = value;
    return true;
  }
  py::array_t<Value> release() {
    Value* data = data_;
    if (size_ > 0 && size_ < capacity_) {
      if (void* fitted = std::realloc(data_, size_ * sizeof(Value))) {
        data = static_cast<Value*>(fitted);
      }
    }
    data_ = nullptr;
    if (!data) return py::array_t<Value>(0);
    py::capsule owner(data, [](void* p) { std::free(p); });
    return py::array_t<Value>(static_cast<py::ssize_t>(size_), data, owner);
  }

 private:
  Value* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A number as an EDF+ list writes it ("+12.5"); nan where there is none.
double edfseconds(const std::string& written) {
  if (written.empty()) return std::numeric_limits<double>::quiet_NaN();
  const char* first = written.data();
  const char* last = first + written.size();
  bool negative = false;
  if (*first == '+' || *first == '-') negative = *first++ == '-';
  double value = std::numeric_limits<double>::quiet_NaN();
  std::from_chars(first, last, value);
  return negative ? -value : value;
}

struct Columns {
  Column<int64_t> sample;
  Column<double> seconds, duration;
  Column<uint8_t> code;
  Column<int8_t> subtype;
  Column<uint8_t> chan;
  Column<int8_t> num;
  // The annotations that have an AUX (or an EDF+ text), and those texts.
  std::vector<int64_t> auxindex;
  std::vector<std::string> aux;
  long long count = 0;
  bool edf = false;
};

// Reads every annotation into the columns; the failure that ended the reading, if any.
Failure readall(wfdb::AnnotationReader& reader, const std::string& record,
                const std::string& annotator, double frequency, Columns& columns,
                Interruption& interruption) {
  std::vector<wfdb::Annotation> batch;
  batch.reserve(kbatch);
  for (;;) {
    batch.clear();
    const size_t n = reader.next(batch, kbatch);
    if (n == 0) break;
    for (const wfdb::Annotation& a : batch) {
      const bool edf = a.code < 0;
      columns.edf = edf;
      const bool pushed = columns.sample.push(a.sample) &&
                          columns.seconds.push(edf ? edfseconds(a.onset)
                                                   : static_cast<double>(a.sample) / frequency) &&
                          columns.duration.push(edf ? edfseconds(a.duration)
                                                    : std::numeric_limits<double>::quiet_NaN()) &&
                          columns.code.push(static_cast<uint8_t>(edf ? 0 : a.code)) &&
                          columns.subtype.push(static_cast<int8_t>(a.subtype)) &&
                          columns.chan.push(static_cast<uint8_t>(a.chan)) &&
                          columns.num.push(static_cast<int8_t>(a.num));
      if (!pushed) return recordfailure(Kind::unreadable, record, "annotations: out of memory");
      if (a.hasaux) {
        columns.auxindex.push_back(columns.count);
        columns.aux.push_back(a.aux);
      }
      ++columns.count;
    }
    if (interruption.due(static_cast<long long>(n) * 64)) return {Kind::interrupted, ""};
  }
  const std::string why = "annotator " + annotator + ": " + reader.error();
  switch (reader.end()) {
    case wfdb::AnnotationEnd::refused:
      return recordfailure(Kind::unreadable, record, why);
    case wfdb::AnnotationEnd::cutshort:
      return recordfailure(Kind::cutshort, record, why);
    default:
      return {};
  }
}

const char* kindname(Kind kind) {
  switch (kind) {
    case Kind::none:
      return "";
    case Kind::cutshort:
      return "cutshort";
    case Kind::missingfile:
      return "missingfile";
    default:
      return "unreadable";
  }
}

// The annotator's annotations as plain values: (sample, seconds, duration, code, subtype, chan,
// num, auxindex, aux, symbols, header, warning, failure kind, failure message); the failure is
// left to the package to raise, with what was read before it. Raises only where nothing could be
// read (no header, no such annotator, a refused file) or on Ctrl-C.
py::tuple annotationspy(const py::object& recordarg, const std::string& annotator) {
  const std::string name = recordname(recordarg);
  Columns columns;
  Failure failure;
  Interruption interruption;
  std::unique_ptr<wfdb::AnnotationReader> reader;
  double frequency = 0;
  {
    py::gil_scoped_release unlocked;
    const std::vector<std::string> path = wfdb::databasepath(std::getenv("WFDB"));
    wfdb::Record record;
    std::string error;
    if (wfdb::readrecord(name, path, wfdb::realfiles(), record, error) != wfdb::ReadFailure::none) {
      failure = recordfailure(Kind::unreadable, name, error);
    } else {
      frequency = record.frequency;
      bool notfound = false;
      reader = wfdb::openannotations(record, annotator, path, wfdb::realfiles(), notfound, error);
      if (!reader) {
        failure = recordfailure(Kind::unreadable, name, error);
      } else {
        failure = readall(*reader, name, annotator, frequency, columns, interruption);
      }
    }
  }
  raiseifinterrupted();
  if (failure.kind != Kind::none && failure.kind != Kind::cutshort) raise(failure);
  py::list symbols;
  for (int code = 0; code < 59; ++code) {
    const std::string& symbol = reader->symbol(code);
    symbols.append(symbol.empty() ? py::str("[" + std::to_string(code) + "]") : text(symbol));
  }
  py::array_t<int64_t> auxindex(static_cast<py::ssize_t>(columns.auxindex.size()));
  std::copy(columns.auxindex.begin(), columns.auxindex.end(), auxindex.mutable_data());
  py::list aux(columns.aux.size());
  for (size_t i = 0; i < columns.aux.size(); ++i) {
    aux[i] = text(columns.aux[i]);
    std::string().swap(columns.aux[i]);
  }
  py::list header;
  for (const std::string& line : reader->header()) header.append(text(line));
  py::object warning = py::none();
  if (!reader->warning().empty())
    warning = py::str("record " + name + ": annotator " + annotator + ": " + reader->warning());
  return py::make_tuple(columns.sample.release(), columns.seconds.release(),
                        columns.duration.release(), columns.code.release(),
                        columns.subtype.release(), columns.chan.release(), columns.num.release(),
                        auxindex, aux, columns.edf ? py::object(py::none()) : py::object(symbols),
                        header, warning, kindname(failure.kind), failure.message);
}

}  // namespace

void addannotations(py::module_& m) {
  m.def("annotations", &annotationspy, py::arg("record"), py::arg("annotator"));
}

}  // namespace physiotrends
