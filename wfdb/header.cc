// Parsing header text: lines, fields, and the defaults of absent fields.
#include "header.h"

#include <climits>
#include <cstdlib>
#include <unordered_map>

#include "cli/cli.h"

namespace wfdb {
namespace {

// A '\r' is not a blank here: the callers that skip it test for it themselves, and inside a line
// it stays part of a field.
bool isfieldblank(char c) { return c == ' ' || c == '\t'; }

// The lines that carry fields: blank lines and comments dropped, a final '\r' cut off, each with
// its 1-based number in the file for messages.
struct Line {
  // Points into the header text, which must outlive the Line and the fields split from it.
  std::string_view text;
  int number;
};

// Each Line returned holds at least one character that is neither blank nor '\r', so splitfields
// finds a field in it and the line parsers may use fields[0] unchecked.
std::vector<Line> meaningfullines(std::string_view text) {
  std::vector<Line> lines;
  int number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Without a newline end is npos, and substr then takes the rest, so a last line without a line
    // end is still read.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before anything is dropped, so that messages give the line's place in the file and
    // not in the result.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first = 0;
    while (first < line.size() && (isfieldblank(line[first]) || line[first] == '\r')) ++first;
    if (first == line.size() || line[first] == '#') continue;
    lines.push_back({line, number});
  }
  return lines;
}

// Collects comments from anywhere in the text, before the record line too. Only the first '#' is
// removed, so "## x" gives "# x", and a lone '#' gives an empty comment.
std::vector<std::string> commentlines(std::string_view text) {
  std::vector<std::string> comments;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t first = 0;
    while (first < line.size() && (isfieldblank(line[first]) || line[first] == '\r')) ++first;
    if (first == line.size() || line[first] != '#') continue;
    line.remove_prefix(first + 1);
    while (!line.empty() && (isfieldblank(line.front()) || line.front() == '\r')) {
      line.remove_prefix(1);
    }
    while (!line.empty() && (isfieldblank(line.back()) || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    comments.emplace_back(line);
  }
  return comments;
}

// Runs of blanks separate fields, so no field is empty. The fields are views into line, not
// copies; parsesignalline relies on this to find where the description begins.
std::vector<std::string_view> splitfields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (true) {
    while (pos < line.size() && isfieldblank(line[pos])) ++pos;
    if (pos == line.size()) break;
    size_t end = pos;
    while (end < line.size() && !isfieldblank(line[end])) ++end;
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// Reads a run of decimal digits from the front of text into value; returns false when text does
// not start with a digit or the number does not fit.
bool takedigits(std::string_view& text, long long& value) {
  size_t n = 0;
  bool fits = true;
  value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    const int digit = text[n] - '0';
    // Tests before multiplying, as signed overflow is undefined. After a digit that does not fit,
    // the rest of the run is still consumed, but the result stays false.
    if (value > (LLONG_MAX - digit) / 10) fits = false;
    if (fits) value = value * 10 + digit;
    ++n;
  }
  text.remove_prefix(n);
  return n > 0 && fits;
}

// A whole field of decimal digits, at most most.
bool wholecount(std::string_view text, long long most, long long& value) {
  // The leftover test refuses "12a" and the limit refuses numbers too large for the caller's type.
  // value is written even when the answer is false.
  return takedigits(text, value) && text.empty() && value <= most;
}

// The front of text read as strtod reads it; false when nothing could be read.
bool takefloating(std::string_view& text, double& value) {
  // strtod needs a terminating zero, which a view does not promise, hence the copy. When nothing
  // is read, text is left unchanged.
  const std::string copy(text);
  char* end;
  value = std::strtod(copy.c_str(), &end);
  const size_t used = static_cast<size_t>(end - copy.c_str());
  text.remove_prefix(used);
  return used > 0;
}

// The front of text read as strtol reads it, 0 when it holds no number; what follows is left.
long long leadinginteger(std::string_view& text) {
  // Out-of-range numbers come back as the nearest long long, which clampint then narrows further.
  const std::string copy(text);
  char* end;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  text.remove_prefix(static_cast<size_t>(end - copy.c_str()));
  return value;
}

// Limits instead of wrapping: 3000000000 becomes 2147483647.
int clampint(long long value) {
  return static_cast<int>(value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : value);
}

bool isknownformat(long long format) {
  for (int known : {0, 8, 16, 24, 32, 61, 80, 160, 212, 310, 311, 508, 516, 524}) {
    if (format == known) return true;
  }
  return false;
}

// "360", "360.9", "3.6e2", "250/24000", "250/24000(12)".
bool parsefrequency(std::string_view field, double& frequency) {
  // Written as a negated comparison so that a NaN, which strtod can return, is refused along with
  // zero and negative values.
  if (!takefloating(field, frequency) || !(frequency > 0)) return false;
  // What follows the slash is checked for form and thrown away: "250/24000(12)" yields 250 and
  // nothing else.
  double ignored;
  if (!field.empty() && field[0] == '/') {
    field.remove_prefix(1);
    if (!takefloating(field, ignored)) return false;
    if (!field.empty() && field[0] == '(') {
      field.remove_prefix(1);
      if (!takefloating(field, ignored) || field != ")") return false;
      field = {};
    }
  }
  return field.empty();
}

// Read from the right, as the library reads it: "S", "M:S" or "H:M:S", the seconds with an
// optional fraction ("31:25.894" is 31 minutes 25.894 seconds, the form that intensive-care
// databases write in every segment header).
bool parsebasetime(std::string_view field, BaseTime& time) {
  // Parts are stored in the order written, and their meaning is settled only once count is known.
  // A fourth part is refused before it could be written past the array.
  long long parts[3] = {0, 0, 0};
  int count = 0;
  while (true) {
    if (count == 3 || !takedigits(field, parts[count])) return false;
    ++count;
    if (field.empty() || field[0] != ':') break;
    field.remove_prefix(1);
  }
  int milliseconds = 0, microseconds = 0;
  if (!field.empty() && field[0] == '.') {
    field.remove_prefix(1);
    // Keeps the start of the digits, since takedigits moves field past them. The value it reads is
    // not used, because leading zeros would be lost: ".05" is not ".5".
    const std::string_view fraction = field;
    long long ignored;
    if (!takedigits(field, ignored)) return false;
    int scale = 100;
    // The scale reaches 0 after three digits, and after six in the next loop. So ".894" gives 894
    // milliseconds and 894000 microseconds, both counted from the whole second, and later digits
    // are dropped. A character that is no digit may enter the sums, but the leftover test below
    // then refuses the field.
    for (size_t i = 0; i < fraction.size() && scale > 0; ++i, scale /= 10) {
      milliseconds += (fraction[i] - '0') * scale;
    }
    scale = 100000;
    for (size_t i = 0; i < fraction.size() && scale > 0; ++i, scale /= 10) {
      microseconds += (fraction[i] - '0') * scale;
    }
  }
  if (!field.empty()) return false;
  // parts[count - 1] holds the seconds, the one before the minutes, the first of three the hours.
  const long long seconds = parts[count - 1];
  // For "31:25" count is 2, so the seconds are parts[1], the minutes parts[0], and the hours 0.
  const long long minutes = count >= 2 ? parts[count - 2] : 0;
  const long long hours = count == 3 ? parts[0] : 0;
  // The limits hold for short forms too: "90" is refused, not turned into a minute and a half.
  // time is written only after this test.
  if (hours > 23 || minutes > 59 || seconds > 59) return false;
  time.hours = static_cast<int>(hours);
  time.minutes = static_cast<int>(minutes);
  time.seconds = static_cast<int>(seconds);
  time.milliseconds = milliseconds;
  time.microseconds = microseconds;
  return true;
}

// "D/M/Y".
bool parsebasedate(std::string_view field, BaseDate& date) {
  long long day, month, year;
  if (!takedigits(field, day) || field.empty() || field[0] != '/') return false;
  field.remove_prefix(1);
  if (!takedigits(field, month) || field.empty() || field[0] != '/') return false;
  field.remove_prefix(1);
  if (!takedigits(field, year) || !field.empty()) return false;
  // The day is checked against 31 whatever the month, and the year is kept as written, so "1/2/85"
  // means year 85.
  if (day < 1 || day > 31 || month < 1 || month > 12 || year > 99999) return false;
  date = {static_cast<int>(day), static_cast<int>(month), static_cast<int>(year)};
  return true;
}

// "212", "16x4", "212:3", "16+24", "16x2:1+512".
bool parseformat(std::string_view field, SignalLine& signal) {
  // The optional parts must come in the order x, :, +, each at most once; otherwise something is
  // left over and the field is refused. "16x2:1+512" sets format 16, 2 samples per frame, skew 1
  // and byte offset 512. Absent parts keep SignalLine's defaults.
  long long value;
  if (!takedigits(field, value) || !isknownformat(value)) return false;
  signal.format = static_cast<int>(value);
  if (!field.empty() && field[0] == 'x') {
    field.remove_prefix(1);
    if (!takedigits(field, value) || value < 1 || value > INT_MAX) return false;
    signal.samplesperframe = static_cast<int>(value);
  }
  if (!field.empty() && field[0] == ':') {
    field.remove_prefix(1);
    if (!takedigits(field, value) || value > INT_MAX) return false;
    signal.skew = static_cast<int>(value);
  }
  if (!field.empty() && field[0] == '+') {
    field.remove_prefix(1);
    if (!takedigits(field, value)) return false;
    signal.byteoffset = value;
  }
  return field.empty();
}

// "200", "200(1024)", "200/mV", "12.84(-1605)/mmHg": what can be read is kept, as the library's
// scanning of these fields does; none of them is checked.
void parsegain(std::string_view field, SignalLine& signal) {
  // "12.84(-1605)/mmHg" gives gain 12.84, baseline -1605 and units "mmHg". A field that starts
  // with no number, such as "/mV", gets gain 0 and still has its units read.
  if (!takefloating(field, signal.gain)) signal.gain = 0;
  if (!field.empty() && field[0] == '(') {
    field.remove_prefix(1);
    signal.baseline = clampint(leadinginteger(field));
    // Records that a baseline was written, which the number alone cannot tell when it is 0.
    signal.hasbaseline = true;
    if (!field.empty() && field[0] == ')') field.remove_prefix(1);
  }
  if (!field.empty() && field[0] == '/') signal.units = std::string(field.substr(1));
}

std::string atline(const Line& line) { return "line " + std::to_string(line.number) + ": "; }

// A field of the header's text, quoted in a message: a file that is no header at all (a link to
// some other file, say) gives away no more of itself than this.
std::string excerpt(std::string_view field) { return cli::printable(field, kexcerptbytes); }

bool parserecordline(const Line& line, std::string_view recordname, Header& header,
                     std::string& error) {
  const std::vector<std::string_view> fields = splitfields(line.text);
  std::string_view name = fields[0];
  // "name/3" declares a record of 3 segments. The count is cut off before the name is compared,
  // and segmentcount stays unset without a slash, which is how parseheader tells the two kinds of
  // header apart.
  const size_t slash = name.find('/');
  if (slash != std::string_view::npos) {
    std::string_view count = name.substr(slash + 1);
    long long segments;
    if (!wholecount(count, INT_MAX, segments) || segments < 1) {
      error = atline(line) + "bad number of segments '" + excerpt(count) + "'";
      return false;
    }
    header.segmentcount = static_cast<int>(segments);
    name = name.substr(0, slash);
  }
  if (name != recordname) {
    error = atline(line) + "record name '" + excerpt(name) + "' does not match '" +
            shown(recordname) + "'";
    return false;
  }
  header.recordname = std::string(name);

  long long value;
  if (fields.size() < 2 || !wholecount(fields[1], INT_MAX, value)) {
    error = atline(line) + "bad number of signals";
    return false;
  }
  header.signalcount = static_cast<int>(value);
  // The fields from here on are optional from the right: a missing one keeps Header's default, but
  // one that is present must parse. Fields after the sixth are ignored.
  if (fields.size() > 2 && !parsefrequency(fields[2], header.frequency)) {
    error = atline(line) + "bad sampling frequency '" + excerpt(fields[2]) + "'";
    return false;
  }
  if (fields.size() > 3 && !wholecount(fields[3], LLONG_MAX, header.length)) {
    error = atline(line) + "bad number of samples '" + excerpt(fields[3]) + "'";
    return false;
  }
  if (fields.size() > 4) {
    // Parsed into a local, so that header.basetime is set only by a time that was accepted.
    BaseTime time;
    if (!parsebasetime(fields[4], time)) {
      error = atline(line) + "bad base time '" + excerpt(fields[4]) + "'";
      return false;
    }
    header.basetime = time;
  }
  if (fields.size() > 5) {
    BaseDate date;
    if (!parsebasedate(fields[5], date)) {
      error = atline(line) + "bad base date '" + excerpt(fields[5]) + "'";
      return false;
    }
    header.basedate = date;
  }
  return true;
}

bool parsesignalline(const Line& line, int number, std::string_view recordname, SignalLine& signal,
                     std::string& error) {
  const std::vector<std::string_view> fields = splitfields(line.text);
  // Only the file name and the format are required and checked. The fields after them are read
  // leniently, so they cannot make the line fail.
  signal.filename = std::string(fields[0]);
  if (fields.size() < 2 || !parseformat(fields[1], signal)) {
    error = atline(line) + "bad format" +
            (fields.size() < 2 ? std::string() : " '" + excerpt(fields[1]) + "'") + " for signal " +
            std::to_string(number);
    return false;
  }
  if (fields.size() > 2) parsegain(fields[2], signal);
  // In the order of the fields on the line, starting with the fourth. The loop stops at the end of
  // the line, leaving later ones at their defaults; "12abc" reads as 12 and "x" as 0.
  int* const integers[] = {&signal.adcresolution, &signal.adczero, &signal.initialvalue,
                           &signal.checksum, &signal.blocksize};
  for (size_t i = 0; i < 5 && 3 + i < fields.size(); ++i) {
    std::string_view field = fields[3 + i];
    *integers[i] = clampint(leadinginteger(field));
  }
  // The initial value is fields[5] and the checksum fields[6], so these tests ask whether each was
  // written at all, whatever its value.
  signal.hasinitialvalue = fields.size() > 5;
  signal.haschecksum = fields.size() > 6;
  if (fields.size() > 8) {
    // Everything after the block size, inner and trailing blanks included.
    const std::string_view blocksize = fields[7];
    // Works from pointers because the fields are views into line.text. In "100.dat 212 200 11 1024
    // 995 -22131 0 MLII" the block size is the "0", and what follows it, less the leading blanks,
    // is "MLII".
    std::string_view rest = line.text.substr(
        static_cast<size_t>(blocksize.data() + blocksize.size() - line.text.data()));
    while (!rest.empty() && isfieldblank(rest.front())) rest.remove_prefix(1);
    signal.description = std::string(rest);
  }
  if (!signal.description) signal.description = defaultdescription(recordname, number);
  return true;
}

bool parsesegmentline(const Line& line, SegmentLine& segment, std::string& error) {
  const std::vector<std::string_view> fields = splitfields(line.text);
  // A segment needs a name and a length, and a length of 0 is accepted. A slash in the name is
  // refused, so a segment cannot carry a segment count of its own or a directory.
  if (fields.size() < 2 || !wholecount(fields[1], LLONG_MAX, segment.length) ||
      fields[0].find('/') != std::string_view::npos) {
    error = atline(line) + "bad segment line";
    return false;
  }
  segment.name = std::string(fields[0]);
  return true;
}

}  // namespace

std::string shown(std::string_view text) { return cli::printable(text, 512); }

std::string defaultdescription(std::string_view recordname, int signal) {
  return "record " + std::string(recordname) + ", signal " + std::to_string(signal);
}

// The record line comes first because it decides how many lines follow and of which kind. On
// failure header may be partly filled and is not to be used.
bool parseheader(std::string_view text, std::string_view recordname, Header& header,
                 std::string& error) {
  header = Header();
  const std::vector<Line> lines = meaningfullines(text);
  if (lines.empty()) {
    error = "no record line";
    return false;
  }
  if (!parserecordline(lines[0], recordname, header, error)) return false;
  header.comments = commentlines(text);

  const size_t wanted = header.segmentcount ? static_cast<size_t>(*header.segmentcount)
                                            : static_cast<size_t>(header.signalcount);
  // Checked before the resizes below, so a header that merely states a huge count is refused
  // without memory being set aside for it. Lines beyond those wanted are ignored.
  if (lines.size() - 1 < wanted) {
    error = "unexpected end of header";
    return false;
  }
  // A multi-segment header lists segments in place of signals, so signalcount is kept from the
  // record line but no signal lines are looked for.
  if (header.segmentcount) {
    header.segments.resize(wanted);
    for (size_t i = 0; i < wanted; ++i) {
      if (!parsesegmentline(lines[1 + i], header.segments[i], error)) return false;
    }
    return true;
  }

  header.signals.resize(wanted);
  for (size_t i = 0; i < wanted; ++i) {
    // Signals are numbered from 0, in messages and in default descriptions alike.
    if (!parsesignalline(lines[1 + i], static_cast<int>(i), header.recordname, header.signals[i],
                         error)) {
      return false;
    }
  }
  // All signals stored in one file share its format.
  std::unordered_map<std::string_view, size_t> firstinfile;
  // The map's keys are views of the names held in header.signals, which must not be resized while
  // the map is in use.
  for (size_t i = 0; i < wanted; ++i) {
    const SignalLine& signal = header.signals[i];
    // Signals whose file name is "~" may differ in format, so they are not compared.
    if (signal.filename == "~") continue;
    // emplace leaves an existing entry alone, so this is the first signal with the same file name,
    // or the signal itself when it is the first. If signals 0 and 2 both name a.dat with formats
    // 212 and 16, signal 2 is compared with signal 0 and refused.
    const SignalLine& first = header.signals[firstinfile.emplace(signal.filename, i).first->second];
    if (first.format != signal.format) {
      error = atline(lines[1 + i]) + "signal " + std::to_string(i) + " has format " +
              std::to_string(signal.format) + " but shares " + excerpt(signal.filename) +
              " with a signal of format " + std::to_string(first.format);
      return false;
    }
  }
  return true;
}

}  // namespace wfdb
