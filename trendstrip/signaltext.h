// The signal text file: white-space separated numbers, each converted exactly as the C library's
// strtof (the scanf "%f" conversion) converts it, read in chunks without holding the whole file.
// The common short decimals are converted inline by a correctly rounded fast path; everything
// else goes to from_chars or strtof itself.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace signaltext {

// The layout of the last plain decimal read, past its minus sign: where its digits are, the byte
// of its point if it has one, and the white space byte after it, with what converting the next
// number of the same layout takes. Signal files write every value alike, so that the next number
// is checked against it and converted from one 8-byte word, without a loop over its characters,
// and the reading moves on by a fixed step that the processor need not wait for.
struct Layout {
  // Bytes of the word that must be exactly as in the last number (the point), and the high bit
  // of each byte that must be a digit. No word matches the initial state: its first byte would
  // have to be both a point and a digit.
  uint64_t fixedmask = 0xff, fixedbytes = '.', digitbits = 0x80;
  uint64_t integermask = 0, fractionmask = 0;  // the digits' bytes before and after the point
  int shift = 0;                               // moves the last digit to the highest byte
  int length = 0;                              // the number's, 1 to 8
  char blank = 0;                              // the white space byte after it
  double scale = 1;                            // 10^-(digits after the point), as in kscales
};

}  // namespace signaltext

// Converts the number at begin, a character that is not white space, exactly as strtof would,
// looking no further than limit (the end of the text, or anywhere past the next white space).
// Returns the end of what was converted, or begin when no number starts there.
const char* parsesample(const char* begin, const char* limit, float& value);

// A signal text file being read, number by number.
class SignalText {
 public:
  // Reads of 128 KiB copy as fast as any larger ones here, and their buffer stays in the
  // processor's second-level cache while the numbers are converted from it.
  static constexpr size_t kchunksize = size_t{128} << 10;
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
                                                 int count, AfterEvery& afterevery,
                                                 signaltext::Layout& layout);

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
  signaltext::Layout layout_;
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

// 10^-10 to 10^10 in double precision, indexed by the power plus 10. The positive powers and
// their products with a mantissa of at most 2^24 are exact (5^10 * 2^24 < 2^53). A negative
// power is rounded, and so is the product; yet the product rounded to float is the correctly
// rounded quotient mantissa / 10^k, as checked for every mantissa from 0 to 2^24 and every k
// from 1 to 10. A multiplication keeps the divider free for the moving average, whose chain of
// dependent operations waits for it.
constexpr double kscales[] = {1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0,
                              1e1,   1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10};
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

  // Clinger's fast path: the mantissa and the power of ten are exact floats, so the correctly
  // rounded quotient or product is the correctly rounded result (obtained as kscales says).
  const ptrdiff_t power = exponent - fractiondigits;
  if (digits > kmaxdigits || mantissa > kexactmantissa || power < -10 || power > 10) {
    if (plainonly) return nullptr;
    return convertlong(begin, reinterpret_cast<const char*>(digitsbegin), stop, limit, value);
  }
  const float magnitude = static_cast<float>(static_cast<double>(mantissa) * kscales[power + 10]);
  value = magnitude * ksigns[negative];  // exact either way, and no branch on the sign
  return stop;
}

// The high bit of each byte of word that is not an ASCII digit. Adding 6 carries into the next
// byte only from a byte of 0xfa or more, and the carry can make that next byte look like a
// non-digit but never like a digit: the test errs only towards the general conversion.
inline uint64_t nondigitbits(uint64_t word) {
  constexpr uint64_t kones = 0x0101010101010101;
  const uint64_t high = word & (kones * 0xf0), sixmore = (word + kones * 6) & (kones * 0xf0);
  const uint64_t different = (high ^ (kones * 0x30)) | (sixmore ^ (kones * 0x30));
  return (different | ((different & (kones * 0x7f)) + kones * 0x7f)) & (kones * 0x80);
}

inline uint64_t loadword(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// Learns the layout of the number at p (past any minus sign) that convert has just converted,
// up to stop, a white space byte; false where it is not digits with at most one point, 8 bytes
// at most, and at most 7 digits in all (so that the mantissa is exact).
inline bool learnlayout(const char* p, const char* stop, Layout& layout) {
  const ptrdiff_t length = stop - p;
  if (length < 1 || length > 8) return false;
  Layout learnt;
  learnt.fixedmask = learnt.fixedbytes = learnt.digitbits = 0;
  int integerdigits = 0, fractiondigits = 0;
  bool point = false;
  for (int i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c - 48u < 10) {
      learnt.digitbits |= uint64_t{0x80} << (8 * i);
      (point ? fractiondigits : integerdigits) += 1;
    } else if (c == '.' && !point) {
      point = true;
      learnt.fixedmask |= uint64_t{0xff} << (8 * i);
      learnt.fixedbytes |= uint64_t{c} << (8 * i);
    } else {
      return false;
    }
  }
  const int digits = integerdigits + fractiondigits;
  if (digits == 0 || digits > 7 || !isblankchar(*stop)) return false;
  learnt.integermask = (uint64_t{1} << (8 * integerdigits)) - 1;
  learnt.fractionmask = fractiondigits > 0 ? ((uint64_t{1} << (8 * fractiondigits)) - 1)
                                                 << (8 * (integerdigits + 1))
                                           : 0;
  learnt.shift = 8 * (8 - digits);
  learnt.length = static_cast<int>(length);
  learnt.blank = *stop;
  learnt.scale = kscales[10 - fractiondigits];
  layout = learnt;
  return true;
}

// Converts the number at p (past any minus sign, which negative tells) if it is laid out as the
// last one, with the same white space after it; returns the end of that white space, or nullptr.
// Every byte up to it is checked, and it is text (the padding is NUL bytes), so nothing past the
// text is taken; yet p must be followed by at least 8 readable bytes, as in a terminated buffer.
[[gnu::always_inline]] inline const char* convertlaidout(const char* p, bool negative,
                                                         const Layout& layout, float& value) {
  const uint64_t word = loadword(p);
  if (((nondigitbits(word) & layout.digitbits) | ((word ^ layout.fixedbytes) & layout.fixedmask)) !=
          0 ||
      p[layout.length] != layout.blank) {
    return nullptr;
  }
  // The digits' values side by side, the point squeezed out and the last digit moved to the
  // highest byte; then combined pairwise, the first digit the most significant.
  const uint64_t values = word & 0x0f0f0f0f0f0f0f0f;  // a digit's low four bits are its value
  uint64_t joined = ((values & layout.integermask) | ((values & layout.fractionmask) >> 8))
                    << layout.shift;
  joined = (joined * 10 + (joined >> 8)) & 0x00ff00ff00ff00ff;
  joined = ((joined * (100 * (uint64_t{1} << 16) + 1)) >> 16) & 0x0000ffff0000ffff;
  const uint64_t mantissa = (joined * (10000 * (uint64_t{1} << 32) + 1)) >> 32;
  value = static_cast<float>(static_cast<double>(mantissa) * layout.scale) * ksigns[negative];
  return p + layout.length + 1;
}

}  // namespace signaltext

template <class AfterEvery>
const char* SignalText::readplain(const char* cursor, const char* complete, const char* filled,
                                  float* samples, int& read, int count, AfterEvery& afterevery,
                                  signaltext::Layout& layout) {
  AfterEvery local = afterevery;
  signaltext::Layout laidout = layout;
  int n = read;
  while (n < count && cursor < complete) {
    // A number laid out as the last one: every byte it takes, and the white space after it, is
    // checked, so a number that starts before complete is whole there.
    const bool negative = *cursor == '-';
    if (const char* const stop =
            signaltext::convertlaidout(cursor + negative, negative, laidout, samples[n])) {
      cursor = stop;
    } else {
      while (cursor < complete && signaltext::isblankchar(*cursor)) ++cursor;
      if (cursor >= complete) break;
      const char* const end = signaltext::convert<true, true>(cursor, filled, samples[n]);
      if (!end) break;
      const char* const digits = cursor + (*cursor == '-');
      if (end >= filled || !signaltext::learnlayout(digits, end, laidout)) {
        laidout = signaltext::Layout();
      }
      cursor = end;
    }
    local(n);
    ++n;
  }
  afterevery = local;
  layout = laidout;
  read = n;
  return cursor;
}

template <class AfterEvery>
SignalText::Outcome SignalText::readsamples(float* samples, int count, int& read,
                                            AfterEvery&& afterevery) {
  int n = 0;
  Outcome outcome = Outcome::complete;
  while (n < count) {
    cursor_ = readplain(cursor_, complete_, filled_, samples, n, count, afterevery, layout_);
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
