// The signal text file: white-space separated numbers, each converted exactly as the C library's
// strtof (the scanf "%f" conversion) converts it, read in chunks without holding the whole file.
// The common short decimals are converted inline by a correctly rounded fast path; everything
// else goes to from_chars or strtof itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Converts the number at begin, a character that is not white space, exactly as strtof would,
// looking no further than limit (the end of the text, or anywhere past the next white space).
// Returns the end of what was converted, or begin when no number starts there.
const char* parsesample(const char* begin, const char* limit, float& value);

// A signal text file being read, number by number.
class SignalText {
 public:
  static constexpr size_t kchunksize = size_t{256} << 10;
  // A single value may be this long (a run of digits, say); a longer one is refused rather than
  // buffered without bound.
  static constexpr size_t klongestvalue = size_t{16} << 20;

  // chunksize: how much of the file is read at a time (tests and fuzzers make it small).
  explicit SignalText(const char* path, size_t chunksize = kchunksize);
  // Reads an open descriptor, such as standard input, without closing it; name is what messages
  // call it.
  SignalText(int fd, std::string name, size_t chunksize = kchunksize);
  ~SignalText();
  SignalText(const SignalText&) = delete;
  SignalText& operator=(const SignalText&) = delete;

  // Whether the file could be opened and a read buffer allocated.
  bool isopen() const { return fd_ >= 0 && buffer_; }

  enum class Outcome { complete, end, notanumber, readerror, toolong };
  // Converts the next count numbers into samples, counting them in read, and calls
  // afterevery(i) once samples[i] is there; stops early at the end of the file, at text that is
  // not a number, or when reading fails.
  //
  // afterevery must be copyable and assignable. Runs of plain decimals are converted in a loop
  // that calls nothing else and works on a copy of afterevery, assigned back when the run ends,
  // so that state the function object carries (a running sum, say) stays in registers.
  template <class AfterEvery>
  Outcome readsamples(float* samples, int count, int& read, AfterEvery&& afterevery);

  // "path: why" for a file that did not open, or for the outcome of readsamples after read values
  // when wanted were asked for. Text that is not a number is shown, escaped and cut short, with
  // its line number.
  std::string openfailure() const;
  std::string failure(Outcome outcome, long long read, long long wanted) const;

 private:
  void open(size_t chunksize);
  Outcome refill();
  long long linenumber(const char* at) const;

  // Converts plain decimals from cursor on, up to complete, into samples[read] onwards, until
  // count; returns where it stopped. Out of line and calling nothing, for the reason above.
  template <class AfterEvery>
  [[gnu::noinline]] static const char* readplain(const char* cursor, const char* complete,
                                                 const char* filled, float* samples, int& read,
                                                 int count, AfterEvery& afterevery);

  std::string path_;  // as messages show it
  int fd_;
  bool ownsfd_;
  int errno_ = 0;
  // Line breaks in the text before the buffer's start, for messages: counted as the text passes,
  // except in a regular file, whose lines are counted again only when a message needs them.
  bool regularfile_ = false;
  long long lines_ = 0;
  unsigned long long consumed_ = 0;  // bytes before the buffer's start
  size_t capacity_;
  std::unique_ptr<char[]> buffer_;  // the text read, then padding of NUL bytes
  const char* cursor_ = nullptr;    // the next character to convert
  const char* complete_ = nullptr;  // every number that starts before it is whole in the buffer
  const char* filled_ = nullptr;    // the end of the text read
  bool atend_ = false;
};

namespace signaltext {

// White space as strtof and scanf see it in the C locale: space, \t, \n, \v, \f, \r.
struct BlankTable {
  bool blank[256] = {};
  constexpr BlankTable() {
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) blank[c] = true;
  }
};
inline constexpr BlankTable kblanks;
inline bool isblankchar(char c) { return kblanks.blank[static_cast<unsigned char>(c)]; }

// Powers of ten that a float holds exactly (5^10 < 2^24).
constexpr float kexactpowers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                  1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
constexpr uint64_t kexactmantissa = uint64_t{1} << 24;
constexpr int kmaxdigits = 19;  // decimal digits that always fit in 64 bits
constexpr float ksigns[] = {1.0f, -1.0f};

// The rare cases, out of line: strtof on the run of text at begin, and decimals too long for the
// fast path (from_chars, or strtof where from_chars declines).
const char* bystrtof(const char* begin, const char* limit, float& value);
const char* convertlong(const char* begin, const char* digitsbegin, const char* end,
                        const char* limit, float& value);

// Converts the number at begin as strtof would. A plain decimal ([sign] digits [. digits]
// [e [sign] digits] followed by white space or the end) is converted here; anything else
// (hexadecimal, inf, nan, trailing text) is left to the C library. Where terminated is true the
// caller guarantees NUL bytes after limit, so that runs of digits need no bounds checks.
//
// Where plainonly is true nothing is called: numbers the fast path cannot convert give nullptr
// (and no value), and the caller converts them with plainonly false. A loop built on it keeps its
// floating-point state in registers, as no call clobbers them.
template <bool terminated, bool plainonly = false>
[[gnu::always_inline]] inline const char* convert(const char* begin, const char* limit,
                                                  float& value) {
  if (begin >= limit) return plainonly ? nullptr : begin;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(begin);
  const unsigned char* const end = reinterpret_cast<const unsigned char*>(limit);
  // Appends the digits at p to mantissa, which wraps silently beyond 19 digits: it is only used
  // when there are no more.
  auto takedigits = [end](const unsigned char* p, uint64_t& mantissa) {
    for (unsigned digit; (terminated || p < end) && (digit = *p - 48u) < 10; ++p) {
      mantissa = mantissa * 10 + digit;
    }
    return p;
  };
  // Whether *q may be read; past limit it is a NUL byte where terminated, which no test below
  // takes for part of a number.
  auto readable = [end](const unsigned char* q) { return terminated || q < end; };
  const bool negative = *p == '-';
  p += (*p == '-') | (*p == '+');
  const unsigned char* const digitsbegin = p;
  uint64_t mantissa = 0;
  p = takedigits(p, mantissa);
  ptrdiff_t digits = p - digitsbegin, fractiondigits = 0;
  if (readable(p) && *p == '.') {
    const unsigned char* const fractionbegin = ++p;
    p = takedigits(p, mantissa);
    fractiondigits = p - fractionbegin;
    digits += fractiondigits;
  }
  if (digits == 0) return plainonly ? nullptr : bystrtof(begin, limit, value);
  int exponent = 0;
  if (readable(p) && (*p | 0x20) == 'e') {
    const unsigned char* q = p + 1;
    const bool negativeexponent = readable(q) && *q == '-';
    if (readable(q) && (*q == '-' || *q == '+')) ++q;
    if (readable(q) && *q - 48u < 10) {
      for (; readable(q) && *q - 48u < 10; ++q) {
        if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
      }
      if (negativeexponent) exponent = -exponent;
      p = q;
    }  // otherwise the 'e' is not part of the number, as for strtof
  }
  const char* const stop = reinterpret_cast<const char*>(p);
  // The number must end at white space or at limit.
  if (terminated ? !isblankchar(static_cast<char>(*p)) && p < end
                 : p < end && !isblankchar(static_cast<char>(*p))) {
    return plainonly ? nullptr : bystrtof(begin, limit, value);
  }

  // Clinger's fast path: the mantissa and the power of ten are exact floats, so one correctly
  // rounded operation gives the correctly rounded result.
  const ptrdiff_t power = exponent - fractiondigits;
  if (digits > kmaxdigits || mantissa > kexactmantissa || power < -10 || power > 10) {
    if (plainonly) return nullptr;
    return convertlong(begin, reinterpret_cast<const char*>(digitsbegin), stop, limit, value);
  }
  const float exact = static_cast<float>(mantissa);
  const float magnitude = power < 0 ? exact / kexactpowers[-power] : exact * kexactpowers[power];
  value = magnitude * ksigns[negative];  // exact either way, and no branch on the sign
  return stop;
}

}  // namespace signaltext

template <class AfterEvery>
const char* SignalText::readplain(const char* cursor, const char* complete, const char* filled,
                                  float* samples, int& read, int count, AfterEvery& afterevery) {
  AfterEvery local = afterevery;
  int n = read;
  while (n < count) {
    while (cursor < complete && signaltext::isblankchar(*cursor)) ++cursor;
    if (cursor >= complete) break;
    const char* const stop = signaltext::convert<true, true>(cursor, filled, samples[n]);
    if (!stop) break;
    cursor = stop;
    local(n);
    ++n;
  }
  afterevery = local;
  read = n;
  return cursor;
}

template <class AfterEvery>
SignalText::Outcome SignalText::readsamples(float* samples, int count, int& read,
                                            AfterEvery&& afterevery) {
  int n = 0;
  Outcome outcome = Outcome::complete;
  while (n < count) {
    cursor_ = readplain(cursor_, complete_, filled_, samples, n, count, afterevery);
    if (n == count) break;
    while (cursor_ < complete_ && signaltext::isblankchar(*cursor_)) ++cursor_;
    if (cursor_ < complete_) {
      // Something the plain loop leaves: a rarer form of number, or text that is not one.
      const char* const stop = signaltext::convert<true>(cursor_, filled_, samples[n]);
      if (stop == cursor_) {
        outcome = Outcome::notanumber;
        break;
      }
      cursor_ = stop;
      afterevery(n);
      ++n;
      continue;
    }
    if (atend_) {
      outcome = Outcome::end;
      break;
    }
    outcome = refill();
    if (outcome != Outcome::complete) break;
  }
  read = n;
  return outcome;
}

// Reads the first count values of the file at path into samples. Anything after them is never
// looked at. On failure returns false with error set to "path: reason".
bool readsignaltext(const char* path, float* samples, int count, std::string& error);
