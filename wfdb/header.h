// The text of one WFDB header file, parsed: the record line, then either the signal lines of an
// ordinary record or the segment lines of a multi-segment one. Knows nothing of files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wfdb {

struct BaseTime {
  int hours = 0, minutes = 0, seconds = 0;
  int milliseconds = 0;
  int microseconds = 0;  // the whole fraction, of which milliseconds is the first three digits
  bool ismidnight() const {
    return hours == 0 && minutes == 0 && seconds == 0 && milliseconds == 0;
  }
};

struct BaseDate {
  int day = 1, month = 1, year = 0;
};

struct SignalLine {
  std::string filename;
  int format = 0;
  int samplesperframe = 1;
  int skew = 0;
  long long byteoffset = 0;
  double gain = 0;
  int baseline = 0;
  std::string units = "mV";
  int adcresolution = 0;
  int adczero = 0;
  int initialvalue = 0;
  int checksum = 0;
  bool haschecksum = false;  // the line states its checksum
  int blocksize = 0;
  std::optional<std::string> description;
  // Whether the header states them: absent, both default to the ADC zero.
  bool hasbaseline = false;
  bool hasinitialvalue = false;
};

struct SegmentLine {
  std::string name;  // "~" for a null segment
  long long length = 0;
};

struct Header {
  std::string recordname;
  std::optional<int> segmentcount;  // stated only by a multi-segment record
  int signalcount = 0;
  double frequency = 250;
  long long length = 0;  // samples per signal; 0 when not stated
  std::optional<BaseTime> basetime;
  std::optional<BaseDate> basedate;
  std::vector<SignalLine> signals;    // exactly signalcount of them
  std::vector<SegmentLine> segments;  // exactly segmentcount of them
  // The comment lines, in order: the text after '#', without the blanks around it.
  std::vector<std::string> comments;
};

// Parses the text of a header. recordname is the name the header must state (the last component
// of the record asked for). On failure returns false with error naming the problem.
bool parseheader(std::string_view text, std::string_view recordname, Header& header,
                 std::string& error);

// Outside text (a name, a path) made fit for a one-line message: control characters, invisible
// characters and invalid UTF-8 escaped, and very long text cut short.
std::string shown(std::string_view text);

// At most this many bytes of a header's field are quoted in a message (then "..."): enough for
// any true field, little of a file that is not a header.
constexpr size_t kexcerptbytes = 40;

// The description a signal without one gets.
std::string defaultdescription(std::string_view recordname, int signal);

}  // namespace wfdb
