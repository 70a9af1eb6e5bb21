// Reading the signal text in chunks, and the conversions too rare to be inline.
#include "signaltext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kpadding = 16;

}  // namespace

namespace signaltext {

const char* bystrtof(const char* begin, const char* limit, float& value) {
  // strtof needs a terminated string; the run holds no blank, so converting a copy of it stops
  // exactly where converting the file's text would.
  const char* end = begin;
  while (end < limit && !isblankchar(*end)) ++end;
  thread_local std::string run;
  run.assign(begin, end);
  char* stop;
  value = std::strtof(run.c_str(), &stop);
  return begin + (stop - run.c_str());
}

const char* convertlong(const char* begin, const char* digitsbegin, const char* end,
                        const char* limit, float& value) {
  float converted;
  const std::from_chars_result result = std::from_chars(digitsbegin, end, converted);
  if (result.ec != std::errc() || result.ptr != end) return bystrtof(begin, limit, value);
  value = *begin == '-' ? -converted : converted;
  return end;
}

}  // namespace signaltext

const char* parsesample(const char* begin, const char* limit, float& value) {
  return signaltext::convert<false>(begin, limit, value);
}

SignalText::SignalText(const char* path, size_t chunksize)
    : path_(path), fd_(open(path, O_RDONLY | O_CLOEXEC)), capacity_(chunksize > 0 ? chunksize : 1) {
  if (fd_ < 0) {
    errno_ = errno;
    return;
  }
  // A file smaller than a chunk needs no more room than itself.
  struct stat status;
  if (fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<unsigned long long>(status.st_size) < capacity_) {
    capacity_ = static_cast<size_t>(status.st_size) + 1;
  }
  buffer_.reset(new (std::nothrow) char[capacity_ + kpadding]);
  if (!buffer_) errno_ = ENOMEM;
  cursor_ = complete_ = filled_ = buffer_.get();
}

SignalText::~SignalText() {
  if (fd_ >= 0) close(fd_);
}

std::string SignalText::openfailure() const { return path_ + ": " + std::strerror(errno_); }

std::string SignalText::failure(Outcome outcome, int read, int wanted) const {
  const std::string shortfall =
      "read " + std::to_string(read) + " values, numsamples asked for " + std::to_string(wanted);
  switch (outcome) {
    case Outcome::notanumber:
      return path_ + ": value " + std::to_string(read + 1) + " is not a number; " + shortfall;
    case Outcome::readerror:
      return path_ + ": " + std::strerror(errno_);
    default:
      return path_ + ": " + shortfall;
  }
}

// Keeps the text not yet converted, moved to the front, and appends more of the file.
bool SignalText::refill() {
  const size_t kept = static_cast<size_t>(filled_ - cursor_);
  std::memmove(buffer_.get(), cursor_, kept);
  if (kept == capacity_) {  // one run of text fills the whole buffer: make room for the rest
    std::unique_ptr<char[]> larger(new (std::nothrow) char[capacity_ * 2 + kpadding]);
    if (!larger) {
      errno_ = ENOMEM;
      return false;
    }
    std::memcpy(larger.get(), buffer_.get(), kept);
    buffer_ = std::move(larger);
    capacity_ *= 2;
  }
  char* const buffer = buffer_.get();
  ssize_t got;
  do got = read(fd_, buffer + kept, capacity_ - kept);
  while (got < 0 && errno == EINTR);
  if (got < 0) {
    errno_ = errno;
    return false;
  }
  const size_t filled = kept + static_cast<size_t>(got);
  std::memset(buffer + filled, 0, kpadding);
  atend_ = got == 0;
  cursor_ = buffer;
  filled_ = buffer + filled;
  // Numbers are whole up to the last white space; at the end of the file, up to the end.
  const char* complete = filled_;
  if (!atend_) {
    while (complete > buffer + kept && !signaltext::isblankchar(complete[-1])) --complete;
    if (complete == buffer + kept) complete = buffer;  // the unfinished run goes on
  }
  complete_ = complete;
  return true;
}

bool readsignaltext(const char* path, float* samples, int count, std::string& error) {
  SignalText text(path);
  if (!text.isopen()) {
    error = text.openfailure();
    return false;
  }
  int read;
  const SignalText::Outcome outcome = text.readsamples(samples, count, read, [](int) {});
  if (outcome == SignalText::Outcome::complete) return true;
  error = text.failure(outcome, read, count);
  return false;
}
