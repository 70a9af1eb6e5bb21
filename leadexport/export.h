// Writing one decoded signal to a descriptor: its samples as text, one per line, or the summary of
// it that --describe prints. Memory stays the same at any length: the reader decodes a chunk, the
// chunk becomes text in a block, and full blocks go out with write(2).
#pragma once

#include <functional>
#include <string>

#include "wfdb/signalreader.h"

namespace leadexport {

// Why a run stopped early. The entry point turns each into its exit status.
enum class Outcome {
  done,
  pastend,     // the samples asked for go beyond the end of the signal
  unreadable,  // the reader's SignalFailure, one for one
  missingfile,
  cutshort,
  checksum,
  writefailed,  // the descriptor did not take what was written
};

struct Range {
  long long from = 0;
  long long count = -1;  // -1: to the end of the signal
};

enum class Form { physical, digital };

// The reader's failure as an outcome (done when it has none), error set to its message.
Outcome readerfailure(const wfdb::SignalReader& reader, std::string& error);

// The samples of a range of an open signal, chunk by chunk, with the checks exportsignal makes:
// the range against the signal's length before anything is read, and, for a range that reaches
// the end of the signal, one more read there so that the reader verifies the checksum.
class RangeReading {
 public:
  RangeReading(wfdb::SignalReader& reader, Range range);
  // Checks the range and moves to its start; anything but done ends the reading, with error set.
  // carryon, when given, is asked now and then during a long move with the samples passed so
  // far: false ends the reading there (done, nothing more to read), its caller knowing why.
  Outcome start(std::string& error, const std::function<bool(long long)>& carryon = nullptr);
  // Decodes up to most (at least 1) of the range's next samples as SignalReader::read does;
  // returns how many, 0 once the range is done or reading failed.
  size_t next(int* digital, float* physical, size_t most);
  // Once next has returned 0: done, or why the range was not read whole.
  Outcome finish(std::string& error);
  // The end of the signal as known before reading (-1: only reading tells).
  long long end() const { return end_; }

 private:
  wfdb::SignalReader& reader_;
  Range range_;
  long long end_;
  long long taken_ = 0;
  bool ended_ = false;
};

// Decodes the whole open signal and calls addrun(start, count) for each maximal run of valid
// samples, in order, until addrun returns false, or carryon does (when given: asked after each
// chunk with the samples decoded so far). Returns the samples decoded (fewer than the signal's on a
// failure, which the reader then tells).
long long validruns(wfdb::SignalReader& reader,
                    const std::function<bool(long long, long long)>& addrun, bool& stopped,
                    const std::function<bool(long long)>& carryon = nullptr);

// The sample count --describe prints when the files or the header tell it before decoding; -1
// when only decoding the signal tells.
long long describedsamples(const wfdb::SignalDescription& signal);

// Writes samples range.from to range.from + range.count - 1 (or to the end) of the open signal to
// descriptor, one per line. On a failure, what was written stays written and error holds a
// one-line "what: why".
Outcome exportsignal(wfdb::SignalReader& reader, Range range, Form form, int descriptor,
                     std::string& error);

// Writes the signal's description lines, then one "valid START COUNT" line for each maximal run of
// valid samples, decoding the whole signal.
Outcome describesignal(wfdb::SignalReader& reader, int descriptor, std::string& error);

// The text of one sample, followed by a line break, at out; returns the end. Physical values are
// the shortest text that strtof reads back as the same float; a missing sample is "nan" in both
// forms. At most ktextlimit bytes are written.
constexpr int ktextlimit = 16;
char* physicaltext(char* out, float value);
char* digitaltext(char* out, int value);

}  // namespace leadexport
