// Times trendstrip against the fscanf build on a 10-million-sample signal (one value per line,
// three decimals, about 65 MB, the same bytes every time) and checks that both write the same
// power file. Also: the filter's chain of dependent operations timed alone, the floor under any
// run; trendstrip reading the same signal from a pipe; and trendstrip's peak memory at 10 and 100
// million samples (the 100-million file is the 10-million text ten times).
//
// usage: trendstripbench trendstrip fscanfbaseline workdir
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "movingaveragecentered.h"

namespace fs = std::filesystem;

namespace {

constexpr int ksamples = 10'000'000;
constexpr const char* kfrequency = "250";
constexpr const char* kinterval = "10";
constexpr int kpairs = 9;
constexpr long klimitkib = 8 * 1024;

// A synthetic signal in millivolts: a slow baseline swing, a sharp beat every 0.8 s and noise,
// from integer arithmetic alone so that the file is the same on every machine.
void writesignal(const fs::path& path) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  uint32_t noise = 12345;
  for (int i = 0; i < ksamples; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const int swing = (i % 5000 < 2500 ? i % 5000 : 5000 - i % 5000) - 1250;  // +-1.25 mV
    const int beat = i % 200 < 6 ? 1800 - 300 * (i % 200) : 0;
    const int millivolts = swing + beat + static_cast<int>(noise >> 24) - 128;
    std::fprintf(out, "%s%d.%03d\n", millivolts < 0 ? "-" : "", std::abs(millivolts) / 1000,
                 std::abs(millivolts) % 1000);
  }
  std::fclose(out);
}

// Runs program on signal (or, with signal "-", on standard input fed from pipefrom by cat, on any
// processor) in directory, pinned to processor, and measures it.
Run runonce(const std::string& program, const fs::path& signal, long samples,
            const fs::path& directory, int processor, const fs::path& pipefrom = {}) {
  int ends[2] = {-1, -1};
  pid_t writer = -1;
  if (!pipefrom.empty()) {
    if (pipe(ends) != 0) return {0, 0, -1};
    writer = fork();
    if (writer == 0) {
      // The writer runs wherever the system puts it, as beside a user's command.
      cpu_set_t any;
      CPU_ZERO(&any);
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &any);
      sched_setaffinity(0, sizeof any, &any);
      close(ends[0]);
      dup2(ends[1], 1);
      execlp("cat", "cat", pipefrom.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ends[1]);
  }
  Run run = runpinned({program, signal.string(), kfrequency, kinterval, std::to_string(samples)},
                      directory, processor, ends[0]);
  if (writer > 0) waitpid(writer, nullptr, 0);
  return run;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The filter's sliding updates over the signal's values, nothing else: each waits for the one
// before (multiply, add, subtract, divide), so no program that computes them can run faster.
double chainalone(const fs::path& signal, int processor) {
  cpu_set_t only;
  CPU_ZERO(&only);
  CPU_SET(processor, &only);
  sched_setaffinity(0, sizeof only, &only);
  std::vector<float> values;
  values.reserve(ksamples);
  std::FILE* in = std::fopen(signal.c_str(), "r");
  for (float v; values.size() < ksamples && std::fscanf(in, "%f", &v) == 1;) values.push_back(v);
  std::fclose(in);
  const int h = std::atoi(kfrequency) / 2, n = static_cast<int>(values.size());
  const float window = static_cast<float>(2 * h + 1);
  double best = 1e9;
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    float average = 0;
    for (int i = h + 1; i < n - h; ++i) {
      average = movingaverageslide(values.data(), average, h, window, i);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    volatile float sink = average;
    static_cast<void>(sink);
    best = std::min(best, elapsed.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: trendstripbench trendstrip fscanfbaseline workdir\n", stderr);
    return 2;
  }
  const std::string trendstrip = fs::absolute(argv[1]), baseline = fs::absolute(argv[2]);
  const fs::path work = fs::absolute(argv[3]);
  const fs::path signal = work / "signal10m.txt", signal100 = work / "signal100m.txt";
  for (const char* sub : {"trendstrip", "fscanf", "pipe", "long"})
    fs::create_directories(work / sub);
  if (!fs::exists(signal)) writesignal(signal);
  if (!fs::exists(signal100) || fs::file_size(signal100) != 10 * fs::file_size(signal)) {
    const std::string text = contents(signal);
    std::ofstream out(signal100, std::ios::binary);
    for (int i = 0; i < 10; ++i) out << text;
  }
  std::printf("build type %s; signal %s, %d samples, %.1f MB\n", BUILDTYPE, signal.c_str(),
              ksamples, static_cast<double>(fs::file_size(signal)) / 1e6);

  // Pairs of runs, the fscanf build then trendstrip, on the processor the benchmark started on,
  // so that both meet the same state of the machine; the ratio of each pair, and their median.
  const int processor = std::max(sched_getcpu(), 0);
  std::vector<double> ratios, slowtimes, fasttimes;
  long peak10 = 0;
  bool statusok = true;
  for (int pair = 0; pair < kpairs; ++pair) {
    const Run slow = runonce(baseline, signal, ksamples, work / "fscanf", processor);
    const Run quick = runonce(trendstrip, signal, ksamples, work / "trendstrip", processor);
    statusok = statusok && slow.status == 0 && quick.status == 0;
    peak10 = std::max(peak10, quick.peakkib);
    ratios.push_back(slow.seconds / quick.seconds);
    slowtimes.push_back(slow.seconds);
    fasttimes.push_back(quick.seconds);
    std::printf("pair %d: fscanf build %.3f s, trendstrip %.4f s, %.1fx\n", pair + 1, slow.seconds,
                quick.seconds, ratios.back());
  }
  const std::string expected = contents(work / "fscanf" / "powersignalnobase.txt");
  const bool same = statusok && contents(work / "trendstrip" / "powersignalnobase.txt") == expected;

  std::vector<double> pipetimes, filetimes;
  bool pipesame = true;
  for (int round = 0; round < 5; ++round) {
    filetimes.push_back(
        runonce(trendstrip, signal, ksamples, work / "trendstrip", processor).seconds);
    const Run piped = runonce(trendstrip, "-", ksamples, work / "pipe", processor, signal);
    pipesame = pipesame && piped.status == 0;
    pipetimes.push_back(piped.seconds);
  }
  pipesame = pipesame && contents(work / "pipe" / "powersignalnobase.txt") == expected;

  const Run longrun = runonce(trendstrip, signal100, 10L * ksamples, work / "long", processor);
  const double chain = chainalone(signal, processor);

  const double ratio = median(ratios);
  std::printf("fscanf build:  median %.3f s\n", median(slowtimes));
  std::printf("trendstrip:    median %.4f s, fastest %.4f s\n", median(fasttimes),
              *std::min_element(fasttimes.begin(), fasttimes.end()));
  std::printf("speed-up:      %.1fx (median of %d pairs; %.1fx to %.1fx)%s\n", ratio, kpairs,
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()),
              ratio >= 18 ? "" : "  [below the 18x target]");
  std::printf("filter chain alone: %.4f s (the floor; trendstrip's median is %.4f s above it)\n",
              chain, median(fasttimes) - chain);
  std::printf("from a pipe:   median %.4f s, from the file %.4f s (alternating, %s)\n",
              median(pipetimes), median(filetimes),
              pipesame ? "same power file" : "DIFFERENT power file");
  std::printf("power files:   %s (%zu bytes)\n", same ? "identical" : "DIFFERENT", expected.size());
  std::printf("peak memory:   %ld KiB at 10M samples, %ld KiB at 100M samples (%.2f s, %s)\n",
              peak10, longrun.peakkib, longrun.seconds, longrun.status == 0 ? "ok" : "FAILED");
  const bool withinmemory = peak10 <= klimitkib && longrun.peakkib <= klimitkib;
  if (!withinmemory) std::printf("peak memory exceeds 8 MiB\n");
  return same && pipesame && longrun.status == 0 && withinmemory ? 0 : 1;
}
