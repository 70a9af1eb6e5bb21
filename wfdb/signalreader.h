// Decoding one signal of a record: its samples in order at the signal's own rate, across the
// segments of a multi-segment record, read in chunks so that memory stays the same at any length.
#pragma once

#include <climits>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wfdb {

// The digital value of a sample that is missing: the format's invalid marker, a null segment, or
// a signal that a segment of a variable layout does not have.
constexpr int kinvalidsample = INT_MIN;

enum class SignalFailure {
  none,
  unreadable,   // the record, a header it needs or the signal asked for cannot be read
  missingfile,  // a signal file cannot be opened, here or in a later segment
  cutshort,     // the data ends before the stated length (beyond what skew explains), or a read
                // error
  checksum,     // every stated sample was read and their sum is not the header's checksum
};

struct SignalDescription {
  std::string description;
  std::string units;
  double frequency = 0;    // the signal's own: the record's frequency times its samples per frame
  long long samples = -1;  // at the signal's own rate; -1 when the record states no length
  double gain = 0;         // as the header states it (0: uncalibrated)
  int baseline = 0;
  int format = 0;
  // The samples that reading will hand out as far as the files' sizes tell at open: fewer than
  // samples when skew or a file cut short ends the data first, the data's own length when the
  // record states none; -1 when it cannot be known before reading (a signal file that is a pipe).
  long long readable = -1;
};

class SignalReader {
 public:
  SignalReader();
  ~SignalReader();
  SignalReader(const SignalReader&) = delete;
  SignalReader& operator=(const SignalReader&) = delete;

  // Opens signal number `signal` of the record named as leadscan names it (a directory part and
  // ".hea" allowed), found along path. Every signal file that the signal needs, in every segment,
  // is checked to open before this returns.
  bool open(std::string_view record, int signal, const std::vector<std::string>& path);
  const SignalDescription& description() const;

  // Moves samples ahead from the current position. False when the data ends first. Whole
  // segments are passed over without reading them; the segment that reading resumes in is not
  // checked against its checksum, since not all of it is read.
  bool skip(long long samples);

  // Decodes up to count following samples. digital, where not null, receives their values on the
  // record's scale, kinvalidsample for a missing one; physical, where not null, their physical
  // values (d - baseline) / gain computed in double and rounded to float with each segment's own
  // gain (0 taken as 200) and baseline, NaN for a missing one. Returns how many were decoded:
  // fewer than count only at the end of the data or on a failure.
  size_t read(int* digital, float* physical, size_t count);

  // After open fails or read returns fewer than asked: what went wrong (none at a clean end) and
  // a one-line "what: why" naming it.
  SignalFailure failure() const;
  const std::string& error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace wfdb
