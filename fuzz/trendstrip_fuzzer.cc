// The power tool on arbitrary arguments and signals. The input's first three lines are
// samplingfreq, numsecsinterval and numsamples; the rest is the signal text.
//
// Checked: arguments are accepted only within their documented bounds, with counts that keep
// every interval inside the signal; and the whole program, given the text as its signal file,
// writes exactly the power file that the documented arithmetic gives on the values strtof reads
// from that text (computed here apart from the program's routines), or fails with status 255 and
// no power file when the text holds fewer than numsamples numbers.
#include <sys/stat.h>

#include <vector>

#include "fuzzsupport.h"
#include "referencepower.h"
#include "trendstrip.h"

namespace {

std::string takeline(std::string& rest) {
  const size_t end = rest.find('\n');
  std::string line = rest.substr(0, end);
  rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
  return line;
}

bool isblankchar(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The numbers at the start of text as strtof reads them, one after the other, up to count.
std::vector<float> strtofvalues(const std::string& text, int count) {
  std::vector<float> values;
  size_t pos = 0;
  while (static_cast<int>(values.size()) < count) {
    while (pos < text.size() && isblankchar(text[pos])) ++pos;
    if (pos == text.size()) break;
    const std::string rest = text.substr(pos);
    char* stop;
    const float value = std::strtof(rest.c_str(), &stop);
    if (stop == rest.c_str()) break;
    values.push_back(value);
    pos += static_cast<size_t>(stop - rest.c_str());
  }
  return values;
}

std::string contents(const char* path) {
  std::string text;
  if (std::FILE* in = std::fopen(path, "rb")) {
    char block[4096];
    for (size_t got; (got = std::fread(block, 1, sizeof block, in)) > 0;) text.append(block, got);
    std::fclose(in);
  }
  return text;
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

  // The whole program, where it cannot end in the filter's exit.
  const int n = run.numsamples;
  if (n <= run.samplingfreq || n > 20000) return 0;
  signalfile.assign(rest);
  std::string program = "trendstrip", path = signalfile.path();
  char* argv[] = {program.data(),      path.data(),         arguments[0].data(),
                  arguments[1].data(), arguments[2].data(), nullptr};
  const int status = trendstrip(5, argv);
  struct stat written;
  const bool haspowerfile = stat("powersignalnobase.txt", &written) == 0;
  const std::vector<float> values = strtofvalues(rest, n);
  if (static_cast<int>(values.size()) < n) {
    FUZZ_CHECK(status == 255 && !haspowerfile);
  } else {
    FUZZ_CHECK(status == 0 && haspowerfile);
    FUZZ_CHECK(contents("powersignalnobase.txt") ==
               referencepowerfile(values, run.samplingfreq, run.intervallength, run.hop));
  }
  std::remove("powersignalnobase.txt");
  return 0;
}
