// One signal of a record, segment after segment: where each segment's data ends, the stored values
// turned into digital and physical samples, and the checks that the data is what the headers say.
#include "signalreader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include "edfrecord.h"
#include "record.h"
#include "signalfile.h"

namespace wfdb {
namespace {

constexpr size_t kbatch = 4096;
constexpr long long kunknown = -1;
constexpr int kframelimit = 1 << 24;  // samples in one frame of a file, all its signals
// What a remote file's source fetches ahead at most, and what the segments read ahead may hold
// between them.
constexpr long long kaheadbytes = 4LL << 20;

// The sum of count stored values, wrapping as the checksum does. Four running sums, which the
// processor keeps apart; wrapping addition gives the same total in any order.
unsigned sumof(const int* values, size_t count) {
  unsigned sums[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    for (size_t k = 0; k < 4; ++k) sums[k] += static_cast<unsigned>(values[i + k]);
  }
  for (; i < count; ++i) sums[0] += static_cast<unsigned>(values[i]);
  return sums[0] + sums[1] + sums[2] + sums[3];
}

double effectivegain(double gain) { return gain == 0 ? 200 : gain; }
int effectivebaseline(const SignalLine& line) {
  return line.hasbaseline ? line.baseline : line.adczero;
}
// The frames a signal is shifted by: its skew is counted in its own samples, and signals are
// deskewed by whole frames, to the nearest (half a frame up).
long long skewframes(const SignalLine& line) {
  return (2LL * line.skew + line.samplesperframe) / (2LL * line.samplesperframe);
}

// a + b, held at the largest value rather than overflowing: a position past any file's end.
long long saturatedsum(long long a, long long b) {
  long long sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<long long>::max() : sum;
}

// A signal line that ends before its checksum field leaves the checksum undefined: there is
// nothing to check the data against.
bool stateschecksum(const SignalLine& line) { return line.haschecksum; }

// One segment of the record as the signal sees it (a single-segment record is one of them).
struct SegmentPlan {
  long long length = 0;  // frames the record gives the segment; 0: not stated (single segment)
  bool hasdata = false;  // false: a null segment, or a segment without the signal
  std::string filename;  // as the header names it, for messages
  std::string path;      // where it opens ("" for format 0)
  SignalPlace place;
  long long skew = 0;  // in frames
  double gain = 200;   // the segment's own, for physical values
  int baseline = 0;
  bool hasinvalid = false;
  int invalid = 0;
  std::optional<int> checksum;  // when the segment's own header states this length
  long long readable = 0;       // frames the data delivers; kunknown before reading
  std::string shortfile;        // a signal file of the segment holding fewer frames than stated
  long long shortframes = 0;
  // EDF's physical values: physmin + (d - digmin) * (physmax - physmin) / (digmax - digmin).
  bool edf = false;
  double physicalminimum = 0, digitalminimum = 0, physicalrange = 1, digitalrange = 1;
};

// The wanted signal's file and every other file of the segment, for where the data ends.
SignalFailure plansegment(const std::vector<SignalLine>& signals, int wanted,
                          const std::string& directory, const std::vector<std::string>& path,
                          SegmentPlan& plan, std::string& error) {
  const SignalLine& line = signals[static_cast<size_t>(wanted)];
  plan.hasdata = true;
  plan.filename = line.filename;
  plan.skew = skewframes(line);
  plan.gain = effectivegain(line.gain);
  plan.baseline = effectivebaseline(line);
  if (const SampleFormat* format = sampleformat(line.format)) {
    plan.hasinvalid = format->hasinvalid;
    plan.invalid = format->invalid;
  } else if (isflacformat(line.format)) {
    plan.hasinvalid = true;
    plan.invalid = flacinvalid(line.format);
  }

  long long readable = std::numeric_limits<long long>::max();
  bool limited = false;
  size_t start = 0;
  while (start < signals.size()) {
    size_t end = start + 1;
    while (end < signals.size() && signals[end].filename == signals[start].filename) ++end;
    const bool iswanted = static_cast<size_t>(wanted) >= start && static_cast<size_t>(wanted) < end;
    SignalPlace place;
    place.format = signals[start].format;
    place.byteoffset = signals[start].byteoffset;
    place.framewidth = 0;
    bool samerate = true;
    long long width = 0;
    for (size_t i = start; i < end; ++i) width += signals[i].samplesperframe;
    if (width > kframelimit) {
      error = "signal file " + signals[start].filename + ": too many samples per frame";
      return SignalFailure::unreadable;
    }
    for (size_t i = start; i < end; ++i) {
      if (i == static_cast<size_t>(wanted)) {
        place.position = place.framewidth;
        place.samplesperframe = signals[i].samplesperframe;
        place.channel = static_cast<int>(i - start);
        place.initialvalue =
            signals[i].hasinitialvalue ? signals[i].initialvalue : signals[i].adczero;
      }
      samerate = samerate && signals[i].samplesperframe == signals[start].samplesperframe;
      place.framewidth += signals[i].samplesperframe;
    }
    if (!iswanted) place.samplesperframe = signals[start].samplesperframe;
    if (place.format == 0) {
      if (iswanted) plan.place = place;
      start = end;
      continue;
    }
    if (isflacformat(place.format) && !samerate && iswanted) {
      error = "signal file " + line.filename +
              ": signals of different samples per frame share one FLAC stream";
      return SignalFailure::unreadable;
    }
    std::string remote;  // why a server did not give the file
    const std::optional<std::string> found =
        findsignalfile(signals[start].filename, directory, path, realfiles(), &remote);
    if (iswanted) {
      if (!found) {
        error =
            "signal file " + line.filename + ": " + (remote.empty() ? "cannot be opened" : remote);
        return SignalFailure::missingfile;
      }
      plan.path = *found;
      plan.place = place;
      FlacInfo info;
      if (isflacformat(place.format) && flacinfo(*found, place.byteoffset, info)) {
        if (info.channels < static_cast<int>(end - start)) {
          error = "signal file " + line.filename + ": its FLAC stream has " +
                  std::to_string(info.channels) + " channels for " + std::to_string(end - start) +
                  " signals";
          return SignalFailure::unreadable;
        }
        // Values wider than the format would fall outside its range, its invalid marker among
        // them.
        if (info.bits > flacbits(place.format)) {
          error = "signal file " + line.filename + ": its FLAC stream has " +
                  std::to_string(info.bits) + " bits per sample, more than format " +
                  std::to_string(place.format) + " holds";
          return SignalFailure::unreadable;
        }
      }
    }
    const long long frames = found ? storedframes(*found, place) : kunknown;
    if (frames >= 0) {
      for (size_t i = start; i < end; ++i) {
        readable = std::min(readable, std::max(0LL, frames - skewframes(signals[i])));
      }
      limited = true;
      if (plan.length > 0 && frames < plan.length && plan.shortfile.empty()) {
        plan.shortfile = signals[start].filename;
        plan.shortframes = frames;
      }
    }
    start = end;
  }
  if (plan.length > 0) {
    plan.readable = limited ? std::min(readable, plan.length) : plan.length;
  } else {
    plan.readable = limited ? readable : line.format == 0 ? 0 : kunknown;
  }
  return SignalFailure::none;
}

std::string directoryof(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Finds and parses the header of a segment: beside the record's own header, then along the path.
SignalFailure readsegment(const std::string& name, const std::string& near,
                          const std::vector<std::string>& path, Header& header,
                          std::string& directory, std::string& error) {
  std::string text;
  const std::optional<std::string> found = findheader(name + ".hea", near, path, realfiles(), text);
  if (!found || !realfiles().readheader(*found, text)) {
    if (found && errno == EFBIG) {
      error = "segment " + name + ": header is larger than 16 MiB";
      return SignalFailure::unreadable;
    }
    error = "segment " + name + ": header cannot be read";
    // A server's refusal names its URL and cause.
    if (found && isurl(*found)) error = "segment " + name + ": " + realfiles().failure(errno);
    return SignalFailure::missingfile;
  }
  const size_t slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (!parseheader(text, base, header, error)) {
    error = "segment " + name + ": " + error;
    return SignalFailure::unreadable;
  }
  if (header.segmentcount) {
    error = "segment " + name + ": is itself a multi-segment record";
    return SignalFailure::unreadable;
  }
  directory = directoryof(*found);
  return SignalFailure::none;
}

}  // namespace

struct SignalReader::State {
  SignalDescription description;
  std::vector<SegmentPlan> segments;
  int samplesperframe = 1;
  bool rescale = false;  // a variable layout: values onto the layout's scale
  double layoutgain = 200;
  int layoutbaseline = 0;
  long long shortrecord = kunknown;  // the segments' total when it falls short of the record's
  std::string shortdata;             // why the data ends before the record's length (EDF)
  std::string nophysical;            // why the signal has no physical values (EDF)

  // Where reading stands.
  size_t current = 0;
  bool entered = false;
  long long insegment = 0;  // samples handed out (or skipped) in the current segment
  long long deliverable = 0;
  std::unique_ptr<StoredValues> values;
  // The next segments' signal files when they are on a server: opened, and their first bytes
  // under way, while this segment is read, so that a record of many segments does not wait a
  // round trip at the start of each. As many as hold a few MiB between them, at most eight.
  std::deque<std::pair<size_t, std::unique_ptr<StoredValues>>> upcoming;
  bool checksumming = false;
  unsigned sum = 0;
  bool ended = false;

  SignalFailure failure = SignalFailure::none;
  std::string error;
  std::unique_ptr<int[]> stored{new int[kbatch]};  // filled only as read

  // Physical values looked up instead of computed, where a segment's stored values are narrow (12
  // bits in format 212, 16 in format 16) and it holds many more samples than the table has
  // entries: the same expression fills the table, so the floats are the same. Kept across
  // segments of the same gain and baseline.
  enum class Lookup { undecided, table, compute };
  Lookup lookup = Lookup::undecided;
  std::vector<float> table;
  int tablelow = 0;
  double tablegain = 0, tablebaseline = 0;

  bool fail(SignalFailure what, std::string why) {
    failure = what;
    error = std::move(why);
    ended = true;
    values.reset();
    upcoming.clear();
    return false;
  }

  // Opens the current segment's file and moves to sample `start` of the segment.
  bool enter(long long start) {
    const SegmentPlan& plan = segments[current];
    entered = true;
    insegment = 0;
    sum = 0;
    lookup = Lookup::undecided;
    deliverable = plan.readable == kunknown ? std::numeric_limits<long long>::max()
                                            : plan.readable * samplesperframe;
    checksumming = start == 0 && plan.checksum.has_value();
    if (!plan.hasdata || plan.path.empty()) {
      insegment = std::min(start, deliverable);
      return true;
    }
    std::string why;
    while (!upcoming.empty() && upcoming.front().first < current) upcoming.pop_front();
    if (!upcoming.empty() && upcoming.front().first == current) {
      values = std::move(upcoming.front().second);
      upcoming.pop_front();
    } else {
      values = openstoredvalues(plan.path, plan.place, why);
      if (!values) {
        return fail(SignalFailure::missingfile, "signal file " + plan.filename + ": " + why);
      }
      values->prefetch();
    }
    prepare();
    const long long lead = plan.skew * samplesperframe;
    if (checksumming) {
      // The samples that skew puts before sample 0 count in the checksum.
      if (!consume(std::min(lead, plan.length * samplesperframe))) return false;
    }
    insegment = std::min(start, deliverable);
    // With no sample to hand out, a skew past the data's end is no reason to read on.
    if (deliverable > 0 && !values->seek(saturatedsum(lead, insegment))) {
      // The file ended first: the samples it holds are all there are.
      insegment = std::clamp(values->position() - lead, 0LL, insegment);
      return dataended();
    }
    return true;
  }

  // Opens the signal files of the segments after the current one ahead of reading them, where
  // they are on a server; a failure is left for reading to meet and name.
  void prepare() {
    constexpr size_t kmost = 8;
    size_t next = upcoming.empty() ? current + 1 : upcoming.back().first + 1;
    long long bytes = 0;
    for (const auto& [segment, prepared] : upcoming) bytes += segmentbytes(segments[segment]);
    for (; next < segments.size() && upcoming.size() < kmost && bytes < kaheadbytes; ++next) {
      const SegmentPlan& plan = segments[next];
      if (!plan.hasdata || plan.path.empty()) continue;
      if (!isurl(plan.path)) break;
      std::string why;
      std::unique_ptr<StoredValues> values = openstoredvalues(plan.path, plan.place, why);
      if (!values) break;
      values->prefetch();
      upcoming.emplace_back(next, std::move(values));
      bytes += segmentbytes(plan);
    }
  }

  // The bytes a segment's part of its signal file holds, as far as its source fetches ahead.
  static long long segmentbytes(const SegmentPlan& plan) {
    const SampleFormat* format = sampleformat(plan.place.format);
    if (!format || plan.length <= 0) return kaheadbytes;  // FLAC, or not stated: at most that
    const long long bytes =
        static_cast<long long>(static_cast<double>(plan.length) * plan.place.framewidth *
                               format->blockbytes / format->blocksamples);
    return std::min(bytes, kaheadbytes);
  }

  // Reads count stored values into the checksum only.
  bool consume(long long count) {
    while (count > 0) {
      const size_t want = static_cast<size_t>(std::min<long long>(count, kbatch));
      const size_t got = values->next(stored.get(), want);
      sum += sumof(stored.get(), got);
      if (got < want) return dataended();
      count -= static_cast<long long>(got);
    }
    return true;
  }

  // The signal's file ended before the segment's data was expected to.
  bool dataended() {
    const SegmentPlan& plan = segments[current];
    if (!values->error().empty()) {
      return fail(SignalFailure::cutshort, "signal file " + plan.filename + ": " + values->error());
    }
    if (plan.readable == kunknown && plan.length == 0) {
      // No stated length: the data ends where the file does.
      deliverable = insegment;
      return true;
    }
    return fail(SignalFailure::cutshort, "signal file " + plan.filename + ": ends after " +
                                             std::to_string(insegment) + " samples of the signal");
  }

  // Every sample of the current segment has been handed out: the segment's checks, then the next.
  bool leave() {
    const SegmentPlan& plan = segments[current];
    if (!plan.shortfile.empty()) {
      return fail(SignalFailure::cutshort, "signal file " + plan.shortfile + ": holds " +
                                               std::to_string(plan.shortframes) + " of the " +
                                               std::to_string(plan.length) + " frames stated");
    }
    if (checksumming && values) {
      // Frames after the record's end that still lie within the stated length (skew of another
      // signal ended the data first) are summed too.
      const long long storedend = plan.length * samplesperframe;
      const long long at = (plan.skew + plan.readable) * samplesperframe;
      if (at < storedend && !consume(storedend - at)) return false;
      const short expected = static_cast<short>(*plan.checksum);
      const short found = static_cast<short>(sum);
      if (expected != found) {
        return fail(SignalFailure::checksum, "signal file " + plan.filename +
                                                 ": checksum mismatch (the header states " +
                                                 std::to_string(expected) + ", the data sums to " +
                                                 std::to_string(found) + ")");
      }
    }
    values.reset();
    entered = false;
    ++current;
    if (plan.readable != kunknown && plan.readable < plan.length) {
      // Skew ended this segment's data early, and with it the record's, as in a record of one
      // segment: expected, not a failure.
      ended = true;
      return false;
    }
    return true;
  }

  // No segment is left.
  bool finish() {
    ended = true;
    if (!shortdata.empty()) return fail(SignalFailure::cutshort, shortdata);
    if (shortrecord != kunknown) {
      return fail(SignalFailure::cutshort,
                  "the segments hold " + std::to_string(shortrecord) +
                      " frames, fewer than the record's stated length of " +
                      std::to_string(description.samples / samplesperframe));
    }
    return false;
  }

  static float physicalvalue(int value, double baseline, double gain) {
    return static_cast<float>((static_cast<double>(value) - baseline) / gain);
  }

  static float edfvalue(int value, const SegmentPlan& plan) {
    return static_cast<float>(plan.physicalminimum +
                              (static_cast<double>(value) - plan.digitalminimum) *
                                  plan.physicalrange / plan.digitalrange);
  }

  // An EDF or BDF file: its data records are the frames of one signal file, and the gaps of
  // EDF+D lie between runs of them as missing samples. Counted in the signal's own samples, as
  // frames of one: a gap need not last whole data records.
  bool openedf(const Record& record, int signal) {
    const EdfRecord& edf = *record.edf;
    const EdfSignal& own = edf.header.signals[static_cast<size_t>(signal)];
    const std::string named = "signal " + std::to_string(signal);
    if (own.annotations) {
      return fail(SignalFailure::unreadable,
                  named + ": '" + shown(own.label) + "' holds annotations, not samples");
    }
    if (!own.rangeerror.empty()) {
      nophysical = named + ": " + own.rangeerror + ", so it has no physical values";
    }
    const SignalLine& line = record.signals[static_cast<size_t>(signal)];
    const long long perrecord = own.samplesperrecord;
    samplesperframe = 1;
    description.description = own.label;
    description.units = own.units;
    description.frequency = persecond(perrecord, edf.header.duration);
    description.samples = edfsignalsamples(edf, perrecord);
    description.gain = line.gain;
    description.baseline = line.baseline;
    description.format = line.format;

    SignalPlace place;
    place.format = edf.header.bdf ? kbdfformat : kedfformat;
    place.framewidth = static_cast<int>(edf.header.recordbytes / edf.header.samplebytes());
    for (int i = 0; i < signal; ++i) {
      place.position +=
          static_cast<int>(edf.header.signals[static_cast<size_t>(i)].samplesperrecord);
    }
    place.samplesperframe = static_cast<int>(perrecord);
    long long at = 0;
    for (const EdfRun& run : edf.runs) {
      long long start = 0;
      samplesbefore(run.onset, perrecord, edf.header.duration, start);
      if (start > at) {
        SegmentPlan gap;
        gap.length = gap.readable = start - at;
        segments.push_back(std::move(gap));
      }
      SegmentPlan plan;
      plan.length = plan.readable = run.records * perrecord;
      plan.hasdata = true;
      plan.filename = edf.filename;
      plan.path = edf.path;
      plan.place = place;
      plan.place.byteoffset = edf.header.headerbytes + run.firstrecord * edf.header.recordbytes;
      plan.edf = true;
      plan.physicalminimum = own.physicalminimum;
      plan.digitalminimum = own.digitalminimum;
      plan.physicalrange = own.physicalmaximum - own.physicalminimum;
      plan.digitalrange = own.digitalmaximum - own.digitalminimum;
      // The key of the table of physical values.
      plan.gain = plan.physicalrange / plan.digitalrange;
      plan.baseline = 0;
      segments.push_back(std::move(plan));
      at = start + run.records * perrecord;
    }
    description.readable = at;
    if (edf.wholerecords < edf.records) {
      shortdata = "data records: the file holds " + std::to_string(edf.wholerecords) + " of the " +
                  std::to_string(edf.records) + " stated";
    }
    return true;
  }

  // Whether the current segment's physical values come from the table, which is then filled.
  bool usetable() {
    if (lookup != Lookup::undecided) return lookup == Lookup::table;
    lookup = Lookup::compute;
    const SegmentPlan& plan = segments[current];
    // The formats with an invalid marker store no value below it; EDF's 16 bits are all values.
    constexpr int kwidest = 1 << 15;
    const bool edf16 = plan.edf && plan.place.format == kedfformat;
    const int low = edf16 ? -kwidest : plan.invalid;
    if (!edf16 && (!plan.hasinvalid || plan.invalid >= 0 || plan.invalid < -kwidest)) return false;
    const long long entries = -2LL * low;
    if (deliverable - insegment < 8 * entries) return false;
    lookup = Lookup::table;
    if (static_cast<long long>(table.size()) == entries && tablelow == low &&
        tablegain == plan.gain && tablebaseline == plan.baseline) {
      return true;
    }
    table.resize(static_cast<size_t>(entries));
    tablelow = low, tablegain = plan.gain, tablebaseline = plan.baseline;
    for (size_t i = 0; i < table.size(); ++i) {
      const int value = tablelow + static_cast<int>(i);
      table[i] = plan.edf ? edfvalue(value, plan) : physicalvalue(value, plan.baseline, plan.gain);
    }
    if (plan.hasinvalid) table[0] = std::numeric_limits<float>::quiet_NaN();  // the invalid marker
    return true;
  }

  // Turns count stored values of the current segment into samples.
  void convert(const int* values, size_t count, int* digital, float* physical) {
    const SegmentPlan& plan = segments[current];
    const double baseline = plan.baseline, gain = plan.gain;
    // Branch-free loops, the invalid markers patched in afterwards, so that they vectorise.
    const int invalid = plan.hasinvalid ? plan.invalid : 0;
    if (physical && usetable()) {
      // A value outside the table comes only from a FLAC stream wider than its format says.
      const float* entries = table.data();
      const uint32_t size = static_cast<uint32_t>(table.size());
      for (size_t i = 0; i < count; ++i) {
        const uint32_t at = static_cast<uint32_t>(values[i]) - static_cast<uint32_t>(tablelow);
        physical[i] = at < size ? entries[at] : physicalvalue(values[i], baseline, gain);
      }
    } else if (physical && plan.edf) {
      for (size_t i = 0; i < count; ++i) physical[i] = edfvalue(values[i], plan);
    } else if (physical) {
      for (size_t i = 0; i < count; ++i) physical[i] = physicalvalue(values[i], baseline, gain);
      if (plan.hasinvalid) {
        constexpr float nan = std::numeric_limits<float>::quiet_NaN();
        for (size_t i = 0; i < count; ++i) physical[i] = values[i] == invalid ? nan : physical[i];
      }
    }
    if (!digital) return;
    if (!rescale) {
      if (!plan.hasinvalid) {
        std::copy_n(values, count, digital);
        return;
      }
      for (size_t i = 0; i < count; ++i) {
        digital[i] = values[i] == invalid ? kinvalidsample : values[i];
      }
      return;
    }
    for (size_t i = 0; i < count; ++i) {
      if (plan.hasinvalid && values[i] == plan.invalid) {
        digital[i] = kinvalidsample;
        continue;
      }
      const double scaled = std::floor(
          (static_cast<double>(values[i]) - baseline) * layoutgain / gain + layoutbaseline + 0.5);
      digital[i] = std::isnan(scaled)        ? kinvalidsample
                   : scaled >= INT_MAX       ? INT_MAX
                   : scaled <= INT_MIN + 1.0 ? INT_MIN + 1
                                             : static_cast<int>(scaled);
    }
  }
};

SignalReader::SignalReader() : state_(std::make_unique<State>()) {}
SignalReader::~SignalReader() = default;

const SignalDescription& SignalReader::description() const { return state_->description; }
SignalFailure SignalReader::failure() const { return state_->failure; }
const std::string& SignalReader::error() const { return state_->error; }

bool SignalReader::open(std::string_view record, int signal, const std::vector<std::string>& path) {
  state_ = std::make_unique<State>();
  State& state = *state_;
  Record found;
  std::string error;
  if (readrecord(record, path, realfiles(), found, error) != ReadFailure::none) {
    // The caller names the record already.
    if (error.rfind("init: ", 0) == 0) error.erase(0, 6);
    const std::string named = "record " + shown(recordname(record)) + ": ";
    if (error.rfind(named, 0) == 0) error.erase(0, named.size());
    return state.fail(SignalFailure::unreadable, error);
  }
  if (signal < 0 || static_cast<size_t>(signal) >= found.signals.size()) {
    return state.fail(SignalFailure::unreadable, "signal " + std::to_string(signal) +
                                                     ": no such signal (the record has " +
                                                     std::to_string(found.signals.size()) + ")");
  }
  if (found.edf) return state.openedf(found, signal);
  const SignalLine& line = found.signals[static_cast<size_t>(signal)];
  // Counts of samples stay well inside 64 bits, skew included.
  if (line.samplesperframe > kframelimit) {
    return state.fail(SignalFailure::unreadable,
                      "signal " + std::to_string(signal) + ": too many samples per frame");
  }
  const long long klengthlimit = (1LL << 61) / line.samplesperframe;
  if (found.length > klengthlimit) {
    return state.fail(SignalFailure::unreadable,
                      "length " + std::to_string(found.length) + ": too large to read");
  }
  state.samplesperframe = line.samplesperframe;
  SignalDescription& description = state.description;
  description.description = *line.description;
  description.units = line.units;
  description.frequency = found.frequency * line.samplesperframe;
  description.samples = found.length > 0 ? found.length * line.samplesperframe : -1;
  description.gain = line.gain;
  description.baseline = effectivebaseline(line);
  description.format = line.format;

  // The record's own header once more, for its segments (the record lookup keeps only the signal
  // table).
  const std::string_view name = recordname(record);
  Header top;
  const std::string topname(name);
  const size_t slash = name.rfind('/');
  const std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
  std::string text;
  const std::optional<std::string> topfile = findheader(
      topname + ".hea", path.empty() ? std::string(".") : path.front(), path, realfiles(), text);
  if (!topfile || !realfiles().readheader(*topfile, text) || !parseheader(text, base, top, error)) {
    return state.fail(SignalFailure::unreadable, "header of record " + topname + ": unreadable");
  }
  const std::string topdirectory = directoryof(*topfile);

  if (!top.segmentcount) {
    SegmentPlan plan;
    plan.length = found.length;
    if (found.length > 0 && stateschecksum(line)) plan.checksum = line.checksum;
    const SignalFailure failure =
        plansegment(found.signals, signal, found.signaldirectory, path, plan, error);
    if (failure != SignalFailure::none) return state.fail(failure, error);
    description.readable = plan.readable == kunknown ? -1 : plan.readable * line.samplesperframe;
    state.segments.push_back(std::move(plan));
    return true;
  }

  // A multi-segment record. In a variable layout the signal is found by its description in each
  // segment, and its values are brought onto the layout's scale.
  const bool variable = found.layoutonly;
  state.rescale = variable;
  state.layoutgain = effectivegain(line.gain);
  state.layoutbaseline = effectivebaseline(line);
  prefetchsegments(top.segments, topdirectory);
  long long total = 0, readable = 0;
  bool readableknown = true;
  bool endsearly = false;  // a segment's data ends before its length: so does the record's
  for (size_t index = 0; index < top.segments.size(); ++index) {
    const SegmentLine& segment = top.segments[index];
    if (variable && index == 0) continue;  // the layout
    SegmentPlan plan;
    plan.length = std::min(segment.length, klengthlimit);
    if (found.length > 0) plan.length = std::min(plan.length, found.length - total);
    if (plan.length <= 0) {
      if (found.length > 0 && total >= found.length) break;
      continue;
    }
    total += plan.length;
    if (total > klengthlimit) {
      return state.fail(SignalFailure::unreadable, "segments: too long to read");
    }
    if (segment.name == "~") {
      plan.readable = plan.length;
      if (!endsearly) readable += plan.length * line.samplesperframe;
      state.segments.push_back(std::move(plan));
      continue;
    }
    Header header;
    std::string directory;
    SignalFailure failure = readsegment(segment.name, topdirectory, path, header, directory, error);
    if (failure != SignalFailure::none) return state.fail(failure, error);
    int wanted = -1;
    if (variable) {
      for (size_t i = 0; i < header.signals.size(); ++i) {
        if (*header.signals[i].description == description.description) {
          wanted = static_cast<int>(i);
          break;
        }
      }
    } else if (static_cast<size_t>(signal) < header.signals.size()) {
      wanted = signal;
    } else {
      return state.fail(SignalFailure::unreadable,
                        "segment " + segment.name + ": has no signal " + std::to_string(signal));
    }
    if (wanted < 0) {
      plan.readable = plan.length;
      if (!endsearly) readable += plan.length * line.samplesperframe;
      state.segments.push_back(std::move(plan));
      continue;
    }
    const SignalLine& own = header.signals[static_cast<size_t>(wanted)];
    if (own.samplesperframe != line.samplesperframe) {
      return state.fail(SignalFailure::unreadable,
                        "segment " + segment.name + ": signal " + std::to_string(wanted) + " has " +
                            std::to_string(own.samplesperframe) + " samples per frame, not " +
                            std::to_string(line.samplesperframe));
    }
    if (header.length == segment.length && plan.length == segment.length && stateschecksum(own)) {
      plan.checksum = own.checksum;
    }
    if (description.format == 0) description.format = own.format;
    failure = plansegment(header.signals, wanted, directory, path, plan, error);
    if (failure != SignalFailure::none) {
      return state.fail(failure, "segment " + segment.name + ": " + error);
    }
    if (plan.readable == kunknown) {
      readableknown = false;
    } else if (!endsearly) {
      readable += plan.readable * line.samplesperframe;
      endsearly = plan.readable < plan.length;
    }
    state.segments.push_back(std::move(plan));
  }
  if (found.length > 0 && total < found.length) state.shortrecord = total;
  description.readable = readableknown ? readable : -1;
  return true;
}

bool SignalReader::skip(long long samples) {
  State& state = *state_;
  while (samples > 0) {
    if (state.ended) return false;
    if (!state.entered) {
      if (state.current == state.segments.size()) return state.finish();
      const SegmentPlan& plan = state.segments[state.current];
      const long long whole =
          plan.readable == kunknown ? -1 : plan.readable * state.samplesperframe;
      if (whole >= 0 && samples >= whole && plan.shortfile.empty() &&
          plan.readable == plan.length) {
        // Whole segments are passed over without opening their files.
        samples -= whole;
        ++state.current;
        continue;
      }
      const long long before = samples;
      if (!state.enter(samples)) return false;
      samples = before - state.insegment;
      continue;
    }
    const long long left = state.deliverable - state.insegment;
    if (left == 0) {
      if (!state.leave()) return false;
      continue;
    }
    const long long step = std::min(samples, left);
    const SegmentPlan& plan = state.segments[state.current];
    state.checksumming = false;
    if (state.values) {
      const long long target =
          saturatedsum(plan.skew * state.samplesperframe, state.insegment + step);
      if (!state.values->seek(target)) {
        state.dataended();
        return false;
      }
    }
    state.insegment += step;
    samples -= step;
  }
  return true;
}

size_t SignalReader::read(int* digital, float* physical, size_t count) {
  State& state = *state_;
  if (physical && !state.nophysical.empty() && !state.ended) {
    state.fail(SignalFailure::unreadable, state.nophysical);
  }
  size_t done = 0;
  while (done < count && !state.ended) {
    if (!state.entered) {
      if (state.current == state.segments.size()) {
        state.finish();
        break;
      }
      if (!state.enter(0)) break;
      continue;
    }
    const long long left = state.deliverable - state.insegment;
    if (left == 0) {
      if (!state.leave()) break;
      continue;
    }
    const size_t want = static_cast<size_t>(std::min<long long>(
        {static_cast<long long>(count - done), left, static_cast<long long>(kbatch)}));
    int* digitalout = digital ? digital + done : nullptr;
    float* physicalout = physical ? physical + done : nullptr;
    if (!state.values) {
      // A null segment, a segment without the signal, or a signal of format 0.
      if (digitalout) std::fill_n(digitalout, want, kinvalidsample);
      if (physicalout) std::fill_n(physicalout, want, std::numeric_limits<float>::quiet_NaN());
      state.insegment += static_cast<long long>(want);
      done += want;
      continue;
    }
    const size_t got = state.values->next(state.stored.get(), want);
    if (state.checksumming) {
      // A skewed signal may read stored values past the stated length: they are not summed.
      const SegmentPlan& plan = state.segments[state.current];
      const long long storedat = plan.skew * state.samplesperframe + state.insegment;
      const long long summed = std::clamp<long long>(plan.length * state.samplesperframe - storedat,
                                                     0, static_cast<long long>(got));
      state.sum += sumof(state.stored.get(), static_cast<size_t>(summed));
    }
    state.convert(state.stored.get(), got, digitalout, physicalout);
    state.insegment += static_cast<long long>(got);
    done += got;
    if (got < want && !state.dataended()) break;
  }
  return done;
}

}  // namespace wfdb
