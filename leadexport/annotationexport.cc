// The annotation lines leadexport --annotations writes.
#include "annotationexport.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "cli/cli.h"

namespace leadexport {
namespace {

// The reader is asked for kbatch annotations at a time, and text goes out once kblock bytes have
// gathered. The size is checked only between batches, so a block may run past kblock by up to a
// batch of lines.
constexpr size_t kbatch = 4096;
constexpr size_t kblock = 1 << 16;

class Output {
 public:
  // The reserve spares regrowth when a batch overshoots kblock; it is no limit, as the string
  // still grows past it.
  explicit Output(int descriptor) : descriptor_(descriptor) { text_.reserve(kblock * 2); }
  std::string& text() { return text_; }
  // Writes the block when it is full (or always); false with error set when the descriptor fails.
  bool flush(bool always, std::string& error) {
    if (!always && text_.size() < kblock) return true;
    size_t done = 0;
    // write may take only part of the text, so done marks where the next call resumes; an
    // interrupted call is repeated from the same place.
    while (done < text_.size()) {
      const ssize_t n = write(descriptor_, text_.data() + done, text_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A return of 0 sets no errno, so EIO stands in for the reason.
        error = std::string("standard output: ") + std::strerror(n < 0 ? errno : EIO);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    text_.clear();
    return true;
  }

 private:
  int descriptor_;
  std::string text_;
};

void appendnumber(std::string& text, long long value) {
  // The longest long long, sign included, takes 20 characters, so to_chars cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(digits, end);
}

void appendline(std::string& text, const wfdb::AnnotationReader& reader, const wfdb::Annotation& a,
                double frequency) {
  appendnumber(text, a.sample);
  text += '\t';
  if (a.code < 0) {
    // EDF+: the onset and duration as written; no code.
    text += a.onset;
    text += '\t';
    text += a.duration;
    // Six tabs leave code, symbol, subtype, chan and num empty, so aux still lands in the ninth
    // column.
    text += "\t\t\t\t\t\t";
  } else {
    char seconds[32];
    // Without a precision to_chars gives the shortest text that reads back the same: sample 90 at
    // 360 Hz becomes 0.25.
    const auto end =
        std::to_chars(seconds, seconds + sizeof seconds, static_cast<double>(a.sample) / frequency)
            .ptr;
    text.append(seconds, end);
    text += "\t\t";
    appendnumber(text, a.code);
    text += '\t';
    const std::string& symbol = reader.symbol(a.code);
    if (symbol.empty()) {
      // A code without a symbol shows its number in brackets, so 45 would give [45].
      text += '[';
      appendnumber(text, a.code);
      text += ']';
    } else {
      text += cli::printable(symbol);
    }
    text += '\t';
    appendnumber(text, a.subtype);
    text += '\t';
    appendnumber(text, a.chan);
    text += '\t';
    appendnumber(text, a.num);
    text += '\t';
  }
  if (a.hasaux) text += cli::printable(a.aux);
  text += '\n';
}

bool inrange(long long sample, Range range) {
  // Subtracting from, rather than adding count to it, keeps the sum from overflowing. With from
  // 100 and count 50, sample 149 passes (49 < 50) and 150 does not; a negative count sets no upper
  // end.
  if (sample < range.from) return false;
  return range.count < 0 || sample - range.from < range.count;
}

}  // namespace

Outcome exportannotations(wfdb::AnnotationReader& reader, double frequency, Range range,
                          int descriptor, std::string& error, std::string& warning) {
  std::vector<wfdb::Annotation> batch;
  batch.reserve(kbatch);
  // The first batch is read ahead of any output, so that a refused file leaves the descriptor
  // untouched.
  reader.next(batch, kbatch);
  if (reader.end() == wfdb::AnnotationEnd::refused) {
    error = reader.error();
    return Outcome::unreadable;
  }
  Output out(descriptor);
  for (const std::string& line : reader.header()) {
    out.text() += "# ";
    out.text() += cli::printable(line);
    out.text() += '\n';
  }
  out.text() += kannotationcolumns;
  out.text() += '\n';
  // Reading goes on to the reader's end even when the range is already passed; the warning and the
  // final state are taken only after that.
  while (!batch.empty()) {
    for (const wfdb::Annotation& a : batch) {
      if (inrange(a.sample, range)) appendline(out.text(), reader, a, frequency);
    }
    if (!out.flush(false, error)) return Outcome::writefailed;
    batch.clear();
    reader.next(batch, kbatch);
  }
  // This comes before the look at how reading ended, so the annotations ahead of any damage are
  // written even when the outcome is cutshort.
  if (!out.flush(true, error)) return Outcome::writefailed;
  warning = reader.warning();
  if (reader.end() == wfdb::AnnotationEnd::clean) return Outcome::done;
  error = reader.error();
  return Outcome::cutshort;
}

}  // namespace leadexport
