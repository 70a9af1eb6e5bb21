// Writing one decoded signal to a descriptor: its samples as text, one per line, or the summary of
// it that --describe prints. Memory stays the same at any length: the reader decodes a chunk, the
// chunk becomes text in a block, and full blocks go out with write(2).
#pragma once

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
