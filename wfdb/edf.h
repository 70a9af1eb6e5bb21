// The header of a European Data Format file (EDF, EDF+ or BDF), parsed: the fixed header, then one
// header per signal; and the time-keeping list that opens an EDF+ data record. Knows nothing of
// files: it is given bytes and the file's size.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "header.h"

namespace wfdb {

// A decimal number held exactly, units / 10^scale: durations and onsets place data records by
// sums and comparisons that binary fractions would get wrong.
struct Decimal {
  long long units = 0;
  int scale = 0;  // 0 to kdecimalplaces
};
constexpr int kdecimalplaces = 9;

struct EdfSignal {
  std::string label;  // trailing spaces removed
  std::string units;
  double physicalminimum = 0, physicalmaximum = 0;
  double digitalminimum = 0, digitalmaximum = 0;
  long long samplesperrecord = 0;
  bool annotations = false;  // "EDF Annotations" or "BDF Annotations": text, never samples
  std::string rangeerror;    // why its physical values are undefined; empty when they are defined
};

struct EdfHeader {
  bool bdf = false;            // 24-bit samples
  bool plus = false;           // EDF+ or BDF+
  bool discontinuous = false;  // EDF+D or BDF+D: data records may have gaps between them
  long long headerbytes = 0;
  long long datarecords = -1;  // as stated; -1 when the writer did not know
  Decimal duration;            // of one data record, in seconds
  BaseDate date;
  BaseTime time;
  std::vector<EdfSignal> signals;
  long long recordbytes = 0;  // of one data record, all signals
  int samplebytes() const { return bdf ? 3 : 2; }
};

constexpr long long kedffixedbytes = 256;
constexpr int kedfsignallimit = 4096;

// Whether a file's first bytes hold the version of an EDF ("0") or BDF (0xFF "BIOSEMI") file.
bool isedfversion(std::string_view first);

// The whole header's size as the fixed header states it, checked against its number of signals;
// false with error naming the field.
bool edfheadersize(std::string_view fixed, long long& headerbytes, std::string& error);

// Parses the whole header (bytes holds at least headerbytes of them). filesize is the size of the
// file, which must hold the header and, when it holds any data, one whole data record. False with
// error naming the field.
bool parseedfheader(std::string_view bytes, long long filesize, EdfHeader& header,
                    std::string& error);

// The onset of a data record's time-keeping list, read from the start of the record's first
// annotation signal ("+T\x14\x14"), in seconds after the file's start time.
bool timekeepingonset(std::string_view annotation, Decimal& onset, std::string& error);

// Exact arithmetic on decimals: false when the result does not fit.
bool subtract(Decimal a, Decimal b, Decimal& difference);
int compare(Decimal a, Decimal b);  // -1, 0 or 1
// The number of samples at perrecord samples per data record of duration seconds that lie before
// time, rounded to the nearest (half up); time must not be negative.
bool samplesbefore(Decimal time, long long perrecord, Decimal duration, long long& samples);
std::string decimaltext(Decimal value);
// count / duration, per second: one division of two whole numbers, so the nearest double (a rate
// of 250 from 1 sample in 0.004 s is 250 exactly). 0 for a duration that is not positive.
double persecond(long long count, Decimal duration);

}  // namespace wfdb
