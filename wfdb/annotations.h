// A record's annotations read in batches: MIT annotation files (every pseudo-code, header notes,
// the older AHA entries) and the Time-stamped Annotation Lists of EDF+ files. Knows nothing of
// files: bytes come from a source function; memory stays the same at any length.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "edf.h"

namespace wfdb {

struct Annotation {
  long long sample = 0;  // at the record's frame rate, after the file's time resolution
  int code = 0;          // 0-58 (MIT); -1 for an EDF+ annotation
  int subtype = 0;       // 8-bit signed
  int chan = 0;          // 8-bit unsigned
  int num = 0;           // 8-bit signed
  bool hasaux = false;   // an AUX of length 0 is an empty text, not none
  std::string aux;       // MIT: the AUX bytes; EDF+: the annotation's text
  std::string onset;     // EDF+: seconds after the file's start, as written
  std::string duration;  // EDF+: seconds, as written; empty when none
};

enum class AnnotationEnd {
  reading,   // more may follow
  clean,     // at the end marker (MIT), or after the last whole list (EDF+)
  refused,   // nothing was returned: not an annotation file, or damaged before any annotation
  cutshort,  // cut short or damaged after the annotations returned
};

// Fills up to size bytes; returns how many, 0 at the end, -1 on a read error with why set.
using AnnotationBytes = std::function<long long(char* buffer, size_t size, std::string& why)>;

class AnnotationReader {
 public:
  AnnotationReader();
  virtual ~AnnotationReader() = default;
  // Appends up to most (at least 1) following annotations to batch; returns how many, 0 once
  // reading has ended (end() then says how).
  virtual size_t next(std::vector<Annotation>& batch, size_t most) = 0;
  AnnotationEnd end() const { return end_; }
  // Why reading ended early, one line "what: why"; empty at a clean end.
  const std::string& error() const { return error_; }
  // The annotator's header lines (MIT header notes), complete once next() has returned anything
  // or reading has ended.
  const std::vector<std::string>& header() const { return header_; }
  // One line on the first annotation whose time goes backwards or below 0; empty when none.
  const std::string& warning() const { return warning_; }
  // The mnemonic of a code, as this file's definitions rename it; empty when it has none.
  const std::string& symbol(int code) const;

 protected:
  void fail(AnnotationEnd end, long long returned, const std::string& why);
  void checkorder(long long sample, long long index);
  AnnotationEnd end_ = AnnotationEnd::reading;
  std::string error_;
  std::vector<std::string> header_;
  std::string warning_;
  std::array<std::string, 59> symbols_;
  long long lastsample_ = 0;
};

// The standard mnemonic of a code, empty when it has none.
std::string_view standardsymbol(int code);

// An MIT (or AHA) annotation file at the record's frequency (for "## time resolution").
std::unique_ptr<AnnotationReader> mitannotations(AnnotationBytes source, double frequency);

// The annotations of an EDF+ file's annotation signals. record(index, bytes) fills bytes with the
// annotation signals of data record index in header order, returning false (with why) when it
// cannot be read; records is how many whole data records the file holds, stated how many the
// header states (-1: unknown). start is the first data record's onset and frequency the record's,
// which turn onsets into samples.
std::unique_ptr<AnnotationReader> edfannotations(
    std::function<bool(long long index, std::string& bytes, std::string& why)> record,
    long long records, long long stated, Decimal start, double frequency);

}  // namespace wfdb
