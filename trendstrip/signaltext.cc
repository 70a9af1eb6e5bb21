// Reading the signal text: the file is read in chunks, and each number is converted with strtof's
// rules, by a correctly rounded fast path for short decimals and by the C library otherwise.
#include "signaltext.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The white space of the C locale, which is what strtof and scanf skip.
bool isblankchar(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isdigitchar(char c) { return static_cast<unsigned char>(c - '0') < 10; }

constexpr size_t kchunksize = 1 << 20;

// Powers of ten that a float holds exactly (5^10 < 2^24).
constexpr float kexactpowers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                  1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
constexpr uint64_t kexactmantissa = uint64_t{1} << 24;
constexpr int kmaxdigits = 19;  // decimal digits that always fit in 64 bits

// The C library's conversion of the run of non-blank text at begin.
const char* bystrtof(const char* begin, const char* limit, float& value) {
  const char* end = begin;
  while (end < limit && !isblankchar(*end)) ++end;
  thread_local std::string run;
  run.assign(begin, end);
  char* stop;
  value = std::strtof(run.c_str(), &stop);
  return begin + (stop - run.c_str());
}

class InputFile {
 public:
  explicit InputFile(const char* path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
  ~InputFile() {
    if (fd_ >= 0) close(fd_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool isopen() const { return fd_ >= 0; }
  // Reads up to size bytes; returns the count, 0 at the end, or -1 with errno set.
  ssize_t readsome(char* to, size_t size) {
    ssize_t got;
    do got = read(fd_, to, size);
    while (got < 0 && errno == EINTR);
    return got;
  }

 private:
  int fd_;
};

std::string describeshortfall(int read, int count) {
  return "read " + std::to_string(read) + " values, numsamples asked for " + std::to_string(count);
}

}  // namespace

const char* parsesample(const char* begin, const char* limit, float& value) {
  // A plain decimal: [sign] digits [. digits] [e [sign] digits], followed by white space or the
  // end. Anything else (hexadecimal, inf, nan, trailing text) is left to the C library.
  const char* p = begin;
  const bool negative = p < limit && *p == '-';
  if (p < limit && (*p == '-' || *p == '+')) ++p;
  const char* const digitsbegin = p;
  uint64_t mantissa = 0;
  int digits = 0, fractiondigits = 0;
  for (; p < limit && isdigitchar(*p); ++p, ++digits) {
    if (digits < kmaxdigits) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
  }
  if (p < limit && *p == '.') {
    for (++p; p < limit && isdigitchar(*p); ++p, ++digits, ++fractiondigits) {
      if (digits < kmaxdigits) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    }
  }
  if (digits == 0) return bystrtof(begin, limit, value);
  int exponent = 0;
  if (p < limit && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    const bool negativeexponent = q < limit && *q == '-';
    if (q < limit && (*q == '-' || *q == '+')) ++q;
    if (q < limit && isdigitchar(*q)) {
      for (; q < limit && isdigitchar(*q); ++q) {
        if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
      }
      if (negativeexponent) exponent = -exponent;
      p = q;
    }  // otherwise the 'e' is not part of the number, as for strtof
  }
  if (p < limit && !isblankchar(*p)) return bystrtof(begin, limit, value);

  // Clinger's fast path: the mantissa and the power of ten are exact floats, so one correctly
  // rounded operation gives the correctly rounded result.
  const int power = exponent - fractiondigits;
  if (digits <= kmaxdigits && mantissa <= kexactmantissa && power >= -10 && power <= 10) {
    const float exact = static_cast<float>(mantissa);
    const float magnitude = power < 0 ? exact / kexactpowers[-power] : exact * kexactpowers[power];
    value = negative ? -magnitude : magnitude;
    return p;
  }
  float converted;
  const std::from_chars_result result = std::from_chars(digitsbegin, p, converted);
  if (result.ec != std::errc() || result.ptr != p) return bystrtof(begin, limit, value);
  value = negative ? -converted : converted;
  return p;
}

bool readsignaltext(const char* path, float* samples, int count, std::string& error) {
  InputFile file(path);
  if (!file.isopen()) {
    error = std::string(path) + ": " + std::strerror(errno);
    return false;
  }

  size_t capacity = kchunksize;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[capacity]);
  if (!buffer) {
    error = "read buffer: insufficient memory";
    return false;
  }
  // buffer[pos, filled) is text not yet converted; every number that starts before complete is
  // whole in the buffer, as white space or the end of the file follows it.
  size_t pos = 0, filled = 0, complete = 0;
  bool atend = false;

  auto refill = [&]() -> bool {
    std::memmove(buffer.get(), buffer.get() + pos, filled - pos);
    filled -= pos;
    pos = 0;
    if (filled == capacity) {  // one run of text fills the whole buffer: make room for the rest
      std::unique_ptr<char[]> larger(new (std::nothrow) char[capacity * 2]);
      if (!larger) {
        error = "read buffer: insufficient memory";
        return false;
      }
      std::memcpy(larger.get(), buffer.get(), filled);
      buffer = std::move(larger);
      capacity *= 2;
    }
    const size_t before = filled;
    const ssize_t got = file.readsome(buffer.get() + filled, capacity - filled);
    if (got < 0) {
      error = std::string(path) + ": " + std::strerror(errno);
      return false;
    }
    filled += static_cast<size_t>(got);
    atend = got == 0;
    complete = filled;
    if (!atend) {
      while (complete > before && !isblankchar(buffer[complete - 1])) --complete;
      if (complete == before) complete = 0;  // no white space yet after the unfinished run
    }
    return true;
  };

  int n = 0;
  while (n < count) {
    while (pos < complete && isblankchar(buffer[pos])) ++pos;
    if (pos >= complete) {
      if (atend) break;
      if (!refill()) return false;
      continue;
    }
    const char* begin = buffer.get() + pos;
    const char* stop = parsesample(begin, buffer.get() + filled, samples[n]);
    if (stop == begin) {
      error = std::string(path) + ": value " + std::to_string(n + 1) + " is not a number; " +
              describeshortfall(n, count);
      return false;
    }
    ++n;
    pos += static_cast<size_t>(stop - begin);
  }
  if (n < count) {
    error = std::string(path) + ": " + describeshortfall(n, count);
    return false;
  }
  return true;
}
