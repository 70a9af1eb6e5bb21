// The streaming power computation behind trendstrip: a signal's samples, as a source hands them
// out, go through the centered moving-average filter and into the sums of half-overlapping
// intervals, keeping only the filter's window and the open sums, so memory stays the same at any
// length. The program feeds it text; the Python module feeds it decoded samples or an array.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "movingaveragecentered.h"
#include "trendstrip.h"

enum class PowerOutcome {
  done,
  failed,    // error holds "what: why"
  tooshort,  // no more samples than the filter's length: nothing was computed
};

namespace powerstream {

// The sliding updates run this many samples behind the reading, so that each value is converted
// well before the update that needs it: the processor then overlaps the filter's chain of
// dependent operations with the conversion of the text.
constexpr int64_t klag = 16;

// The raw samples the filter still needs, in a buffer that grows with what has been read up to
// the size the window calls for, so that a short file with huge arguments is reported as short
// instead of asking for memory first. Once full, the newest samples move back to its front.
class SampleWindow {
 public:
  explicit SampleWindow(int64_t capacity) : capacity_(capacity) {}
  float* data() { return samples_.get(); }
  int64_t capacity() const { return capacity_; }
  int64_t allocated() const { return allocated_; }
  // Makes room for at least size samples (at most the capacity); false when memory runs out.
  bool reserve(int64_t size) {
    if (size <= allocated_) return true;
    int64_t grown = std::max<int64_t>(allocated_ * 2, int64_t{1} << 16);
    grown = std::min(std::max(grown, size), capacity_);
    float* larger = static_cast<float*>(
        std::realloc(samples_.get(), sizeof(float) * static_cast<size_t>(grown)));
    if (!larger) return false;
    static_cast<void>(samples_.release());  // moved by realloc
    samples_.reset(larger);
    allocated_ = grown;
    return true;
  }

 private:
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  int64_t capacity_;
  int64_t allocated_ = 0;
  std::unique_ptr<float[], Free> samples_;
};

// The running sums of the intervals, fed the baseline-free samples in order. Interval k covers
// samples k * hop to k * hop + width - 1; its power is written as soon as its last sample is in.
// In segment m, samples m * hop to (m + 1) * hop - 1, every sample belongs to intervals m and
// m - 1 (current and previous); when the width is odd, the segment's first sample is also the
// last of interval m - 2.
template <class Sink>
class IntervalSums {
 public:
  IntervalSums(int width, int hop, Sink& out)
      : width_(static_cast<float>(width)), hop_(hop), oddwidth_(width % 2 != 0), out_(out) {}

  // How many samples from the next one on take the plain path, previous + square and
  // current + square and nothing else (0: the next sample is the odd width's extra one).
  int64_t plainrun() {
    turnsegment();
    if (oddwidth_ && next_ == segmentend_ - hop_ && segment_ >= 2) return 0;
    return segmentend_ - next_;
  }
  // After the last sample: an interval that ended with it is written.
  void finish() {
    if (next_ == segmentend_) turnsegment();
  }
  // The plain path's sums after count samples taken by the caller.
  void takeplain(int64_t count, float previous, float current) {
    previous_ = previous;
    current_ = current;
    next_ += count;
  }
  // Any sample, through every case.
  void add(float v) {
    const float square = v * v;
    if (plainrun() == 0) {
      last_ = last_ + square;
      emit(last_);
    }
    previous_ = previous_ + square;
    current_ = current_ + square;
    ++next_;
  }
  float previous() const { return previous_; }
  float current() const { return current_; }
  int64_t intervalswritten() const { return written_; }

 private:
  void turnsegment() {
    if (next_ < segmentend_) return;
    // Interval segment_ - 1 has had its last sample, unless the width is odd: then it awaits the
    // first of the next segment.
    if (oddwidth_) {
      last_ = previous_;
    } else if (segment_ >= 1) {
      emit(previous_);
    }
    previous_ = current_;
    current_ = 0;
    ++segment_;
    segmentend_ += hop_;
  }
  void emit(float sum) {
    out_.write(sum / width_);
    ++written_;
  }

  const float width_;
  const int64_t hop_;
  const bool oddwidth_;
  Sink& out_;
  int64_t next_ = 0;        // the next sample to add
  int64_t segment_ = -1;    // m: the segment of samples m * hop to (m + 1) * hop - 1
  int64_t segmentend_ = 0;  // (m + 1) * hop
  float previous_ = 0, current_ = 0, last_ = 0;
  int64_t written_ = 0;
};

// The hot loop's work for each value read: the moving average's sliding update of the sample
// klag + h values back, that sample minus it squared, and the two open intervals' sums. Kept by
// value in the reading loop, so that the running average and the sums stay in registers; it
// finds the samples it needs from where the value read is, in the window, so that the loop keeps
// one pointer for them all.
struct SlidingStep {
  ptrdiff_t centre;   // -(h + klag): from the value read to the sample updated
  ptrdiff_t leaving;  // -(2h + 1 + klag): to the sample leaving the window (h: its half width)
  float window;       // its width, 2 * h + 1
  float average;      // the moving average of the sample before
  float previous, current;

  // Moves the average on to the sample updated when value is in; returns that sample less it.
  float baselinefree(const float* value) {
    average = movingaverageslide(average, window, value[-klag], value[leaving]);
    return average - value[centre];
  }
  void operator()(const float* value) {
    const float v = baselinefree(value);
    const float square = v * v;
    previous = previous + square;
    current = current + square;
  }
};

// Reads count values of the signal without keeping them: the file must be read, and found whole,
// before the filter may say that the signal is too short for it.
template <class Source>
typename Source::Outcome skipvalues(Source& text, int64_t count, int64_t& read) {
  constexpr int kpiece = 1 << 14;
  float scratch[kpiece];
  read = 0;
  while (read < count) {
    int got = 0;
    const int piece = static_cast<int>(std::min<int64_t>(kpiece, count - read));
    const typename Source::Outcome outcome =
        text.readsamples(scratch, piece, got, [](const float*) {});
    read += got;
    if (outcome != Source::Outcome::complete) return outcome;
  }
  return Source::Outcome::complete;
}

// A signal of at most the window and the lag: every sample is in before the first average can be
// taken, so the whole-buffer routines do the work. False when memory runs out.
template <class Sink>
bool shortsignal(const float* raw, const PowerRun& run, Sink& out) {
  const int n = run.numsamples;
  std::unique_ptr<float[]> baselinefree(new (std::nothrow) float[static_cast<size_t>(n)]);
  std::unique_ptr<float[]> power(
      new (std::nothrow) float[static_cast<size_t>(std::max(run.intervalcount, 1))]);
  if (!baselinefree || !power) return false;
  movingaveragefilter(raw, baselinefree.get(), run.samplingfreq, n);
  for (int i = 0; i < n; ++i) baselinefree[i] = baselinefree[i] - raw[i];
  powersignalintervals(baselinefree.get(), power.get(), run.intervallength, run.intervalcount,
                       run.hop);
  for (int k = 0; k < run.intervalcount; ++k) out.write(power[k]);
  return true;
}

}  // namespace powerstream

// Reads run.numsamples values from text, filters, subtracts and sums them as they arrive, and
// hands each interval's power to out.write(float) as soon as the interval is complete.
//
// text is the signal's source: SignalText, or any class with the same Outcome (complete first),
// readsamples and failure. A signal of no more than samplingfreq values is read whole and then
// answered tooshort, before any power: the caller says so in its own way.
template <class Source, class Sink>
PowerOutcome streampowers(Source& text, const PowerRun& run, Sink& out, std::string& error) {
  using namespace powerstream;
  using Outcome = typename Source::Outcome;
  const int64_t n = run.numsamples;
  int64_t read = 0;
  const auto fail = [&](std::string why) {
    error = std::move(why);
    return PowerOutcome::failed;
  };
  const auto readfailure = [&](Outcome outcome) { return fail(text.failure(outcome, read, n)); };
  if (n <= run.samplingfreq) {
    const Outcome outcome = skipvalues(text, n, read);
    if (outcome != Outcome::complete) return readfailure(outcome);
    return PowerOutcome::tooshort;
  }

  // The window: the samples a sliding update reads (2h + 1 around its own, and the one leaving),
  // less its own and plus those read ahead of it (klag); and room for a run of reading before the
  // newest of them move back to the front. The sliding updates start once that many are in.
  const int64_t h = run.samplingfreq / 2;
  const int64_t behind = 2 * h + 1 + klag;
  SampleWindow window(std::min(n, behind + std::max<int64_t>(behind, int64_t{1} << 16)));
  const auto outofmemory = [&] {
    return fail("signal window of " + std::to_string(window.capacity()) +
                " samples: insufficient memory");
  };

  // The first values, up to where the sliding updates can start (or all of a short signal).
  const int64_t first = std::min(n, behind);
  while (read < first) {
    if (!window.reserve(std::min(first, std::max(read + 1, window.allocated())))) {
      return outofmemory();
    }
    int got = 0;
    const int piece = static_cast<int>(std::min(first, window.allocated()) - read);
    const Outcome outcome = text.readsamples(window.data() + read, piece, got, [](const float*) {});
    read += got;
    if (outcome != Outcome::complete) return readfailure(outcome);
  }

  if (n <= behind) {
    if (!shortsignal(window.data(), run, out)) {
      return fail("baseline of " + std::to_string(n) + " samples: insufficient memory");
    }
  } else {
    if (!window.reserve(window.capacity())) return outofmemory();
    IntervalSums<Sink> sums(run.intervallength, run.hop, out);
    const int filterlength = run.samplingfreq;
    float* const samples = window.data();
    float average = 0;
    int64_t i = 0;         // the next sample to average
    for (; i <= h; ++i) {  // the window growing to full
      average =
          movingaveragestep(samples, average, filterlength, run.numsamples, static_cast<int>(i));
      sums.add(average - samples[i]);
    }
    // Sliding: value read + k in, sample i + k = read + k - (h + klag) is averaged. pos is where
    // value read goes in the window.
    int64_t pos = read;
    while (read < n) {
      if (pos == window.capacity()) {
        std::memmove(samples, samples + pos - behind, sizeof(float) * static_cast<size_t>(behind));
        pos = behind;
      }
      const int64_t room = std::min(n - read, window.capacity() - pos);
      const int64_t plain = sums.plainrun();
      SlidingStep step{static_cast<ptrdiff_t>(-(h + klag)),
                       static_cast<ptrdiff_t>(-(2 * h + 1 + klag)),
                       static_cast<float>(2 * h + 1),
                       average,
                       sums.previous(),
                       sums.current()};
      int got = 0;
      Outcome outcome;
      if (plain > 0) {
        outcome =
            text.readsamples(samples + pos, static_cast<int>(std::min(plain, room)), got, step);
        sums.takeplain(got, step.previous, step.current);
        average = step.average;
      } else {
        // The odd width's extra sample, through every case.
        struct {
          SlidingStep* step;
          IntervalSums<Sink>* sums;
          void operator()(const float* value) { sums->add(step->baselinefree(value)); }
        } single{&step, &sums};
        outcome = text.readsamples(samples + pos, 1, got, single);
        average = step.average;
      }
      read += got;
      pos += got;
      i += got;
      if (outcome != Outcome::complete) return readfailure(outcome);
    }
    // The last samples, once all are read: sliding, then the window shrinking. Indices are taken
    // from the start of the window's buffer, value n - pos.
    const int64_t base = n - pos;
    for (; i < n; ++i) {
      average = movingaveragestep(samples, average, filterlength, static_cast<int>(pos),
                                  static_cast<int>(i - base));
      sums.add(average - samples[i - base]);
    }
    sums.finish();
    if (sums.intervalswritten() != run.intervalcount) {
      return fail("internal error: " + std::to_string(sums.intervalswritten()) + " of " +
                  std::to_string(run.intervalcount) + " intervals written");
    }
  }
  return PowerOutcome::done;
}
