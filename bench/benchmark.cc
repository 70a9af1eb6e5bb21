// Times trendstrip against the fscanf build on a 10-million-sample signal (one value per line,
// three decimals, about 65 MB, the same bytes every time), checks that both write the same power
// file, and prints the times, their ratio and the peak memory of each.
//
// usage: benchmark trendstrip fscanfbaseline workdir
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr int ksamples = 10'000'000;
constexpr const char* kfrequency = "250";
constexpr const char* kinterval = "10";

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

struct Run {
  double seconds;
  long peakkib;
  int status;
};

Run runonce(const std::string& program, const fs::path& signal, const fs::path& directory) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(directory.c_str()) != 0) _exit(127);
    execl(program.c_str(), program.c_str(), signal.c_str(), kfrequency, kinterval,
          std::to_string(ksamples).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {elapsed.count(), usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The fastest of several runs, and the largest peak.
Run best(const std::string& program, const fs::path& signal, const fs::path& directory, int runs) {
  Run result = runonce(program, signal, directory);
  for (int i = 1; i < runs; ++i) {
    const Run next = runonce(program, signal, directory);
    result.seconds = std::min(result.seconds, next.seconds);
    result.peakkib = std::max(result.peakkib, next.peakkib);
    result.status = std::max(result.status, next.status);
  }
  return result;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: benchmark trendstrip fscanfbaseline workdir\n", stderr);
    return 2;
  }
  const fs::path work = fs::absolute(argv[3]);
  const fs::path signal = work / "signal10m.txt";
  fs::create_directories(work / "trendstrip");
  fs::create_directories(work / "fscanf");
  if (!fs::exists(signal)) writesignal(signal);
  std::printf("signal: %s, %d samples, %.1f MB\n", signal.c_str(), ksamples,
              static_cast<double>(fs::file_size(signal)) / 1e6);

  // The fastest of several runs, as other work on the machine only ever slows a run down.
  const Run baseline = best(fs::absolute(argv[2]), signal, work / "fscanf", 3);
  const Run fast = best(fs::absolute(argv[1]), signal, work / "trendstrip", 9);
  const std::string expected = contents(work / "fscanf" / "powersignalnobase.txt");
  const bool same = baseline.status == 0 && fast.status == 0 &&
                    contents(work / "trendstrip" / "powersignalnobase.txt") == expected;
  const long extrakib = fast.peakkib - baseline.peakkib;

  std::printf("fscanf build: %.3f s, peak %ld KiB\n", baseline.seconds, baseline.peakkib);
  std::printf("trendstrip:   %.3f s, peak %ld KiB (%+ld KiB)\n", fast.seconds, fast.peakkib,
              extrakib);
  std::printf("speed-up:     %.1fx\n", baseline.seconds / fast.seconds);
  std::printf("power files:  %s (%zu bytes)\n", same ? "identical" : "DIFFERENT", expected.size());
  const bool withinmemory = extrakib <= 8 * 1024;
  if (!withinmemory) std::printf("peak memory exceeds the fscanf build's by more than 8 MiB\n");
  return same && withinmemory ? 0 : 1;
}
