// The power tool's driver and its interval power routine.
#include "trendstrip.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cli/cli.h"
#include "movingaveragecentered.h"
#include "powerfile.h"
#include "powerstream.h"
#include "signaltext.h"

namespace {

constexpr int kfailure = 255;
constexpr const char* kusage = "signal-txt-filename samplingfreq numsecsinterval numsamples";
constexpr const char* kdescription =
    "Removes the baseline of a signal, a centered moving average over about one second\n"
    "(2 * (samplingfreq / 2) + 1 samples), and writes the mean power of intervals of\n"
    "numsecsinterval seconds that overlap by half, one line each, to powersignalnobase.txt in\n"
    "the current directory. The signal is the first numsamples white-space separated numbers of\n"
    "signal-txt-filename, or of standard input when it is -. A first argument -- is skipped,\n"
    "so that a file named --help can follow it.\n";

// A count as a long (strtol's own range stands for anything beyond it), checked to fit in 32 bits.
bool fitcount(long long value, const char* name, int& count, std::string& error) {
  if (value < INT_MIN || value > INT_MAX) {
    error = std::string(name) + ": does not fit in a 32-bit count";
    return false;
  }
  count = static_cast<int>(value);
  return true;
}

bool atleast(const char* name, int value, int least, std::string& error) {
  if (value >= least) return true;
  error = std::string(name) + ": must be at least " + std::to_string(least) + ", got " +
          std::to_string(value);
  return false;
}

int fail(const std::string& error) {
  std::fprintf(stderr, "trendstrip: %s\n", error.c_str());
  return kfailure;
}

// The run after the arguments: the powers of the signal's text, into the power file.
int textpowers(SignalText& text, const PowerRun& run) {
  PowerFile out;
  std::string error;
  switch (streampowers(text, run, out, error)) {
    case PowerOutcome::done:
      break;
    case PowerOutcome::failed:
      return fail(error);
    case PowerOutcome::tooshort: {
      float none = 0;
      movingaveragefilter(&none, &none, run.samplingfreq, run.numsamples);  // ends the run
      return kfailure;
    }
  }
  if (!out.commit(error)) return fail(error);
  return 0;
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

bool makepowerrun(long long samplingfreq, long long numsecsinterval, long long numsamples,
                  PowerRun& run, std::string& error) {
  if (!fitcount(samplingfreq, "samplingfreq", run.samplingfreq, error) ||
      !fitcount(numsecsinterval, "numsecsinterval", run.numsecsinterval, error) ||
      !fitcount(numsamples, "numsamples", run.numsamples, error) ||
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

bool parsepowerrun(const char* samplingfreq, const char* numsecsinterval, const char* numsamples,
                   PowerRun& run, std::string& error) {
  // strtol's answer beyond a long (LONG_MAX or LONG_MIN) is beyond 32 bits too.
  static_assert(sizeof(long) > sizeof(int));
  return makepowerrun(std::strtol(samplingfreq, nullptr, 10),
                      std::strtol(numsecsinterval, nullptr, 10),
                      std::strtol(numsamples, nullptr, 10), run, error);
}

int trendstrip(int argc, char** argv) {
  if (!cli::openclosedstandardstreams()) return kfailure;
  std::string error;
  // "--" ends the options: a signal file named --help or -x follows it.
  const bool endofoptions = argc > 1 && std::strcmp(argv[1], "--") == 0;
  if (!endofoptions && cli::helporversion(argc, argv, "trendstrip", kusage, kdescription)) {
    if (cli::standardoutputfailed(error)) return fail("standard output: " + error);
    return 0;
  }
  if (endofoptions) --argc, ++argv;
  if (argc < 5) {
    std::printf("usage: %s\n", kusage);
    if (cli::standardoutputfailed(error)) fail("standard output: " + error);
    return kfailure;
  }
  PowerRun run;
  if (!parsepowerrun(argv[2], argv[3], argv[4], run, error)) return fail(error);

  // "-" is standard input; a file of that name is ./-.
  const bool standardinput = std::strcmp(argv[1], "-") == 0;
  SignalText text =
      standardinput ? SignalText(STDIN_FILENO, "standard input") : SignalText(argv[1]);
  if (!text.isopen()) return fail(text.openfailure());
  return textpowers(text, run);
}
