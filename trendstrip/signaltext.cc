// Reading the signal text in chunks, and the conversions too rare to be inline.
#include "signaltext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cli/cli.h"

namespace {

constexpr size_t kpipesize = size_t{1} << 20;
constexpr size_t kshowntext = 16;  // bytes of offending text a message shows

// Counted in 16-byte blocks, as the whole text passes through here once.
size_t countnewlines(const char* begin, const char* end) {
  typedef unsigned char Block __attribute__((vector_size(16)));
  size_t count = 0;
  while (end - begin >= 16) {
    // Up to 255 blocks, so that no byte of the tally overflows.
    const size_t blocks = std::min<size_t>(static_cast<size_t>(end - begin) / 16, 255);
    const char* const stop = begin + blocks * 16;
    Block tally = {};
    for (; begin < stop; begin += 16) {
      Block block;
      std::memcpy(&block, begin, sizeof block);
      tally -= reinterpret_cast<Block>(block == '\n');  // a match is all ones: -1
    }
    for (int lane = 0; lane < 16; ++lane) count += tally[lane];
  }
  for (; begin < end; ++begin) count += *begin == '\n';
  return count;
}

// Whether a run of text without white space cannot go on being one number: it starts with a byte
// that starts none, or holds a byte that none contains (strtof takes signs, digits, a point,
// letters of exponents, hexadecimal, inf and nan, and nan's parenthesised letters, digits and _).
bool cannotgoon(const char* begin, const char* end) {
  if (begin == end) return false;
  const unsigned char first = static_cast<unsigned char>(*begin);
  const auto among = [](unsigned char c, std::string_view set) {
    return set.find(static_cast<char>(c)) != std::string_view::npos;
  };
  const auto isdigit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  const auto isletter = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  if (!isdigit(first) && !among(first, "+-.iInN")) return true;
  for (const char* p = begin; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!isdigit(c) && !isletter(c) && !among(c, "+-._()")) return true;
  }
  return false;
}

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
    : path_(cli::printable(path)), fd_(::open(path, O_RDONLY | O_CLOEXEC)), ownsfd_(true) {
  open(chunksize);
}

SignalText::SignalText(int fd, std::string name, size_t chunksize)
    : path_(std::move(name)), fd_(fd), ownsfd_(false) {
  open(chunksize);
}

void SignalText::open(size_t chunksize) {
  capacity_ = chunksize > 0 ? chunksize : 1;
  if (fd_ < 0) {
    errno_ = errno;
    return;
  }
  struct stat status;
  if (fstat(fd_, &status) == 0) {
    // A file smaller than a chunk needs no more room than itself.
    regularfile_ = S_ISREG(status.st_mode);
    if (regularfile_ && static_cast<unsigned long long>(status.st_size) < capacity_) {
      capacity_ = static_cast<size_t>(status.st_size) + 1;
    }
    // A pipe holds 64 KiB by default: each read would return that little, and reader and writer
    // would wake each other up for every 64 KiB. Where the system allows, make it hold more, and
    // read it in pieces as large.
    if (S_ISFIFO(status.st_mode) && chunksize == kchunksize) {
      const int size = fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(kpipesize));
      if (size > 0) capacity_ = std::max(capacity_, static_cast<size_t>(size));
    }
  }
  buffer_.reset(new (std::nothrow) char[capacity_ + SignalText::kpadding]);
  if (!buffer_) {
    errno_ = ENOMEM;
    return;
  }
  // The text, none yet, is followed by NUL bytes from the start: the conversion looks past it.
  std::memset(buffer_.get(), 0, SignalText::kpadding);
  cursor_ = complete_ = filled_ = buffer_.get();
}

SignalText::~SignalText() {
  if (fd_ >= 0 && ownsfd_) close(fd_);
}

std::string SignalText::openfailure() const { return path_ + ": " + std::strerror(errno_); }

std::string SignalText::failure(Outcome outcome, long long read, long long wanted) const {
  const std::string shortfall =
      "read " + std::to_string(read) + " values, numsamples asked for " + std::to_string(wanted);
  // The failure is at cursor_. The run of text around it, from the white space before: "4x" where
  // strtof took the 4 and stopped at the x.
  const char* const buffer = buffer_.get();
  const char* runstart = cursor_;
  while (runstart > buffer && !signaltext::isblankchar(runstart[-1])) --runstart;
  const char* runend = cursor_;
  while (runend < filled_ && !signaltext::isblankchar(*runend)) ++runend;
  const auto where = [&] {
    const long long line = linenumber(runstart);
    return path_ + (line > 0 ? ": line " + std::to_string(line) : std::string()) + ": ";
  };
  switch (outcome) {
    case Outcome::notanumber:
      return where() + "'" +
             cli::printable(std::string_view(runstart, static_cast<size_t>(runend - runstart)),
                            kshowntext) +
             "' is not a number; " + shortfall;
    case Outcome::toolong:
      return where() + "value " + std::to_string(read + 1) + " is longer than " +
             std::to_string(klongestvalue >> 20) + " MiB; " + shortfall;
    case Outcome::readerror:
      return path_ + ": " + std::strerror(errno_);
    default:
      return path_ + ": " + shortfall;
  }
}

long long SignalText::linenumber(const char* at) const {
  long long lines = lines_;
  if (regularfile_) {
    std::unique_ptr<char[]> text(new (std::nothrow) char[kchunksize]);
    lines = 0;
    for (unsigned long long offset = 0; text && offset < consumed_;) {
      const ssize_t got =
          pread(fd_, text.get(),
                static_cast<size_t>(std::min<unsigned long long>(kchunksize, consumed_ - offset)),
                static_cast<off_t>(offset));
      if (got <= 0) return 0;  // unknown
      lines += static_cast<long long>(countnewlines(text.get(), text.get() + got));
      offset += static_cast<unsigned long long>(got);
    }
  }
  return lines + static_cast<long long>(countnewlines(buffer_.get(), at)) + 1;
}

// Keeps the text not yet converted, moved to the front, and appends more of the file.
SignalText::Outcome SignalText::refill() {
  consumed_ += static_cast<unsigned long long>(cursor_ - buffer_.get());
  if (!regularfile_) lines_ += static_cast<long long>(countnewlines(buffer_.get(), cursor_));
  const size_t kept = static_cast<size_t>(filled_ - cursor_);
  std::memmove(buffer_.get(), cursor_, kept);
  cursor_ = complete_ = buffer_.get();
  filled_ = cursor_ + kept;
  if (kept == capacity_) {  // one run of text fills the whole buffer: make room for the rest
    if (capacity_ >= klongestvalue) return Outcome::toolong;
    const size_t larger = std::min(capacity_ * 2, klongestvalue);
    std::unique_ptr<char[]> grown(new (std::nothrow) char[larger + SignalText::kpadding]);
    if (!grown) {
      errno_ = ENOMEM;
      return Outcome::readerror;
    }
    std::memcpy(grown.get(), buffer_.get(), kept);
    buffer_ = std::move(grown);
    capacity_ = larger;
    cursor_ = complete_ = buffer_.get();
    filled_ = cursor_ + kept;
  }
  char* const buffer = buffer_.get();
  ssize_t got;
  do got = read(fd_, buffer + kept, capacity_ - kept);
  while (got < 0 && errno == EINTR);
  if (got < 0) {
    errno_ = errno;
    return Outcome::readerror;
  }
  const size_t filled = kept + static_cast<size_t>(got);
  std::memset(buffer + filled, 0, SignalText::kpadding);
  atend_ = got == 0;
  filled_ = buffer + filled;
  // Numbers are whole up to the last white space; at the end of the file, up to the end.
  const char* complete = filled_;
  if (!atend_) {
    while (complete > buffer + kept && !signaltext::isblankchar(complete[-1])) --complete;
    // With no white space, the unfinished run goes on, unless it holds a byte that no number
    // takes in: conversion stops there whatever follows, so there is no need to read further
    // (a file of NUL bytes fails at once instead of being buffered whole).
    if (complete == buffer + kept) complete = cannotgoon(buffer, filled_) ? filled_ : buffer;
  }
  complete_ = complete;
  return Outcome::complete;
}

bool readsignaltext(const char* path, float* samples, int count, std::string& error) {
  SignalText text(path);
  if (!text.isopen()) {
    error = text.openfailure();
    return false;
  }
  int read;
  const SignalText::Outcome outcome = text.readsamples(samples, count, read, [](const float*) {});
  if (outcome == SignalText::Outcome::complete) return true;
  error = text.failure(outcome, read, count);
  return false;
}
