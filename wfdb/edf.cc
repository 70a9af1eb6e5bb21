// Parsing the EDF header: fixed fields at fixed places, each printable text padded with spaces.
#include "edf.h"

#include <cmath>
#include <cstdlib>

namespace wfdb {
namespace {

// The fixed header's fields: where each starts and how long it is.
struct Field {
  // The name opens the error text when the field is refused.
  const char* name;
  size_t at, size;
};
constexpr Field kversion{"version", 0, 8};
constexpr Field krecording{"recording identification", 88, 80};
constexpr Field kdate{"start date", 168, 8};
constexpr Field ktime{"start time", 176, 8};
constexpr Field kheaderbytes{"number of bytes in header", 184, 8};
constexpr Field kreserved{"reserved", 192, 44};
constexpr Field kdatarecords{"number of data records", 236, 8};
constexpr Field kduration{"duration of a data record", 244, 8};
constexpr Field ksignals{"number of signals", 252, 4};

// The result is a view into the caller's bytes, not a copy. A field of nothing but spaces becomes
// empty, which the number readers below refuse.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Leading spaces stay, so a label that starts with a space does not match "EDF Annotations".
std::string_view withouttrailing(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// substr throws when bytes ends before field.at, so the fixed header's 256 bytes must be known to
// be present first; parseedfheader gets that from edfheadersize.
std::string_view fieldof(std::string_view bytes, const Field& field) {
  return bytes.substr(field.at, field.size);
}

bool isdigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number as strtod reads one, without hexadecimal, infinities or NaN: sign, digits with
// an optional point, an optional exponent. The whole text must be the number.
bool isdecimal(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." and "+"
  // fail.
  size_t digits = 0;
  while (i < text.size() && isdigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isdigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < text.size() && isdigit(text[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == text.size();
}

// The syntax check comes first because strtod alone would take "inf", "0x10" or the "12" of "12
// 3". The copy supplies the terminating null that a view lacks. An overflow such as "1e999"
// becomes infinity and is refused, though value has been written by then.
bool readdouble(std::string_view text, double& value) {
  if (!isdecimal(text)) return false;
  const std::string copy(text);
  value = std::strtod(copy.c_str(), nullptr);
  return std::isfinite(value);
}

// A whole number written as any decimal ("200", "+2E2", "200.0").
bool readwhole(std::string_view text, long long& value) {
  double number;
  // Up to 1e15 a double holds every whole number exactly, so the cast below neither rounds nor
  // overflows.
  if (!readdouble(text, number) || number != std::floor(number) || std::fabs(number) > 1e15) {
    return false;
  }
  value = static_cast<long long>(number);
  return true;
}

// Gathers the digits as one integer and tracks the power of ten apart, so no binary fraction is
// involved. "0.0040" gives units 40 and exponent -4, then loses its trailing zero and ends as
// units 4, scale 3.
bool readexact(std::string_view text, Decimal& value) {
  if (!isdecimal(text)) return false;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  __int128 units = 0;
  long long exponent = 0;
  bool fraction = false;
  size_t i = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      fraction = true;
      continue;
    }
    // Tested before the multiplication: ten times 2^100 plus a digit still fits in 127 bits.
    if (units > static_cast<__int128>(1) << 100) return false;
    units = units * 10 + (text[i] - '0');
    // Each digit after the point moves the exponent down: "1.25" is 125 with exponent -2.
    if (fraction) --exponent;
  }
  if (i < text.size()) {
    long long stated = 0;
    bool below = false;
    // isdecimal has made sure that a digit follows the "e" and its optional sign, so text[at]
    // exists.
    size_t at = i + 1;
    if (text[at] == '+' || text[at] == '-') below = text[at++] == '-';
    for (; at < text.size(); ++at) {
      // Keeps the stated exponent at 10009 or less, however many digits it is written with.
      if (stated > 1000) return false;
      stated = stated * 10 + (text[at] - '0');
    }
    exponent += below ? -stated : stated;
  }
  while (exponent < 0 && units != 0 && units % 10 == 0) units /= 10, ++exponent;
  // Zero has no digits to place, so "0e-20" is accepted as 0 with scale 0 instead of failing the
  // limit on places.
  if (units == 0) exponent = 0;
  // More than nine places left after the trailing zeros are gone is a failure, not a rounding.
  if (exponent < -kdecimalplaces) return false;
  // A positive exponent is multiplied out, so scale is never negative: "2E2" becomes units 200,
  // scale 0. The size test also ends the loop early for a huge exponent.
  for (; exponent > 0; --exponent) {
    if (units > static_cast<__int128>(1) << 100) return false;
    units *= 10;
  }
  // The bound of 2^62 lets either sign fit in a long long and leaves aligned room to scale up.
  if (units > static_cast<__int128>(1) << 62) return false;
  value.units = static_cast<long long>(negative ? -units : units);
  value.scale = static_cast<int>(-exponent);
  return true;
}

__int128 powerof10(int n) {
  __int128 power = 1;
  while (n-- > 0) power *= 10;
  return power;
}

// Both on the finer of their two scales.
void aligned(Decimal a, Decimal b, __int128& x, __int128& y) {
  const int scale = a.scale > b.scale ? a.scale : b.scale;
  // Units within 2^62 times at most 10^9 stay below 2^92. For 0.5 and 0.25 the results are 50 and
  // 25, both in hundredths.
  x = a.units * powerof10(scale - a.scale);
  y = b.units * powerof10(scale - b.scale);
}

bool isleap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, as it indexes the table; parseedfheader tests the month before calling.
int daysinmonth(int month, int year) {
  constexpr int kdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isleap(year) ? 29 : kdays[month - 1];
}

// Three two-digit numbers with any one character between them ("dd.mm.yy", "hh.mm.ss").
bool readtriple(std::string_view field, int parts[3]) {
  if (field.size() != 8) return false;
  for (int i = 0; i < 3; ++i) {
    const char high = field[3 * i], low = field[3 * i + 1];
    if (!isdigit(high) || !isdigit(low)) return false;
    parts[i] = (high - '0') * 10 + (low - '0');
  }
  // The separators may be anything but digits, so "01:02:03" passes as well as "01.02.03". Ranges
  // are left to the caller.
  return !isdigit(field[2]) && !isdigit(field[5]);
}

// The four-digit year of an EDF+ recording field "Startdate dd-MMM-yyyy ...", or 0 when it states
// none ("Startdate X") or states it in another form.
int startdateyear(std::string_view recording) {
  constexpr std::string_view kprefix = "Startdate ";
  if (recording.substr(0, kprefix.size()) != kprefix) return 0;
  const std::string_view date = recording.substr(kprefix.size(), 11);
  if (date.size() != 11 || date[2] != '-' || date[6] != '-') return 0;
  // The date must end at a space or at the end of the field, so a fifth year digit makes the
  // result 0.
  if (recording.size() > kprefix.size() + 11 && recording[kprefix.size() + 11] != ' ') return 0;
  int year = 0;
  for (size_t i = 7; i < 11; ++i) {
    if (!isdigit(date[i])) return 0;
    year = year * 10 + (date[i] - '0');
  }
  return year;
}

std::string quoted(std::string_view text) { return "'" + shown(text) + "'"; }

}  // namespace

bool isedfversion(std::string_view first) {
  if (first.size() < 8) return false;
  // The BDF literal is split in two because "B" is a hexadecimal digit and would otherwise be
  // taken into the \xff escape.
  return first.substr(0, 8) == "0       " || first.substr(0, 8) ==
                                                 "\xff"
                                                 "BIOSEMI";
}

bool edfheadersize(std::string_view fixed, long long& headerbytes, std::string& error) {
  if (static_cast<long long>(fixed.size()) < kedffixedbytes) {
    error = "header: the file is shorter than the fixed header's 256 bytes";
    return false;
  }
  long long signals = 0;
  const std::string_view count = trimmed(fieldof(fixed, ksignals));
  if (!readwhole(count, signals)) {
    error = std::string(ksignals.name) + ": " + quoted(count) + " is not a number";
    return false;
  }
  // The count is bounded before it sizes anything. Each signal adds 256 bytes to the fixed 256, so
  // two signals require a stated size of exactly 768.
  if (signals < 1 || signals > kedfsignallimit) {
    error = std::string(ksignals.name) + ": " + quoted(count) + " is not between 1 and " +
            std::to_string(kedfsignallimit);
    return false;
  }
  const std::string_view stated = trimmed(fieldof(fixed, kheaderbytes));
  const long long expected = kedffixedbytes * (signals + 1);
  if (!readwhole(stated, headerbytes) || headerbytes != expected) {
    error = std::string(kheaderbytes.name) + ": " + quoted(stated) + " is not " +
            std::to_string(expected) + " for " + std::to_string(signals) + " signals";
    return false;
  }
  return true;
}

bool parseedfheader(std::string_view bytes, long long filesize, EdfHeader& header,
                    std::string& error) {
  // Starts from defaults so that nothing survives from an earlier parse. After a failure header
  // may be partly filled.
  header = EdfHeader();
  if (bytes.size() < 8 || !isedfversion(bytes)) {
    error = std::string(kversion.name) + ": " + quoted(trimmed(bytes.substr(0, 8))) +
            " is neither EDF's nor BDF's";
    return false;
  }
  header.bdf = bytes[0] == '\xff';
  if (!edfheadersize(bytes, header.headerbytes, error)) return false;
  // Once both sizes pass, every column read below lies inside bytes, since the fields of one
  // signal take 256 bytes in total.
  if (filesize < header.headerbytes || static_cast<long long>(bytes.size()) < header.headerbytes) {
    error = "header: the file holds " + std::to_string(filesize) + " bytes, fewer than its " +
            std::to_string(header.headerbytes) + "-byte header";
    return false;
  }
  // Inverts the size formula: 768 / 256 - 1 is 2 signals.
  const size_t count = static_cast<size_t>(header.headerbytes / kedffixedbytes - 1);

  const std::string_view reserved = fieldof(bytes, kreserved);
  const std::string_view kind = reserved.substr(0, 5);
  header.plus =
      kind == (header.bdf ? "BDF+C" : "EDF+C") || kind == (header.bdf ? "BDF+D" : "EDF+D");
  header.discontinuous = header.plus && kind[4] == 'D';

  const std::string_view records = trimmed(fieldof(bytes, kdatarecords));
  if (!readwhole(records, header.datarecords)) {
    error = std::string(kdatarecords.name) + ": " + quoted(records) + " is not a number";
    return false;
  }
  // -1 is let through as an unknown count; lower values are refused.
  if (header.datarecords < -1) {
    error = std::string(kdatarecords.name) + ": " + quoted(records) + " is negative";
    return false;
  }
  const std::string_view duration = trimmed(fieldof(bytes, kduration));
  if (!readexact(duration, header.duration)) {
    error = std::string(kduration.name) + ": " + quoted(duration) + " is not a number of at most " +
            std::to_string(kdecimalplaces) + " decimal places";
    return false;
  }

  // The signal headers: each field for every signal in turn.
  header.signals.resize(count);
  size_t at = static_cast<size_t>(kedffixedbytes);
  // The lambda captures at by reference, so moving at on by a whole column makes the same call
  // read the next field.
  auto column = [&](size_t width, size_t signal) {
    return bytes.substr(at + width * signal, width);
  };
  for (size_t i = 0; i < count; ++i) {
    EdfSignal& signal = header.signals[i];
    signal.label = std::string(withouttrailing(column(16, i)));
    // Settled in this first pass because the later checks are relaxed for annotation signals.
    signal.annotations = signal.label == (header.bdf ? "BDF Annotations" : "EDF Annotations");
  }
  // With two signals this moves from 256 to 448.
  at += 16 * count + 80 * count;  // past the labels and the transducer types
  for (size_t i = 0; i < count; ++i) {
    header.signals[i].units = std::string(withouttrailing(column(8, i)));
  }
  at += 8 * count;
  struct Number {
    const char* name;
    double EdfSignal::*value;
  };
  constexpr Number knumbers[] = {{"physical minimum", &EdfSignal::physicalminimum},
                                 {"physical maximum", &EdfSignal::physicalmaximum},
                                 {"digital minimum", &EdfSignal::digitalminimum},
                                 {"digital maximum", &EdfSignal::digitalmaximum}};
  for (const Number& number : knumbers) {
    for (size_t i = 0; i < count; ++i) {
      const std::string_view text = trimmed(column(8, i));
      // The annotation signals' numbers say nothing: their bytes are text.
      if (!readdouble(text, header.signals[i].*number.value) && !header.signals[i].annotations) {
        error = std::string(number.name) + " of signal " + std::to_string(i) + ": " + quoted(text) +
                " is not a number";
        return false;
      }
    }
    at += 8 * count;
  }
  at += 80 * count;  // past the prefiltering
  // perrecord counts all signals and gives the record's size; ordinary leaves out annotations and
  // decides whether a duration is required.
  long long perrecord = 0, ordinary = 0;
  const long long data = filesize - header.headerbytes;
  for (size_t i = 0; i < count; ++i) {
    EdfSignal& signal = header.signals[i];
    const std::string_view text = trimmed(column(8, i));
    const std::string name = "samples per data record of signal " + std::to_string(i) + ": ";
    if (!readwhole(text, signal.samplesperrecord)) {
      error = name + quoted(text) + " is not a whole number";
      return false;
    }
    if (signal.samplesperrecord < 0 || (signal.samplesperrecord == 0 && !signal.annotations)) {
      error = name + quoted(text) + (signal.samplesperrecord < 0 ? " is negative" : " is zero");
      return false;
    }
    // The sum is checked after each signal, so the error names the one that takes it over the
    // limit. With 1000 data bytes at two bytes a sample, a total of 500 passes and 501 fails.
    perrecord += signal.samplesperrecord;
    if (!signal.annotations) ordinary += signal.samplesperrecord;
    // One data record must fit in the file, when it holds any data at all.
    if (perrecord > (1LL << 24) || (data > 0 && perrecord * header.samplebytes() > data)) {
      error = name + quoted(text) + " is too large for the file";
      return false;
    }
  }
  header.recordbytes = perrecord * header.samplebytes();
  // Dividing the limit avoids the overflow that multiplying could cause. Afterwards datarecords *
  // perrecord is at most 2^61.
  if (perrecord > 0 && header.datarecords > (1LL << 61) / perrecord) {
    error = std::string(kdatarecords.name) + ": " + quoted(records) + " is too large to read";
    return false;
  }
  // A file of annotations alone may state no duration (one data record of them all).
  if (ordinary > 0 && header.duration.units <= 0) {
    error = std::string(kduration.name) + ": " + quoted(duration) + " is not positive";
    return false;
  }

  // An empty range does not fail the parse; it is recorded on its own signal, leaving the others
  // usable. When both ranges are empty the digital one is reported.
  for (EdfSignal& signal : header.signals) {
    if (signal.annotations) continue;
    if (signal.digitalminimum == signal.digitalmaximum) {
      signal.rangeerror = "its digital minimum equals its digital maximum";
    } else if (signal.physicalminimum == signal.physicalmaximum) {
      signal.rangeerror = "its physical minimum equals its physical maximum";
    }
  }

  int date[3], time[3];
  // These fields are not trimmed, because readtriple needs exactly eight characters.
  const std::string_view datefield = fieldof(bytes, kdate), timefield = fieldof(bytes, ktime);
  if (!readtriple(datefield, date)) {
    error = std::string(kdate.name) + ": " + quoted(datefield) + " is not dd.mm.yy";
    return false;
  }
  if (!readtriple(timefield, time)) {
    error = std::string(ktime.name) + ": " + quoted(timefield) + " is not hh.mm.ss";
    return false;
  }
  // Two digits pivot at 85: "85" is 1985 and "84" is 2084.
  int year = date[2] >= 85 ? 1900 + date[2] : 2000 + date[2];
  // The four-digit year replaces the guess before the day is checked, since 29 February depends on
  // it.
  if (header.plus) {
    if (const int stated = startdateyear(fieldof(bytes, krecording))) year = stated;
  }
  // The month is tested first, so daysinmonth is not reached with an index outside its table.
  if (date[1] < 1 || date[1] > 12 || date[0] < 1 || date[0] > daysinmonth(date[1], year)) {
    error = std::string(kdate.name) + ": " + quoted(datefield) + " is no date in " +
            std::to_string(year);
    return false;
  }
  if (time[0] > 23 || time[1] > 59 || time[2] > 59) {
    error = std::string(ktime.name) + ": " + quoted(timefield) + " is no time of day";
    return false;
  }
  header.date = {date[0], date[1], year};
  header.time = {time[0], time[1], time[2], 0};
  return true;
}

// Reads up to the first \x14 or \x15, so "+1.5\x14\x14" gives units 15, scale 1. The sign is
// required even though readexact would do without it, and text that reaches the end with no such
// byte fails. What follows the onset is not examined.
bool timekeepingonset(std::string_view annotation, Decimal& onset, std::string& error) {
  size_t end = 0;
  while (end < annotation.size() && annotation[end] != '\x14' && annotation[end] != '\x15') ++end;
  const std::string_view text = annotation.substr(0, end);
  if (text.empty() || (text[0] != '+' && text[0] != '-') || end == annotation.size() ||
      !readexact(text, onset)) {
    // Without a terminator the text could be the whole annotation, so the message quotes 40 bytes
    // at most.
    error = "time-keeping annotation " + quoted(text.substr(0, 40)) + " holds no onset";
    return false;
  }
  return true;
}

bool subtract(Decimal a, Decimal b, Decimal& difference) {
  __int128 x, y;
  aligned(a, b, x, y);
  const __int128 units = x - y;
  // Tested in 128 bits before narrowing; on failure difference is left as it was.
  if (units > static_cast<__int128>(1) << 62 || units < -(static_cast<__int128>(1) << 62)) {
    return false;
  }
  // Trailing zeros are kept: 1.5 - 0.5 gives units 10, scale 1. compare still finds that equal to
  // 1, because it aligns scales first.
  difference = {static_cast<long long>(units), a.scale > b.scale ? a.scale : b.scale};
  return true;
}

int compare(Decimal a, Decimal b) {
  __int128 x, y;
  aligned(a, b, x, y);
  return x < y ? -1 : x > y ? 1 : 0;
}

bool samplesbefore(Decimal time, long long perrecord, Decimal duration, long long& samples) {
  // time * perrecord / duration = time.units * perrecord * 10^duration.scale
  //                               / (10^time.scale * duration.units)
  const __int128 numerator =
      static_cast<__int128>(time.units) * perrecord * powerof10(duration.scale);
  const __int128 denominator = powerof10(time.scale) * duration.units;
  // A zero duration makes the denominator 0 and must be turned away before the division. Negative
  // times are refused too, as division truncates toward zero and would round them differently.
  if (time.units < 0 || denominator <= 0) return false;
  // Adds half before truncating. At 250 samples per 1 s record, 0.002 s is 500 / 1000, and (1000 +
  // 1000) / 2000 gives 1.
  const __int128 rounded = (2 * numerator + denominator) / (2 * denominator);
  if (rounded > static_cast<__int128>(1) << 61) return false;
  samples = static_cast<long long>(rounded);
  return true;
}

double persecond(long long count, Decimal duration) {
  if (duration.units <= 0) return 0;
  // The product is formed in a long long, so count * 10^scale must fit one. One sample in 0.004 s
  // is 1000 / 4.
  return static_cast<double>(count * static_cast<long long>(powerof10(duration.scale))) /
         static_cast<double>(duration.units);
}

std::string decimaltext(Decimal value) {
  std::string digits = std::to_string(value.units < 0 ? -value.units : value.units);
  if (value.scale > 0) {
    // Pads until one digit stands before the point: units 5, scale 3 becomes "0005", then "0.005".
    // The sign is added last so that it does not count as a digit.
    if (digits.size() <= static_cast<size_t>(value.scale)) {
      digits.insert(0, static_cast<size_t>(value.scale) + 1 - digits.size(), '0');
    }
    digits.insert(digits.size() - static_cast<size_t>(value.scale), ".");
  }
  return (value.units < 0 ? "-" : "") + digits;
}

}  // namespace wfdb
