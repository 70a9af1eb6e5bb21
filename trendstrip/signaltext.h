// The signal text file: white-space separated numbers, each converted exactly as the C library's
// strtof (the scanf "%f" conversion) converts it, read in chunks without holding the whole file.
// Short plain decimals of any layout are converted inline by a correctly rounded fast path, the
// text classified 64 bytes at a time and each number taken from one 8-byte word; everything else
// goes to from_chars or strtof itself.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace signaltext {

// The layout of the last plain decimal read, past its minus sign: where its digits are, the byte
// of its point if it has one, and the white space byte after it, with what converting the next
// number of the same layout takes. Signal files often write every value alike, so that the next
// number is checked against it and converted from one 8-byte word, and the reading moves on by a
// fixed step that the processor need not wait for.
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
  // NUL bytes kept after the text read: the conversion looks at up to 64 bytes from the start of
  // any number in the text, and NUL ends none.
  static constexpr size_t kpadding = 64;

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
  // afterevery(samples + i), a const float*, once samples[i] is there; stops early at the end of
  // the file, at text that is not a number, or when reading fails. (Given where the value is, a
  // function object that also reads the values before it needs no pointer of its own to each.)
  //
  // afterevery must be copyable and assignable. Runs of plain decimals are converted in loops
  // that call nothing else (but each other, where a run of alike numbers starts or ends) and
  // work on a copy of afterevery, assigned back when the run ends, so that state the function
  // object carries (a running sum, say) stays in registers.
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

  // Converts plain decimals from cursor on, up to complete, into out onwards, up to end; returns
  // where it stopped, out past the last sample. Out of line and calling nothing but readalike,
  // for the reason above.
  template <class AfterEvery>
  [[gnu::noinline]] static const char* readplain(const char* cursor, const char* complete,
                                                 const char* filled, float*& out, float* end,
                                                 AfterEvery& afterevery,
                                                 signaltext::Layout& layout);
  // The same for a run of numbers laid out as layout says, stopping at the first that is not.
  // Apart from readplain, whose classification's constants would otherwise take registers that
  // the run's own state (the function object's) needs: a run loop inside it spills that state to
  // memory on every number, and text of one layout is read several percent slower.
  template <class AfterEvery>
  [[gnu::noinline]] static const char* readalike(const char* cursor, const char* complete,
                                                 float*& out, float* end, AfterEvery& afterevery,
                                                 const signaltext::Layout& layout);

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
  std::unique_ptr<char[]> buffer_;  // the text read, then kpadding NUL bytes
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

// The Layout of a number past its minus sign, by the point's place in it (its length where there
// is none) and its length, each to 15, without the white space after it. Layouts that no number
// has, or with more than 7 digits (whose mantissa may not be exact), match nothing.
inline constexpr int runlayoutindex(int point, int length) {
  return ((point & 15) << 4) | (length & 15);
}

struct RunLayouts {
  Layout layouts[256];
  constexpr RunLayouts() {
    for (int length = 1; length <= 8; ++length) {
      for (int point = 0; point <= length; ++point) {
        const bool haspoint = point < length;
        const int integerdigits = point, fractiondigits = haspoint ? length - point - 1 : 0;
        const int digits = integerdigits + fractiondigits;
        if (digits < 1 || digits > 7) continue;
        Layout& layout = layouts[runlayoutindex(point, length)];
        layout.fixedmask = haspoint ? uint64_t{0xff} << (8 * point) : 0;
        layout.fixedbytes = haspoint ? uint64_t{'.'} << (8 * point) : 0;
        layout.digitbits = 0;
        for (int i = 0; i < length; ++i) {
          if (i != point) layout.digitbits |= uint64_t{0x80} << (8 * i);
        }
        layout.integermask = (uint64_t{1} << (8 * integerdigits)) - 1;
        layout.fractionmask = fractiondigits > 0
                                  ? ((uint64_t{1} << (8 * fractiondigits)) - 1) << (8 * (point + 1))
                                  : 0;
        layout.shift = 8 * (8 - digits);
        layout.length = length;
        layout.scale = kscales[10 - fractiondigits];
      }
    }
  }
};
inline constexpr RunLayouts krunlayouts;

// What each of 64 bytes of text is, one bit per byte, the first byte lowest: white space, points,
// minus signs, and bytes that no short plain decimal holds (anything but these and digits).
struct ByteClasses {
  uint64_t blanks = 0, points = 0, minuses = 0, others = 0;
};

inline ByteClasses classify(const char* p) {
  ByteClasses classes;
#if defined(__SSE2__)
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    // A byte is in a range when subtracting its start leaves at most the range's width.
    const auto inrange = [bytes](char first, char last) {
      const __m128i offset = _mm_sub_epi8(bytes, _mm_set1_epi8(first));
      return _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(static_cast<char>(last - first))),
                            offset);
    };
    const __m128i blank =
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), inrange('\t', '\r'));
    const __m128i point = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('.'));
    const __m128i minus = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('-'));
    const __m128i known =
        _mm_or_si128(_mm_or_si128(blank, inrange('0', '9')), _mm_or_si128(point, minus));
    const auto bits = [i](__m128i flags) {
      return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(flags)) & 0xffff)
             << (16 * i);
    };
    classes.blanks |= bits(blank);
    classes.points |= bits(point);
    classes.minuses |= bits(minus);
    classes.others |= bits(known) ^ (uint64_t{0xffff} << (16 * i));
  }
#else
  for (int i = 0; i < 64; ++i) {
    const char c = p[i];
    const uint64_t bit = uint64_t{1} << i;
    if (isblankchar(c))
      classes.blanks |= bit;
    else if (c == '.')
      classes.points |= bit;
    else if (c == '-')
      classes.minuses |= bit;
    else if (c < '0' || c > '9')
      classes.others |= bit;
  }
#endif
  return classes;
}

// How to convert a short plain decimal of a given layout from the 8 bytes at its start: which
// bytes hold the digits before and after the point, how far each moves so that the point is
// squeezed out and the last digit ends in the highest byte, and the power of ten to scale by,
// negative for a minus sign. Indexed by the layout's key: a bit for the minus sign (the lowest),
// one for the point and one for the white space after the number, at their places from its
// start. Keys of no such layout, and layouts of more than 8 bytes or with 8 digits (whose mantissa
// may not be exact as a float) or none, are marked invalid. A point at the start would take the
// minus sign's bit: such numbers are left to the general conversion.
struct DecimalLayout {
  uint64_t integermask = 0, fractionmask = 0;
  double scale = 0;
  uint8_t integershift = 0, fractionshift = 0, invalid = 1;
};

inline constexpr unsigned layoutkey(bool negative, int point, int length) {
  return (negative ? 1u : 0u) | (point < length ? 1u << point : 0u) | 1u << length;
}

struct DecimalLayouts {
  DecimalLayout layouts[512];
  constexpr DecimalLayouts() {
    for (int negative = 0; negative < 2; ++negative) {
      for (int length = 1; length <= 8; ++length) {
        for (int point = 1; point <= length; ++point) {
          const int integerdigits = point - negative;
          const int fractiondigits = point < length ? length - point - 1 : 0;
          if (integerdigits + fractiondigits == 0 || integerdigits + fractiondigits > 7) continue;
          DecimalLayout& layout = layouts[layoutkey(negative, point, length)];
          const auto bytes = [](int from, int to) {  // bytes from to to - 1
            return to > from ? (~uint64_t{0} >> (64 - 8 * (to - from))) << (8 * from) : 0;
          };
          layout.integermask = bytes(negative, point);
          layout.fractionmask = point < length ? bytes(point + 1, length) : 0;
          layout.fractionshift = static_cast<uint8_t>(8 * (8 - length));
          layout.integershift = static_cast<uint8_t>(8 * (8 - length) + (point < length ? 8 : 0));
          layout.scale = negative ? -kscales[10 - fractiondigits] : kscales[10 - fractiondigits];
          layout.invalid = 0;
        }
      }
    }
  }
};
inline constexpr DecimalLayouts kdecimallayouts;

// The numbers in 64 bytes of text that start at p (p itself is not white space), converted one
// after another by next. Where each number starts and ends, and whether it is a short plain
// decimal, is found for all 64 bytes at once, so that converting a number need not wait for the
// one before to find its end, and the loop that converts them does little else: what the
// numbers converted have in common is worked out once they are.
class ShortDecimals {
 public:
  static constexpr int kalikebeforerun = 6;
  // The first most numbers that start before complete (all of which end there), up to the first
  // that is not a short plain decimal of a valid layout.
  [[gnu::always_inline]] ShortDecimals(const char* p, const char* complete, int most) : p_(p) {
    const ByteClasses classes = classify(p);
    const uint64_t blanks = classes.blanks;
    const uint64_t before = complete - p >= 64 ? ~uint64_t{0} : (uint64_t{1} << (complete - p)) - 1;
    starts_ = allstarts_ = ~blanks & ((blanks << 1) | 1) & before;
    ends_ = blanks & ~(blanks << 1) & before;  // the white space byte after each number
    points_ = classes.points;
    minuses_ = classes.minuses;
    marks_ = points_ | minuses_;
    // Bytes no such number holds: besides the others, a minus sign that does not start it, a
    // point that does (its bit in the layout's key is the sign's), and a ninth byte (the last of
    // 9 that are not white space), which the key would lose. (A second point leaves a key of no
    // layout.)
    const uint64_t text = ~blanks;
    uint64_t nine = text & (text >> 1);
    nine &= nine >> 2;
    nine &= nine >> 4;
    nine &= text >> 8;
    const uint64_t others =
        classes.others | (minuses_ & ~starts_) | (points_ & starts_) | (nine << 8);
    if (others != 0) {  // only the numbers before the one that holds the first
      const uint64_t first = others & -others;
      const uint64_t upto = allstarts_ & (first | (first - 1));
      ends_ &= (uint64_t{1} << (63 - __builtin_clzll(upto | 1))) - 1;
    }
    if (most < 32) {  // 64 bytes hold no more numbers than that
      uint64_t later = ends_;
      for (int i = 0; i < most; ++i) later &= later - 1;
      ends_ &= ~later;
    }
    allends_ = ends_;
  }

  // Whether a number is left to convert.
  bool more() const { return ends_ != 0; }

  // Converts the next number: an optional minus sign, then digits with at most one point among
  // them, not first, at least one digit and at most 7, and at most 8 bytes in all, as the
  // constructor found. False where its layout is not valid, leaving it to the general
  // conversion. One branch for every layout: the bytes are taken from one word, the layout found
  // by the bits of the sign, the point and the end. more() must be true, and the text padded so
  // that 8 bytes may be read from any number's start.
  [[gnu::always_inline]] bool next(float& value) {
    constexpr uint64_t kones = 0x0101010101010101;
    const int start = __builtin_ctzll(starts_);
    const uint64_t startbit = starts_ & -starts_, endbit = ends_ & -ends_;
    const uint64_t key = ((marks_ & (endbit - startbit)) | endbit) >> start;
    const DecimalLayout& layout = kdecimallayouts.layouts[key & 511];
    const uint64_t word = loadword(p_ + start);
    // The digits' values side by side, the point squeezed out and the last digit in the highest
    // byte; then combined pairwise, the first digit the most significant.
    const uint64_t values = (((word & layout.integermask) << layout.integershift) |
                             ((word & layout.fractionmask) << layout.fractionshift)) &
                            (kones * 0x0f);  // a digit's low four bits are its value
    uint64_t joined = (values * 10 + (values >> 8)) & 0x00ff00ff00ff00ff;
    joined = ((joined * (100 * (uint64_t{1} << 16) + 1)) >> 16) & 0x0000ffff0000ffff;
    const uint64_t mantissa = (joined * (10000 * (uint64_t{1} << 32) + 1)) >> 32;
    if (layout.invalid) return false;
    // The product rounded to float is the correctly rounded quotient (kscales), and rounding is
    // the same either side of zero.
    value = static_cast<float>(static_cast<double>(mantissa) * layout.scale);
    starts_ &= starts_ - 1;
    ends_ &= ends_ - 1;
    return true;
  }

  // Past the white space byte after the last number converted; p if none was.
  const char* stop() const {
    const uint64_t converted = allends_ & ~ends_;
    return converted == 0 ? p_ : p_ + 64 - __builtin_clzll(converted);
  }

  // The layout, past their signs, of the numbers converted, when they are all laid out alike
  // and enough of them to be taken for a run rather than chance (in text of varying layout runs
  // are short, and trying the layout of one costs more than it saves); nullptr otherwise.
  const Layout* alike() const {
    const uint64_t ends = allends_ & ~ends_;
    uint64_t beyond = ends;  // without the first kalikebeforerun - 1 (no call to count them)
    for (int i = 1; i < kalikebeforerun; ++i) beyond &= beyond - 1;
    if (beyond == 0) return nullptr;
    const int last = 63 - __builtin_clzll(ends);
    const uint64_t converted = (uint64_t{2} << last) - 1;  // up to the last one's end (or all)
    const uint64_t starts = allstarts_ & converted, negatives = starts & minuses_;
    const uint64_t digits = (starts & ~negatives) | (negatives << 1);  // where each sign ends
    const uint64_t points = points_ & converted;
    const int first = 63 - __builtin_clzll(digits);  // the last number's, past its sign
    const int length = last - first;
    const int point = __builtin_ctzll((points >> first) | (uint64_t{1} << length));
    if ((digits << length) != ends || (point < length ? digits << point : 0) != points) {
      return nullptr;
    }
    return &krunlayouts.layouts[runlayoutindex(point, length)];
  }

 private:
  const char* p_;
  uint64_t starts_, ends_, marks_;  // marks: points and minus signs
  uint64_t allstarts_, allends_, points_, minuses_;
};

}  // namespace signaltext

template <class AfterEvery>
const char* SignalText::readalike(const char* cursor, const char* complete, float*& out, float* end,
                                  AfterEvery& afterevery, const signaltext::Layout& layout) {
  AfterEvery local = afterevery;
  const signaltext::Layout laidout = layout;
  float* sample = out;
  while (sample < end && cursor < complete) {
    // Every byte the number takes, and the white space after it, is checked, so a number that
    // starts before complete is whole there.
    const bool negative = *cursor == '-';
    const char* const stop =
        signaltext::convertlaidout(cursor + negative, negative, laidout, *sample);
    if (!stop) break;
    cursor = stop;
    local(sample);
    ++sample;
  }
  afterevery = local;
  out = sample;
  return cursor;
}

template <class AfterEvery>
const char* SignalText::readplain(const char* cursor, const char* complete, const char* filled,
                                  float*& out, float* end, AfterEvery& afterevery,
                                  signaltext::Layout& layout) {
  AfterEvery local = afterevery;
  signaltext::Layout laidout = layout;
  float* sample = out;
  while (sample < end && cursor < complete) {
    // Numbers laid out as the last ones (where those were alike).
    if (laidout.length != 0) {
      cursor = readalike(cursor, complete, sample, end, local, laidout);
      if (sample == end || cursor >= complete) break;
    }
    // The padding's NUL bytes are not white space: this stops at the end of the text.
    while (signaltext::isblankchar(*cursor)) ++cursor;
    if (cursor >= complete) break;
    // Numbers of varying layout: where they start and end is found for 64 bytes at once, so
    // that converting each one need not wait for the one before to find its end.
    signaltext::ShortDecimals numbers(cursor, complete,
                                      static_cast<int>(std::min<ptrdiff_t>(end - sample, 64)));
    while (numbers.more() && numbers.next(*sample)) {
      local(sample);
      ++sample;
    }
    const char* next = numbers.stop();
    if (next != cursor) {
      // Text of varying layout gains nothing from trying the last layout first.
      const signaltext::Layout* const alike = numbers.alike();
      if (alike) {
        laidout = *alike;
        laidout.blank = next[-1];
      } else {
        laidout = signaltext::Layout();
      }
    } else {  // the first number is of another kind, or longer than the 64 bytes
      next = signaltext::convert<true, true>(cursor, filled, *sample);
      if (!next) break;
      local(sample);
      ++sample;
      laidout = signaltext::Layout();
    }
    cursor = next;
  }
  afterevery = local;
  layout = laidout;
  out = sample;
  return cursor;
}

template <class AfterEvery>
SignalText::Outcome SignalText::readsamples(float* samples, int count, int& read,
                                            AfterEvery&& afterevery) {
  float* sample = samples;
  float* const end = samples + count;
  Outcome outcome = Outcome::complete;
  while (sample < end) {
    cursor_ = readplain(cursor_, complete_, filled_, sample, end, afterevery, layout_);
    if (sample == end) break;
    while (cursor_ < complete_ && signaltext::isblankchar(*cursor_)) ++cursor_;
    if (cursor_ < complete_) {
      // Something the plain loop leaves: a rarer form of number, or text that is not one.
      const char* const stop = signaltext::convert<true>(cursor_, filled_, *sample);
      if (stop == cursor_) {
        outcome = Outcome::notanumber;
        break;
      }
      cursor_ = stop;
      afterevery(sample);
      ++sample;
      continue;
    }
    if (atend_) {
      outcome = Outcome::end;
      break;
    }
    outcome = refill();
    if (outcome != Outcome::complete) break;
  }
  read = static_cast<int>(sample - samples);
  return outcome;
}

// Reads the first count values of the file at path into samples. Anything after them is never
// looked at. On failure returns false with error set to "path: reason".
bool readsignaltext(const char* path, float* samples, int count, std::string& error);
