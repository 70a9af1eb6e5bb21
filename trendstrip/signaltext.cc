// Reading the signal text: chunks of the file are scanned for runs of non-blank characters, and
// each number is converted with strtof's rules.
#include "signaltext.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The white space of the C locale, which is what strtof and scanf skip.
bool isblankchar(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr size_t kchunksize = 1 << 20;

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

const char* parsesample(const char* begin, const char* end, float& value) {
  // strtof needs a terminated string; the run holds no blank, so converting a copy of it stops
  // exactly where converting the file's text would.
  thread_local std::string run;
  run.assign(begin, end);
  char* stop;
  value = std::strtof(run.c_str(), &stop);
  return begin + (stop - run.c_str());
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
  size_t pos = 0, filled = 0;
  bool atend = false;
  int n = 0;

  // Appends more of the file after buffer[filled], keeping buffer[pos, filled).
  auto refill = [&]() -> bool {
    if (pos > 0) {
      std::memmove(buffer.get(), buffer.get() + pos, filled - pos);
      filled -= pos;
      pos = 0;
    }
    if (filled == capacity) {  // one run fills the whole buffer: make room for the rest of it
      std::unique_ptr<char[]> larger(new (std::nothrow) char[capacity * 2]);
      if (!larger) {
        error = "read buffer: insufficient memory";
        return false;
      }
      std::memcpy(larger.get(), buffer.get(), filled);
      buffer = std::move(larger);
      capacity *= 2;
    }
    ssize_t got = file.readsome(buffer.get() + filled, capacity - filled);
    if (got < 0) {
      error = std::string(path) + ": " + std::strerror(errno);
      return false;
    }
    if (got == 0) atend = true;
    filled += static_cast<size_t>(got);
    return true;
  };

  while (n < count) {
    while (pos < filled && isblankchar(buffer[pos])) ++pos;
    if (pos == filled) {
      if (atend) break;
      if (!refill()) return false;
      continue;
    }
    size_t runend = pos;
    while (runend < filled && !isblankchar(buffer[runend])) ++runend;
    if (runend == filled && !atend) {  // the run may go on in the next chunk
      if (!refill()) return false;
      continue;
    }
    const char* begin = buffer.get() + pos;
    const char* stop = parsesample(begin, buffer.get() + runend, samples[n]);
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
