#include "export.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "cli/cli.h"

namespace leadexport {

namespace {

// Samples decoded per call of the reader; their text always fits in what a block keeps free.
constexpr size_t kchunk = 4096;
constexpr size_t kblock = 64 * 1024;

// Text waiting for the descriptor, handed to write(2) in blocks of at least kblock bytes.
class BlockWriter {
 public:
  explicit BlockWriter(int descriptor)
      : descriptor_(descriptor), buffer_(new char[kblock + kchunk * ktextlimit]) {}

  // Where the text of up to kchunk more samples can go; written text is taken with commit.
  char* room() { return buffer_.get() + used_; }
  // Takes the text up to end and sends the block on once it is full. False once a write failed.
  bool commit(char* end) {
    used_ = static_cast<size_t>(end - buffer_.get());
    return used_ < kblock || flush();
  }
  bool append(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
      const size_t n = std::min(text.size() - at, kblock + kchunk * ktextlimit - used_);
      std::memcpy(room(), text.data() + at, n);
      at += n;
      if (!commit(room() + n)) return false;
    }
    return true;
  }
  bool flush() {
    for (size_t at = 0; at < used_;) {
      const ssize_t n = write(descriptor_, buffer_.get() + at, used_ - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why_ = std::strerror(n < 0 ? errno : EIO);
        return false;
      }
      at += static_cast<size_t>(n);
    }
    used_ = 0;
    return true;
  }
  Outcome failed(std::string& error) const {
    error = "standard output: " + why_;
    return Outcome::writefailed;
  }

 private:
  int descriptor_;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  std::string why_;
};

// The text of values written before, so that most samples are written by copying text made once:
// a signal takes few distinct values (at most 4096 in format 212, a few thousand around the
// baseline in most others). A slot is chosen by the digital value, so that any 4096 consecutive
// values have slots of their own, and holds the text of one value: the digital value itself, or
// the bits of the physical float (a segment of another gain gives other floats, and other text).
class TextCache {
 public:
  // Zeroed pages straight from the system, which cost memory only once a slot in them is used.
  TextCache() {
    void* pages = mmap(nullptr, kbytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    slots_ = static_cast<Slot*>(pages);
  }
  ~TextCache() { munmap(slots_, kbytes); }
  TextCache(const TextCache&) = delete;
  TextCache& operator=(const TextCache&) = delete;

  // Writes the text of the value at out, in 16 bytes whatever its length; returns the end of
  // the text.
  template <typename Value>  // float for physical values, int for digital ones
  char* write(char* out, int digital, Value value) {
    static_assert(sizeof(Value) == sizeof(uint32_t));
    uint32_t key;
    std::memcpy(&key, &value, sizeof key);
    Slot& slot = slots_[static_cast<uint32_t>(digital) & (kslots - 1)];
    if (slot.length == 0 || slot.key != key) {
      char* end;
      if constexpr (std::is_same_v<Value, float>) {
        end = physicaltext(slot.text, value);
      } else {
        end = digitaltext(slot.text, digital);
      }
      slot.key = key;
      slot.length = static_cast<uint32_t>(end - slot.text);
    }
    std::memcpy(out, slot.text, sizeof slot.text);
    return out + slot.length;
  }

 private:
  static constexpr size_t kslots = 4096;
  struct Slot {
    uint32_t key;
    uint32_t length;  // 0: empty
    char text[ktextlimit];
  };
  static constexpr size_t kbytes = kslots * sizeof(Slot);
  Slot* slots_;
};

std::string pastend(Range range, long long available) {
  std::string asked = "samples from " + std::to_string(range.from);
  if (range.count >= 0) {
    asked = range.count == 0 ? "sample " + std::to_string(range.from) + " (count 0)"
                             : "samples " + std::to_string(range.from) + " to " +
                                   std::to_string(range.from + range.count - 1);
  }
  if (available < 0) return asked + " asked for: the signal ends before them";
  return asked + " asked for: the signal has " + std::to_string(available) + " samples";
}

// The text of a number that the description prints: the shortest that reads back the same.
std::string numbertext(double value) {
  char text[32];
  return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

}  // namespace

char* physicaltext(char* out, float value) {
  if (std::isnan(value)) {
    std::memcpy(out, "nan\n", 4);
    return out + 4;
  }
  char* end = std::to_chars(out, out + ktextlimit - 1, value).ptr;
  *end = '\n';
  return end + 1;
}

char* digitaltext(char* out, int value) {
  if (value == wfdb::kinvalidsample) {
    std::memcpy(out, "nan\n", 4);
    return out + 4;
  }
  char* end = std::to_chars(out, out + ktextlimit - 1, value).ptr;
  *end = '\n';
  return end + 1;
}

Outcome readerfailure(const wfdb::SignalReader& reader, std::string& error) {
  error = reader.error();
  switch (reader.failure()) {
    case wfdb::SignalFailure::none:
      return Outcome::done;
    case wfdb::SignalFailure::unreadable:
      return Outcome::unreadable;
    case wfdb::SignalFailure::missingfile:
      return Outcome::missingfile;
    case wfdb::SignalFailure::cutshort:
      return Outcome::cutshort;
    case wfdb::SignalFailure::checksum:
      return Outcome::checksum;
  }
  return Outcome::unreadable;
}

RangeReading::RangeReading(wfdb::SignalReader& reader, Range range)
    : reader_(reader), range_(range) {
  const wfdb::SignalDescription& signal = reader.description();
  end_ = signal.samples >= 0 ? signal.samples : signal.readable;
}

Outcome RangeReading::start(std::string& error, const std::function<bool(long long)>& carryon) {
  ended_ = true;
  // Known before anything is written wherever the record states its length or the files tell
  // theirs. Data cut short within a stated length is the data's failure, found by reading.
  if (end_ >= 0 &&
      (range_.from > end_ || (range_.count >= 0 && range_.count > end_ - range_.from))) {
    error = pastend(range_, end_);
    return Outcome::pastend;
  }
  // Moved in steps when asked to carry on, each landing where one move would.
  constexpr long long kstep = 1 << 20;
  for (long long passed = 0; passed < range_.from || passed == 0;) {
    const long long step = carryon ? std::min(kstep, range_.from - passed) : range_.from;
    if (!reader_.skip(step)) {
      const Outcome outcome = readerfailure(reader_, error);
      if (outcome != Outcome::done) return outcome;
      error = pastend(range_, -1);
      return Outcome::pastend;
    }
    passed += step;
    if (passed < range_.from && !carryon(passed)) return Outcome::done;
    if (step == 0) break;
  }
  ended_ = false;
  return Outcome::done;
}

size_t RangeReading::next(int* digital, float* physical, size_t most) {
  if (ended_) return 0;
  size_t wanted = most;
  if (range_.count >= 0) {
    // Once the range is done, one more read at the end of the signal lets the reader verify
    // the checksum of a range that reaches it.
    const long long left = range_.count - taken_;
    wanted = left > 0 ? static_cast<size_t>(std::min<long long>(left, static_cast<long long>(most)))
                      : (end_ >= 0 && range_.from + taken_ == end_ ? 1 : 0);
    if (wanted == 0) {
      ended_ = true;
      return 0;
    }
  }
  const size_t n = reader_.read(digital, physical, wanted);
  taken_ += static_cast<long long>(n);
  if (n < wanted) ended_ = true;
  return n;
}

Outcome RangeReading::finish(std::string& error) {
  const Outcome outcome = readerfailure(reader_, error);
  if (outcome != Outcome::done) return outcome;
  if (range_.count >= 0 && taken_ < range_.count) {
    error = pastend(range_, range_.from + taken_);
    return Outcome::pastend;
  }
  return Outcome::done;
}

Outcome exportsignal(wfdb::SignalReader& reader, Range range, Form form, int descriptor,
                     std::string& error) {
  RangeReading reading(reader, range);
  const Outcome started = reading.start(error);
  if (started != Outcome::done) return started;
  BlockWriter out(descriptor);
  std::unique_ptr<int[]> digital(new int[kchunk]);
  std::unique_ptr<float[]> physical(form == Form::physical ? new float[kchunk] : nullptr);
  TextCache cache;
  for (;;) {
    const size_t n = reading.next(digital.get(), physical.get(), kchunk);
    if (n == 0) break;
    char* text = out.room();
    if (form == Form::physical) {
      for (size_t i = 0; i < n; ++i) text = cache.write(text, digital[i], physical[i]);
    } else {
      for (size_t i = 0; i < n; ++i) text = cache.write(text, digital[i], digital[i]);
    }
    if (!out.commit(text)) return out.failed(error);
  }
  if (!out.flush()) return out.failed(error);
  return reading.finish(error);
}

long long describedsamples(const wfdb::SignalDescription& signal) {
  return signal.readable >= 0 ? signal.readable : signal.samples;
}

long long validruns(wfdb::SignalReader& reader,
                    const std::function<bool(long long, long long)>& addrun, bool& stopped,
                    const std::function<bool(long long)>& carryon) {
  std::unique_ptr<int[]> digital(new int[kchunk]);
  long long position = 0;
  long long runstart = -1;  // -1: not inside a run
  bool kept = true;
  for (;;) {
    const size_t n = reader.read(digital.get(), nullptr, kchunk);
    for (size_t i = 0; i < n && kept; ++i) {
      const bool valid = digital[i] != wfdb::kinvalidsample;
      if (valid == (runstart >= 0)) continue;
      const long long at = position + static_cast<long long>(i);
      if (valid) {
        runstart = at;
      } else {
        kept = addrun(runstart, at - runstart);
        runstart = -1;
      }
    }
    if (!kept) break;
    position += static_cast<long long>(n);
    if (n < kchunk) break;
    if (carryon && !carryon(position)) {
      stopped = true;
      return position;
    }
  }
  if (kept && runstart >= 0) kept = addrun(runstart, position - runstart);
  stopped = !kept;
  return position;
}

Outcome describesignal(wfdb::SignalReader& reader, int descriptor, std::string& error) {
  const wfdb::SignalDescription& signal = reader.description();
  BlockWriter out(descriptor);
  // Where neither the header nor the files' sizes tell the count (a signal file that is a pipe),
  // it is known only once the signal is decoded, and it comes before the runs: they wait, in
  // memory up to a block, then in a temporary file.
  const long long samples = describedsamples(signal);
  const bool counting = samples < 0;
  std::string runs;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> spill(nullptr, std::fclose);
  auto addrun = [&](long long start, long long count) {
    const std::string line = "valid " + std::to_string(start) + " " + std::to_string(count) + "\n";
    if (!counting) return out.append(line);
    runs += line;
    if (runs.size() >= kblock) {
      if (!spill) spill.reset(std::tmpfile());
      if (!spill || std::fwrite(runs.data(), 1, runs.size(), spill.get()) != runs.size()) {
        return false;
      }
      runs.clear();
    }
    return true;
  };
  // Header text escaped as messages escape it: no description or units can start a line.
  std::string head = "description " + cli::printable(signal.description) + "\nunits " +
                     cli::printable(signal.units) + "\nfrequency " + numbertext(signal.frequency) +
                     "\n";
  std::string tail = "gain " + numbertext(signal.gain) + "\nbaseline " +
                     std::to_string(signal.baseline) + "\nformat " + std::to_string(signal.format) +
                     "\n";
  if (!counting && !out.append(head + "samples " + std::to_string(samples) + "\n" + tail)) {
    return out.failed(error);
  }

  bool stopped = false;
  const long long position = validruns(reader, addrun, stopped);
  const bool kept = !stopped;
  if (!kept) {
    if (!counting) return out.failed(error);
    error = std::string("temporary file for the valid runs: ") + std::strerror(errno);
    return Outcome::writefailed;
  }

  if (counting) {
    if (!out.append(head + "samples " + std::to_string(position) + "\n" + tail)) {
      return out.failed(error);
    }
    if (spill) {
      std::rewind(spill.get());
      char block[8192];
      for (size_t n; (n = std::fread(block, 1, sizeof block, spill.get())) > 0;) {
        if (!out.append(std::string(block, n))) return out.failed(error);
      }
    }
    if (!out.append(runs)) return out.failed(error);
  }
  if (!out.flush()) return out.failed(error);
  return readerfailure(reader, error);
}

}  // namespace leadexport
