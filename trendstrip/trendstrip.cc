// The power tool's driver and its interval power routine.
#include "trendstrip.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "movingaveragecentered.h"
#include "signaltext.h"

namespace {

constexpr const char* kpowerfile = "powersignalnobase.txt";
constexpr int kfailure = 255;

struct FreeDeleter {
  void operator()(float* p) const { std::free(p); }
};
using Samples = std::unique_ptr<float[], FreeDeleter>;

// Uninitialised, so that a large buffer costs nothing until it is filled. Long signals get huge
// pages where the system offers them: a fault per 4 KiB page would cost more than reading them.
Samples allocatesamples(int count) {
  constexpr size_t khugepage = 2 << 20;
  const size_t size = sizeof(float) * static_cast<size_t>(count > 0 ? count : 1);
  if (size < khugepage) return Samples(static_cast<float*>(std::malloc(size)));
  void* memory = nullptr;
  if (posix_memalign(&memory, khugepage, size) != 0) return Samples();
  madvise(memory, size, MADV_HUGEPAGE);  // only a hint; without it the pages are small
  return Samples(static_cast<float*>(memory));
}

bool parsecount(const char* text, const char* name, int& value, std::string& error) {
  errno = 0;
  const long converted = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || converted < INT_MIN || converted > INT_MAX) {
    error = std::string(name) + ": does not fit in a 32-bit count";
    return false;
  }
  value = static_cast<int>(converted);
  return true;
}

bool atleast(const char* name, int value, int least, std::string& error) {
  if (value >= least) return true;
  error = std::string(name) + ": must be at least " + std::to_string(least) + ", got " +
          std::to_string(value);
  return false;
}

// Writes the powers under a temporary name beside the power file and renames it into place once
// complete, so that a failed run leaves any earlier power file as it was.
bool writepowerfile(const float* power, int count, std::string& error) {
  std::string temporary = std::string(kpowerfile) + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = std::string(kpowerfile) + ": " + std::strerror(errno);
    return false;
  }
  // mkstemp creates the file private; give it the mode a plainly created file would have.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);

  FILE* out = fdopen(fd, "w");
  if (!out) {
    error = std::string(kpowerfile) + ": " + std::strerror(errno);
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  for (int k = 0; k < count; ++k) std::fprintf(out, "%f \n", static_cast<double>(power[k]));
  const bool written = std::fflush(out) == 0 && !std::ferror(out);
  const int writeerrno = errno;
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) {
    error = std::string(kpowerfile) + ": " + std::strerror(written ? errno : writeerrno);
    unlink(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), kpowerfile) != 0) {
    error = std::string(kpowerfile) + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// The moving average's sliding updates (the window full on both sides), one per value read: when
// the k-th value of a run of reading is in, the average of raw[k] and baselinefree[k]. The caller
// starts raw far enough behind the run that every value an update needs has been read. Kept by
// value in the reading loop, so that the running average stays in a register.
struct SlidingUpdates {
  const float* raw;     // the signal, from the first update's sample on
  float* baselinefree;  // the same position in the baseline-free buffer
  int h;                // the window's half width
  float window;         // its width, 2 * h + 1
  float average;        // the moving average of the sample before the first

  void operator()(int k) {
    average = movingaverageslide(raw, average, h, window, k);
    baselinefree[k] = average - raw[k];
  }
};

int fail(const std::string& error) {
  std::fprintf(stderr, "trendstrip: %s\n", error.c_str());
  return kfailure;
}

}  // namespace

void powersignalintervals(const float* input, float* power, int width, int count, int step) {
  const float w = static_cast<float>(width);
  // Eight intervals at a time: their sums are independent, so the processor can work on them
  // together, while each is still summed sample by sample in order. (The lanes are unrolled so
  // that the eight sums stay in registers.)
  constexpr int klanes = 8;
  int k = 0;
  for (; k + klanes <= count; k += klanes) {
    const float* interval = input + static_cast<ptrdiff_t>(k) * step;
    float sums[klanes] = {};
    for (int j = 0; j < width; ++j) {
#pragma GCC unroll 8
      for (int lane = 0; lane < klanes; ++lane) {
        const float v = interval[static_cast<ptrdiff_t>(lane) * step + j];
        const float square = v * v;
        sums[lane] = sums[lane] + square;
      }
    }
    for (int lane = 0; lane < klanes; ++lane) power[k + lane] = sums[lane] / w;
  }
  for (; k < count; ++k) {
    const float* interval = input + static_cast<ptrdiff_t>(k) * step;
    float sum = 0;
    for (int j = 0; j < width; ++j) {
      const float v = interval[j];
      const float square = v * v;
      sum = sum + square;
    }
    power[k] = sum / w;
  }
}

bool parsepowerrun(const char* samplingfreq, const char* numsecsinterval, const char* numsamples,
                   PowerRun& run, std::string& error) {
  if (!parsecount(samplingfreq, "samplingfreq", run.samplingfreq, error) ||
      !parsecount(numsecsinterval, "numsecsinterval", run.numsecsinterval, error) ||
      !parsecount(numsamples, "numsamples", run.numsamples, error) ||
      !atleast("samplingfreq", run.samplingfreq, 1, error) ||
      !atleast("numsecsinterval", run.numsecsinterval, 1, error) ||
      !atleast("numsamples", run.numsamples, 0, error)) {
    return false;
  }
  const long long length = static_cast<long long>(run.samplingfreq) * run.numsecsinterval;
  if (length > INT_MAX) {
    error = "interval length: samplingfreq x numsecsinterval = " + std::to_string(length) +
            " does not fit in a 32-bit count";
    return false;
  }
  run.intervallength = static_cast<int>(length);
  if (!atleast("interval length (samplingfreq x numsecsinterval)", run.intervallength, 2, error)) {
    return false;
  }
  run.hop = run.intervallength / 2;
  run.intervalcount = run.numsamples >= run.intervallength
                          ? (run.numsamples - run.intervallength) / run.hop + 1
                          : 0;
  return true;
}

int trendstrip(int argc, char** argv) {
  if (argc < 5) {
    std::puts("usage: signal-txt-filename samplingfreq numsecsinterval numsamples");
    return kfailure;
  }
  PowerRun run;
  std::string error;
  if (!parsepowerrun(argv[2], argv[3], argv[4], run, error)) return fail(error);
  const int n = run.numsamples;

  Samples raw = allocatesamples(n);
  if (!raw) return fail("signal buffer of " + std::to_string(n) + " samples: insufficient memory");
  Samples baselinefree = allocatesamples(n);
  if (!baselinefree) {
    return fail("baseline buffer of " + std::to_string(n) + " samples: insufficient memory");
  }

  // The moving average follows the reading, one running update per value read, so that the
  // processor overlaps the filter's chain of dependent operations with the conversion of the text;
  // each average is taken minus its sample at once. The first samples are read on their own, up
  // to where the window is full and klag samples more: the sliding updates then run klag samples
  // behind the reading, so that each value is converted well before an update needs it.
  constexpr int klag = 16;
  const int h = run.samplingfreq / 2;
  const bool follow = n > run.samplingfreq;
  const int first = follow ? std::min(n, 2 * h + 1 + klag) : n;
  float average = 0;
  int updated = 0;  // the updates taken, in order from sample 0
  auto update = [&](int i) {
    average = movingaveragestep(raw.get(), average, run.samplingfreq, n, i);
    baselinefree[i] = average - raw[i];
  };
  {
    SignalText text(argv[1]);
    if (!text.isopen()) return fail(text.openfailure());
    int read;
    SignalText::Outcome outcome = text.readsamples(raw.get(), first, read, [](int) {});
    if (outcome == SignalText::Outcome::complete && n > first) {
      for (; updated <= h; ++updated) update(updated);  // the window growing to full
      SlidingUpdates sliding{raw.get() + updated, baselinefree.get() + updated, h,
                             static_cast<float>(2 * h + 1), average};
      int more;
      outcome = text.readsamples(raw.get() + first, n - first, more, sliding);
      read += more;
      updated += more;
      average = sliding.average;
    }
    if (outcome != SignalText::Outcome::complete) return fail(text.failure(outcome, read, n));
  }
  // A signal no longer than the filter: movingaveragefilter reports it and ends the run.
  if (!follow) movingaveragefilter(raw.get(), baselinefree.get(), run.samplingfreq, n);
  for (; updated < n; ++updated) update(updated);
  raw.reset();

  Samples power = allocatesamples(run.intervalcount);
  if (!power) return fail("power buffer: insufficient memory");
  powersignalintervals(baselinefree.get(), power.get(), run.intervallength, run.intervalcount,
                       run.hop);
  if (!writepowerfile(power.get(), run.intervalcount, error)) return fail(error);
  return 0;
}
