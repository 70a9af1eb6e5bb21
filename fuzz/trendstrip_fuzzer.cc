// The power tool on arbitrary arguments and short signals. The input's first three lines are
// samplingfreq, numsecsinterval and numsamples; the rest is the signal, both as raw floats (any
// bit pattern) for the filter and power routines and as text for the whole program.
//
// Checked: arguments are accepted only within their documented bounds, with counts that keep
// every interval inside the signal; the filter run as the values arrive equals the whole-buffer
// filter to the bit; and the whole program ends with 0 or 255 and a power file only after 0.
#include <sys/stat.h>

#include <vector>

#include "fuzzsupport.h"
#include "movingaveragecentered.h"
#include "trendstrip.h"

namespace {

std::string takeline(std::string& rest) {
  const size_t end = rest.find('\n');
  std::string line = rest.substr(0, end);
  rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enterscratchdirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile signalfile;
  std::string rest(reinterpret_cast<const char*>(data), size);
  std::string arguments[3];
  for (std::string& argument : arguments) argument = takeline(rest);

  PowerRun run;
  std::string error;
  if (!parsepowerrun(arguments[0].c_str(), arguments[1].c_str(), arguments[2].c_str(), run,
                     error)) {
    FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(run.samplingfreq >= 1 && run.numsecsinterval >= 1 && run.numsamples >= 0);
  FUZZ_CHECK(static_cast<long long>(run.samplingfreq) * run.numsecsinterval == run.intervallength);
  FUZZ_CHECK(run.intervallength >= 2 && run.hop == run.intervallength / 2);
  if (run.intervalcount > 0) {
    const long long lastend =
        static_cast<long long>(run.intervalcount - 1) * run.hop + run.intervallength;
    FUZZ_CHECK(lastend <= run.numsamples && lastend + run.hop > run.numsamples);
  } else {
    FUZZ_CHECK(run.numsamples < run.intervallength);
  }

  // The routines on the raw floats, when they are enough for numsamples.
  const int n = run.numsamples;
  if (n > run.samplingfreq && static_cast<size_t>(n) * sizeof(float) <= rest.size()) {
    std::vector<float> raw(n), whole(n), followed(n);
    std::memcpy(raw.data(), rest.data(), sizeof(float) * n);
    movingaveragefilter(raw.data(), whole.data(), run.samplingfreq, n);
    float average = 0;
    for (int i = 0; i < n; ++i) {
      average = movingaveragestep(raw.data(), average, run.samplingfreq, n, i);
      followed[i] = average;
      FUZZ_CHECK(bitsof(followed[i]) == bitsof(whole[i]));
      whole[i] = whole[i] - raw[i];
    }
    std::vector<float> power(run.intervalcount);
    powersignalintervals(whole.data(), power.data(), run.intervallength, run.intervalcount,
                         run.hop);
  }

  // The whole program on the rest as text, where it cannot end in the filter's exit.
  if (n > run.samplingfreq && n <= 5000) {
    signalfile.assign(rest);
    std::string program = "trendstrip", path = signalfile.path();
    char* argv[] = {program.data(),      path.data(),         arguments[0].data(),
                    arguments[1].data(), arguments[2].data(), nullptr};
    const int status = trendstrip(5, argv);
    struct stat written;
    const bool haspowerfile = stat("powersignalnobase.txt", &written) == 0;
    FUZZ_CHECK((status == 0 && haspowerfile) || (status == 255 && !haspowerfile));
    std::remove("powersignalnobase.txt");
  }
  return 0;
}
