// Decoding annotation files: MIT words and their pseudo-codes, the older AHA entries, and EDF+
// Time-stamped Annotation Lists. Every complete annotation is handed out before the reason the
// reading ended.
#include "annotations.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace wfdb {
namespace {

// Indexed by annotation code, so the order must not change: 1 is "N", 5 is "V", 41 is "r". An
// empty string means the code has no mnemonic.
constexpr const char* kstandardsymbols[50] = {
    "",  "N", "L", "R", "a", "V",  "F", "J", "A", "S", "E", "j", "/", "Q", "~", "",  "|",
    "",  "s", "T", "*", "D", "\"", "=", "p", "B", "^", "t", "+", "u", "?", "!", "[", "]",
    "e", "n", "@", "x", "f", "(",  ")", "r", "",  "",  "",  "",  "",  "",  "",  ""};

constexpr int knote = 22;
// The last four must stay consecutive: step() turns code - knum into an index for their names.
constexpr int kskip = 59, knum = 60, ksub = 61, kchn = 62, kaux = 63;

// Keeps the low 8 bits of a word's 10-bit number and reads them as signed: 127 stays 127, 128
// becomes -128 and 255 becomes -1.
int signed8(int value) { return static_cast<signed char>(static_cast<unsigned char>(value)); }

// The bytes of a source, made available a few at a time; memory stays at one buffer.
class Stream {
 public:
  // The buffer must hold the largest single request, which is an AUX of 1023 bytes with its pad
  // byte, 1024 in all.
  explicit Stream(AnnotationBytes source) : source_(std::move(source)), buffer_(1 << 16) {}
  // Makes n bytes (at most the buffer's size) available at data(); returns how many are: fewer
  // only at the end of the bytes or on a read error.
  size_t want(size_t n) {
    // Nothing moves when enough bytes are already there. Otherwise the unread bytes shift to the
    // front, so a pointer from data() must not be used after another want().
    if (length_ - position_ >= n) return n;
    std::memmove(buffer_.data(), buffer_.data() + position_, length_ - position_);
    length_ -= position_;
    position_ = 0;
    // A source may give fewer bytes than asked for, as a pipe does, so it is called until n are
    // there. Once it reports the end or an error it is not called again.
    while (length_ < n && !ended_) {
      const long long got = source_(buffer_.data() + length_, buffer_.size() - length_, error_);
      if (got <= 0) {
        ended_ = true;
      } else {
        length_ += static_cast<size_t>(got);
      }
    }
    return std::min(n, length_ - position_);
  }
  const unsigned char* data() const {
    return reinterpret_cast<const unsigned char*>(buffer_.data()) + position_;
  }
  // Does no check of its own: n must not exceed what the last want() made available.
  void take(size_t n) {
    position_ += n;
    offset_ += static_cast<long long>(n);
  }
  long long offset() const { return offset_; }
  const std::string& readerror() const { return error_; }

 private:
  AnnotationBytes source_;
  std::vector<char> buffer_;
  size_t position_ = 0, length_ = 0;
  long long offset_ = 0;
  bool ended_ = false;
  std::string error_;
};

// AHA annotation codes and the MIT codes they stand for.
int ahacode(unsigned char c) {
  switch (c) {
    case 'N':
      return 1;
    case 'V':
      return 5;
    case 'F':
      return 6;
    case 'R':
      return 41;
    case 'E':
      return 10;
    case 'P':
      return 12;
    case 'Q':
      return 13;
    case 'O':
      return 32;
    case 'X':
      return 33;
    case 'U':
      return 14;
    default:
      return 0;
  }
}

// An entry, as ahastep() reads it: byte 0 is zero, byte 1 the code letter, 2 to 5 the time, 6 and
// 7 the serial number, 8 the subtype, 9 the channel, 10 to 15 the text.
constexpr size_t kahaentry = 16;
// Times beyond this many samples (about 2^62) cannot be sample numbers.
constexpr long double klargesttime = 4.6e18L;
constexpr size_t kinspected = 512;

// Decodes word by word. NUM, SUB, CHN and AUX words follow the annotation they change, so an
// annotation waits in current_ until the next annotation word, the end marker or a failure shows
// it is complete; flush() then hands it out. AHA entries are complete in themselves and skip this
// wait.
class MitReader : public AnnotationReader {
 public:
  MitReader(AnnotationBytes source, double frequency)
      : in_(std::move(source)), frequency_(frequency) {}

  size_t next(std::vector<Annotation>& batch, size_t most) override {
    if (end_ != AnnotationEnd::reading) return 0;
    if (!inspected_) {
      inspected_ = true;
      if (!inspect()) return 0;
    }
    const size_t before = batch.size();
    out_ = &batch;
    // A step may add nothing (a SKIP, a header note) and adds at most one annotation, so the loop
    // counts what reached the batch and cannot overshoot most.
    while (batch.size() - before < most && end_ == AnnotationEnd::reading) {
      if (aha_) {
        ahastep();
      } else {
        step();
      }
    }
    return batch.size() - before;
  }

 private:
  // Refuses what is plainly no annotation file, and recognises AHA entries by their structure.
  bool inspect() {
    // The bytes are looked at but not taken, so decoding still starts at byte 0.
    const size_t n = in_.want(kinspected);
    const std::string_view first(reinterpret_cast<const char*>(in_.data()), n);
    if (n == 0)
      return refuse(in_.readerror().empty() ? "an empty file, not an annotation file"
                                            : "cannot be read: " + in_.readerror());
    if (isedfversion(first)) return refuse("an EDF or BDF file, not an annotation file");
    // Text needs a newline as well as printable bytes throughout; one zero byte, such as those of
    // an end marker, is enough to rule it out.
    bool text = first.find('\n') != std::string_view::npos;
    for (const char c : first) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 || u > 0x7e) && c != '\n' && c != '\r' && c != '\t') text = false;
    }
    if (text) return refuse("a text file, not an annotation file");
    aha_ = looksaha(n);
    // Matters for AHA entries only. In a file shorter than 8 bytes these two positions still lie
    // inside the buffer.
    serial_ = in_.data()[6] | in_.data()[7] << 8;
    return true;
  }

  // AHA entries: a zero byte, a known code, and serial numbers that count up, over every whole
  // entry of the first bytes (two at least, unless the file is one entry).
  bool looksaha(size_t n) const {
    const size_t entries = n / kahaentry;
    // A 16-byte file can pass as one entry, but 20 bytes hold one entry and a remainder and are
    // read as MIT words.
    if (entries == 0 || (entries == 1 && n != kahaentry)) return false;
    const unsigned char* b = in_.data();
    const unsigned first = b[6] | b[7] << 8;
    for (size_t i = 0; i < entries; ++i) {
      const unsigned char* e = b + i * kahaentry;
      // One entry proves little: the bytes 0 and 'N' are also the MIT word 0x4E00, code 19 with
      // number 512. The serial numbers are what tell the formats apart, and they wrap from 65535
      // to 0.
      if (e[0] != 0 || ahacode(e[1]) == 0 ||
          static_cast<size_t>(e[6] | e[7] << 8) != ((first + i) & 0xffff)) {
        return false;
      }
    }
    return true;
  }

  // Returns false so that inspect() can return the refusal directly.
  bool refuse(const std::string& why) {
    end_ = AnnotationEnd::refused;
    error_ = why;
    return false;
  }

  std::string at(long long offset) const { return "byte " + std::to_string(offset) + ": "; }

  // A read error takes the place of the caller's reason, because the missing bytes are then its
  // result and not the file's real end.
  void endwith(const std::string& why) {
    fail(AnnotationEnd::cutshort, returned_,
         in_.readerror().empty() ? why : at(in_.offset()) + "read error: " + in_.readerror());
  }

  void step() {
    const long long offset = in_.offset();
    const size_t n = in_.want(2);
    if (n < 2) {
      // The waiting annotation goes out first. This also counts it in returned_, and fail()
      // reports refused instead of cutshort while that count is 0.
      flush();
      endwith(n == 1 ? at(offset) + "the file ends inside a word"
                     : at(offset) + "the file ends without its end marker");
      return;
    }
    // Words are little-endian, with the code in the top 6 bits and the number in the low 10. Bytes
    // 0x12 0x04 make 0x0412: code 1, number 18.
    const unsigned word = in_.data()[0] | in_.data()[1] << 8;
    const int code = static_cast<int>(word >> 10);
    const int number = static_cast<int>(word & 0x3ff);
    // Code 0 ends the file only with number 0; with another number it is an ordinary annotation of
    // type 0.
    if (code == 0 && number == 0) {
      flush();
      in_.take(2);
      end_ = AnnotationEnd::clean;
      return;
    }
    if (code <= 49) {
      flush();
      in_.take(2);
      // Times are stored as steps from the annotation before, so steps of 18 and 200 give samples
      // 18 and 218.
      time_ += number;
      current_ = Annotation();
      offset_ = offset;
      current_.code = code;
      current_.sample = time_;
      // num and chan carry over from earlier annotations until a NUM or CHN word changes them,
      // while subtype and aux start afresh.
      current_.num = num_;
      current_.chan = chan_;
      have_ = true;
      return;
    }
    // Codes 50 to 58 end the reading, since nothing tells how to decode what follows.
    if (code < kskip) {
      flush();
      fail(AnnotationEnd::cutshort, returned_,
           at(offset) + "code " + std::to_string(code) + " is not an annotation code");
      return;
    }
    if (code == kskip) {
      in_.take(2);
      if (in_.want(4) < 4) {
        flush();
        endwith(at(offset) + "the file ends inside a SKIP");
        return;
      }
      const unsigned char* b = in_.data();
      // The high half comes first, each half little-endian: 01 00 00 00 is 65536. The signed cast
      // lets a SKIP go back: FF FF FE FF is -2. The waiting annotation keeps the time it already
      // has.
      const uint32_t high = b[0] | b[1] << 8, low = b[2] | b[3] << 8;
      time_ += static_cast<int32_t>(high << 16 | low);
      in_.take(4);
      return;
    }
    // have_ is false here only before the first annotation word, so there is nothing for this word
    // to change.
    if (!have_) {
      constexpr const char* knames[] = {"NUM", "SUB", "CHN", "AUX"};
      fail(AnnotationEnd::refused, returned_,
           at(offset) + "a " + knames[code - knum] + " word before any annotation");
      return;
    }
    if (code == knum) {
      num_ = signed8(number);
      current_.num = num_;
    } else if (code == ksub) {
      current_.subtype = signed8(number);
    } else if (code == kchn) {
      chan_ = number & 0xff;
      current_.chan = chan_;
    } else {
      // AUX: the text and, after an odd length, one pad byte. An annotation whose text is cut
      // is not complete.
      in_.take(2);
      // An AUX of 5 bytes takes up 6 and one of 4 takes up 4. The pad byte is taken from the
      // stream but kept out of the text.
      const size_t stored = static_cast<size_t>(number + (number & 1));
      if (in_.want(stored) < stored) {
        // Drops the waiting annotation, so that it is not handed out with part of its text
        // missing.
        have_ = false;
        endwith(at(offset) + "the file ends inside an AUX of " + std::to_string(number) + " bytes");
        return;
      }
      // A second AUX for the same annotation replaces the first.
      current_.aux.assign(reinterpret_cast<const char*>(in_.data()), static_cast<size_t>(number));
      current_.hasaux = true;
      in_.take(stored);
      return;
    }
    in_.take(2);
  }

  // Gives each entry at once, with no header notes and no time resolution applied. A remainder of
  // fewer than 16 bytes at the end is ignored.
  void ahastep() {
    const long long offset = in_.offset();
    if (in_.want(kahaentry) < kahaentry) {
      // AHA files have no end marker: they end at their last whole entry.
      if (in_.readerror().empty()) {
        end_ = AnnotationEnd::clean;
      } else {
        endwith("");
      }
      return;
    }
    const unsigned char* e = in_.data();
    const int code = ahacode(e[1]);
    // The serial number must go on from the entry before; a gap ends the reading even if the entry
    // looks well formed.
    if (e[0] != 0 || code == 0 || static_cast<unsigned>(e[6] | e[7] << 8) != serial_) {
      fail(AnnotationEnd::cutshort, returned_, at(offset) + "not an AHA entry");
      return;
    }
    serial_ = (serial_ + 1) & 0xffff;
    Annotation a;
    a.code = code;
    const uint32_t high = e[2] | e[3] << 8, low = e[4] | e[5] << 8;
    // Unlike a SKIP, this 32-bit time is unsigned and counts from the start, not from the entry
    // before.
    a.sample = static_cast<long long>(high << 16 | low);
    a.subtype = signed8(e[8]);
    a.chan = e[9];
    a.hasaux = true;
    a.aux.assign(reinterpret_cast<const char*>(e + 10), 6);
    in_.take(kahaentry);
    give(std::move(a));
  }

  // Hands out the annotation being read, unless it belongs to the header.
  void flush() {
    // Clearing have_ makes a second call do nothing, so an annotation goes out once.
    if (!have_) return;
    have_ = false;
    if (inheader_) {
      // Header notes are code 22 at sample 0, before anything else. The first annotation that
      // differs ends the header for good, and later notes are handed out like other annotations.
      if (current_.code == knote && current_.sample == 0) {
        headernote(current_);
        sawnote_ = true;
        return;
      }
      inheader_ = false;
      // A detector's idiom: an annotation of type 0 closes the header notes.
      if (sawnote_ && current_.code == 0) return;
    }
    // Turns the file's ticks into the record's samples, rounding halves up: at resolution 1000 and
    // frequency 250, tick 1000 becomes 250 and tick 2 becomes floor(0.5 + 0.5) = 1. Without a
    // resolution line times stay as stored.
    if (resolution_ > 0 && frequency_ > 0) {
      const long double scaled =
          std::floor(static_cast<long double>(current_.sample) * frequency_ / resolution_ + 0.5L);
      // Written as a negation so that NaN fails too; casting such a value to long long would be
      // undefined.
      if (!(std::fabs(scaled) < klargesttime)) {
        fail(AnnotationEnd::cutshort, returned_,
             at(offset_) + "a time past any sample number at the time resolution");
        return;
      }
      current_.sample = static_cast<long long>(scaled);
    }
    give(std::move(current_));
  }

  void give(Annotation a) {
    // Comes before the count goes up, because checkorder() expects the number of annotations ahead
    // of this one. It only sets a warning; the annotation is still handed out.
    checkorder(a.sample, returned_);
    ++returned_;
    out_->push_back(std::move(a));
  }

  void headernote(const Annotation& note) {
    if (!note.hasaux) return;
    std::string_view text = note.aux;
    // Drops one final newline, so "a\nb\n" gives two header lines and not a third, empty one. An
    // empty text gives one empty line.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    while (true) {
      const size_t end = text.find('\n');
      const std::string_view line = text.substr(0, end);
      header_.emplace_back(line);
      headerline(line);
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }

  void headerline(std::string_view line) {
    constexpr std::string_view kresolution = "## time resolution:";
    if (line.substr(0, kresolution.size()) == kresolution) {
      const std::string number(line.substr(kresolution.size()));
      const double value = std::strtod(number.c_str(), nullptr);
      // A value that is zero, negative, infinite or no number leaves the resolution as it was; the
      // line itself is already kept in header_.
      if (value > 0 && std::isfinite(value)) resolution_ = value;
      return;
    }
    // A definition: CODE MNEMONIC [DESCRIPTION], renaming a code for this file.
    size_t i = 0;
    int code = 0;
    // Stopping at 100 keeps a long run of digits from overflowing, and the range check below then
    // turns it down. "42 VT" gives code 42 and the mnemonic VT.
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && code < 100) {
      code = code * 10 + (line[i++] - '0');
    }
    if (i == 0 || code < 1 || code > 49 || i == line.size() ||
        (line[i] != ' ' && line[i] != '\t')) {
      return;
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // A code followed by blanks alone keeps the mnemonic it had.
    if (i > start) symbols_[static_cast<size_t>(code)] = std::string(line.substr(start, i - start));
  }

  // Bytes pass from in_ into current_ and on to the batch at out_, which is set anew by each
  // next() that decodes.
  Stream in_;
  double frequency_;
  double resolution_ = 0;
  bool inspected_ = false, aha_ = false;
  bool have_ = false;
  Annotation current_;
  long long offset_ = 0;  // of the word of the annotation being read
  // Stays in the file's own ticks; only the copy in current_ is scaled, so rounding does not add
  // up from one annotation to the next.
  long long time_ = 0;
  int num_ = 0, chan_ = 0;
  bool inheader_ = true, sawnote_ = false;
  unsigned serial_ = 0;
  long long returned_ = 0;
  std::vector<Annotation>* out_ = nullptr;
};

// A number of seconds as EDF+ writes them: a sign (for an onset), digits, an optional fraction.
bool edfnumber(std::string_view text, bool signedonset) {
  if (signedonset) {
    if (text.empty() || (text[0] != '+' && text[0] != '-')) return false;
    text.remove_prefix(1);
  }
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  if (whole.empty() || whole.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  if (point == std::string_view::npos) return true;
  const std::string_view fraction = text.substr(point + 1);
  return !fraction.empty() && fraction.find_first_not_of("0123456789") == std::string_view::npos;
}

// Reads a data record only when the queue is empty: lists() fills pending_ from it and next()
// drains that, so at most one record's annotations wait in memory.
class EdfReader : public AnnotationReader {
 public:
  EdfReader(std::function<bool(long long, std::string&, std::string&)> record, long long records,
            long long stated, Decimal start, double frequency)
      : record_(std::move(record)),
        records_(records),
        stated_(stated),
        start_(static_cast<long double>(start.units) / std::pow(10.0L, start.scale)),
        frequency_(frequency) {}

  size_t next(std::vector<Annotation>& batch, size_t most) override {
    size_t given = 0;
    while (given < most) {
      // The queue comes before the checks for an end or damage, so annotations found ahead of the
      // damage go out first.
      if (!pending_.empty()) {
        Annotation& a = pending_.front();
        checkorder(a.sample, returned_);
        ++returned_;
        batch.push_back(std::move(a));
        pending_.pop_front();
        ++given;
        continue;
      }
      if (end_ != AnnotationEnd::reading) break;
      if (!damage_.empty()) {
        fail(AnnotationEnd::cutshort, returned_, damage_);
        break;
      }
      if (index_ == records_) {
        // A stated count of -1 is never above records_, so an unknown count ends cleanly.
        if (stated_ > records_) {
          fail(AnnotationEnd::cutshort, returned_,
               "the file holds " + std::to_string(records_) + " whole data records of the " +
                   std::to_string(stated_) + " its header states");
        } else {
          end_ = AnnotationEnd::clean;
        }
        break;
      }
      std::string why;
      if (!record_(index_, bytes_, why)) {
        damage_ = "data record " + std::to_string(index_) + ": " + why;
        // Goes round again so that the damage is reported by the check above.
        continue;
      }
      // Must run before index_ moves on, since its messages name the record by index_.
      lists();
      ++index_;
    }
    return given;
  }

 private:
  // The lists of one data record's annotation signals; the annotations before any damage are
  // kept, the damage named.
  void lists() {
    // Only a view of bytes_, which the next data record overwrites, so each annotation gets copies
    // of its texts.
    const std::string_view b = bytes_;
    size_t p = 0;
    auto damaged = [&](size_t at, const std::string& what) {
      damage_ = "data record " + std::to_string(index_) + ", byte " + std::to_string(at) +
                " of its annotations: " + what;
    };
    while (p < b.size()) {
      // Zero bytes pad the space before, between and after lists.
      if (b[p] == 0) {
        ++p;
        continue;
      }
      const size_t listat = p;
      // The onset ends at \x14, or at \x15 when a duration follows. An onset +12.5, \x15, 2, \x14,
      // Sleep, \x14 gives onset 12.5, duration 2 and the text Sleep.
      const size_t onsetend = b.find_first_of("\x14\x15", p);
      if (onsetend == std::string_view::npos) return damaged(listat, "a list without its end");
      const std::string_view onset = b.substr(p, onsetend - p);
      if (!edfnumber(onset, true))
        return damaged(listat, "a list that does not start with an onset");
      p = onsetend;
      std::string_view duration;
      if (b[p] == '\x15') {
        const size_t end = b.find('\x14', p + 1);
        if (end == std::string_view::npos) return damaged(listat, "a list without its end");
        duration = b.substr(p + 1, end - p - 1);
        if (!edfnumber(duration, false)) return damaged(p + 1, "a duration that is no number");
        p = end;
      }
      ++p;  // past the \x14 after the onset (and duration)
      const long double seconds = std::strtold(std::string(onset).c_str(), nullptr);
      // Counts from the first data record's onset: with a start of 0.25 s and frequency 200,
      // +10.25 becomes sample 2000. An earlier onset gives a negative sample, which checkorder()
      // warns of.
      const long double samples = std::floor((seconds - start_) * frequency_ + 0.5L);
      if (!(std::fabs(samples) < klargesttime)) return damaged(listat, "an onset past any time");
      const auto sample = static_cast<long long>(samples);
      // One onset may have several texts; each that is not empty becomes its own annotation at the
      // same sample.
      while (true) {
        const size_t end = b.find('\x14', p);
        // A zero byte ahead of the next \x14 means this list stopped without its end; otherwise
        // the search would run on into the following list.
        if (end == std::string_view::npos || b.substr(p, end - p).find('\0') != std::string::npos) {
          return damaged(listat, "a list without its end");
        }
        const std::string_view text = b.substr(p, end - p);
        p = end + 1;
        // The empty text of a data record's time-keeping list is no annotation.
        if (!text.empty()) {
          Annotation a;
          a.code = -1;
          a.sample = sample;
          // The plus sign is dropped and a minus kept: "+12.5" becomes "12.5".
          a.onset = std::string(onset[0] == '+' ? onset.substr(1) : onset);
          a.duration = std::string(duration);
          a.hasaux = true;
          a.aux = std::string(text);
          pending_.push_back(std::move(a));
        }
        // The size is tested first, so b[p] is not read past the end. Any byte but zero starts
        // another text of the same list.
        if (p == b.size() || b[p] == 0) break;
      }
    }
  }

  std::function<bool(long long, std::string&, std::string&)> record_;
  long long records_, stated_;
  long double start_;
  double frequency_;
  long long index_ = 0, returned_ = 0;
  std::string bytes_;
  std::deque<Annotation> pending_;
  std::string damage_;
};

}  // namespace

std::string_view standardsymbol(int code) {
  return code >= 0 && code < 50 ? kstandardsymbols[code] : "";
}

// Each reader starts from its own copy, so a file's definitions rename codes for that reader
// alone. Codes 50 to 58 stay empty.
AnnotationReader::AnnotationReader() {
  for (int code = 0; code < 50; ++code)
    symbols_[static_cast<size_t>(code)] = kstandardsymbols[code];
}

const std::string& AnnotationReader::symbol(int code) const {
  // Static, so the reference returned for a code out of range stays valid.
  static const std::string none;
  return code >= 0 && code < static_cast<int>(symbols_.size()) ? symbols_[static_cast<size_t>(code)]
                                                               : none;
}

void AnnotationReader::fail(AnnotationEnd end, long long returned, const std::string& why) {
  if (end_ != AnnotationEnd::reading) return;  // the first cause is the one to tell
  // With nothing returned yet, even a file cut short counts as refused.
  end_ = returned == 0 ? AnnotationEnd::refused : end;
  error_ = why;
}

void AnnotationReader::checkorder(long long sample, long long index) {
  // Only the first case is kept, and numbered from 1: samples 100, 300, 200 warn of annotation 3.
  // The first annotation has none ahead of it to compare with.
  if (warning_.empty() && (sample < 0 || (index > 0 && sample < lastsample_))) {
    warning_ = "annotation " + std::to_string(index + 1) + " at sample " + std::to_string(sample) +
               (sample < 0 ? " lies before sample 0" : " lies before the one ahead of it") +
               ": annotations are returned as stored";
  }
  // Updated even when the order is wrong, so each sample is compared with its direct neighbour,
  // not with the highest so far.
  lastsample_ = sample;
}

std::unique_ptr<AnnotationReader> mitannotations(AnnotationBytes source, double frequency) {
  auto reader = std::make_unique<MitReader>(std::move(source), frequency);
  return reader;
}

std::unique_ptr<AnnotationReader> edfannotations(
    std::function<bool(long long index, std::string& bytes, std::string& why)> record,
    long long records, long long stated, Decimal start, double frequency) {
  return std::make_unique<EdfReader>(std::move(record), records, stated, start, frequency);
}

}  // namespace wfdb
