// Times trendstrip against the fscanf build on a 10-million-sample signal (one value per line,
// three decimals, about 65 MB, the same bytes every time) and checks that both write the same
// power file. Also: the filter's chain of dependent operations timed alone, the floor under any
// run; trendstrip reading the same signal from a pipe; and trendstrip's peak memory at 10 and 100
// million samples (the 100-million file is the 10-million text ten times).
//
// Then the text the project's own pipeline feeds it: leadexport's shortest text of each value, from
// a generated 10-million-sample ECG-like record (format 16, gain 200, baseline 1000, 360 Hz), where
// the numbers' length and point move from line to line. trendstrip on that text and on the same
// floats written with "%.3f", and `leadexport | trendstrip -` end to end, in alternating rounds
// pinned to one processor; the targets are the shortest text within 1.2 times the "%.3f" time,
// and the pipeline within 1.3 times.
//
// usage: trendstripbench trendstrip fscanfbaseline leadexport workdir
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
constexpr const char* kecgfrequency = "360";
constexpr int kexportrounds = 9;
constexpr double kshortesttarget = 1.2, kpipelinetarget = 1.3;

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

// An ECG-like record in format 16 (gain 200, baseline 1000, so 0.005 mV steps): a slow swing, a
// sharp beat every 0.8 s and noise, the same on every machine. Its exported values are 1 to 6
// characters long (0.03, -1.5, -0.915, 4.87).
void writeecgrecord(const fs::path& directory, const std::string& name) {
  std::vector<int16_t> samples(ksamples);
  uint32_t noise = 12345;
  long sum = 0;
  for (int i = 0; i < ksamples; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const int swing = i % 7200 < 3600 ? i % 7200 : 7200 - i % 7200;
    const int phase = i % 288;
    const int beat = phase < 8 ? 1200 - 150 * phase : 0;
    samples[i] =
        static_cast<int16_t>(1000 + swing / 8 - 225 + beat + static_cast<int>(noise >> 27) - 16);
    sum += samples[i];
  }
  std::FILE* data = std::fopen((directory / (name + ".dat")).c_str(), "wb");
  std::fwrite(samples.data(), sizeof(int16_t), samples.size(), data);  // little-endian here
  std::fclose(data);
  std::ofstream(directory / (name + ".hea"))
      << name << " 1 " << kecgfrequency << " " << ksamples << "\n"
      << name << ".dat 16 200(1000)/mV 16 0 " << samples[0] << " "
      << static_cast<int16_t>(static_cast<uint16_t>(sum & 0xffff)) << " 0 ECG\n";
}

// The same floats as the shortest text, written with "%.3f"; false unless each reads back as the
// same float (every 0.005 step does).
bool writefixed(const fs::path& shortest, const fs::path& fixed) {
  std::FILE* in = std::fopen(shortest.c_str(), "r");
  std::FILE* out = std::fopen(fixed.c_str(), "w");
  bool same = in && out;
  char line[64], printed[64];
  long count = 0;
  while (same && std::fgets(line, sizeof line, in)) {
    const float value = std::strtof(line, nullptr);
    std::snprintf(printed, sizeof printed, "%.3f", static_cast<double>(value));
    same = std::strtof(printed, nullptr) == value;
    std::fprintf(out, "%s\n", printed);
    ++count;
  }
  if (in) std::fclose(in);
  if (out) std::fclose(out);
  return same && count == ksamples;
}

// Starts command (its first word a path, looked up in PATH if bare) in directory, writing into a
// new pipe, on any processor but the reader's, as a second processor beside a user's command;
// returns its process and the pipe's reading end, or -1. Left free to share the reader's
// processor, the writer is often woken there, and the two take turns on one processor.
pid_t startwriter(const std::vector<std::string>& command, const fs::path& directory, int reader,
                  int& input) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  const pid_t writer = fork();
  if (writer == 0) {
    cpu_set_t others;
    CPU_ZERO(&others);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (cpu != reader) CPU_SET(cpu, &others);
    }
    // A machine with one processor refuses the set: the writer then keeps the reader's.
    if (sched_setaffinity(0, sizeof others, &others) != 0) {
      CPU_SET(reader, &others);
      sched_setaffinity(0, sizeof others, &others);
    }
    close(ends[0]);
    dup2(ends[1], 1);
    std::vector<char*> argv;
    for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (chdir(directory.c_str()) != 0) _exit(127);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(ends[1]);
  input = ends[0];
  return writer;
}

// Runs program on signal (or, with signal "-", on standard input fed from pipefrom by cat, on
// another processor) in directory, pinned to processor, and measures it.
Run runonce(const std::string& program, const fs::path& signal, long samples,
            const fs::path& directory, int processor, const fs::path& pipefrom = {}) {
  int input = -1;
  const pid_t writer =
      pipefrom.empty() ? -1 : startwriter({"cat", pipefrom}, directory, processor, input);
  if (!pipefrom.empty() && writer < 0) return {0, 0, -1};
  Run run = runpinned({program, signal.string(), kfrequency, kinterval, std::to_string(samples)},
                      directory, processor, input);
  if (writer > 0) waitpid(writer, nullptr, 0);
  return run;
}

// `leadexport record 0 | trendstrip - ...` in directory, trendstrip pinned to processor and
// leadexport wherever the system puts it on the others: the time from starting both until both
// have ended.
Run runpipeline(const std::string& leadexport, const std::string& trendstrip,
                const fs::path& record, const fs::path& directory, int processor) {
  const auto start = std::chrono::steady_clock::now();
  int input = -1;
  const pid_t writer = startwriter({leadexport, record.filename().string(), "0"},
                                   record.parent_path(), processor, input);
  if (writer < 0) return {0, 0, -1};
  Run run = runpinned({trendstrip, "-", kecgfrequency, kinterval, std::to_string(ksamples)},
                      directory, processor, input);
  int status = 0;
  waitpid(writer, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.status = -1;
  return run;
}

std::string loadaverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one.empty() ? "unknown" : one + " " + five + " " + fifteen;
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
  if (argc < 5) {
    std::fputs("usage: trendstripbench trendstrip fscanfbaseline leadexport workdir\n", stderr);
    return 2;
  }
  const std::string trendstrip = fs::absolute(argv[1]), baseline = fs::absolute(argv[2]);
  const std::string leadexport = fs::absolute(argv[3]);
  const fs::path work = fs::absolute(argv[4]);
  const fs::path signal = work / "signal10m.txt", signal100 = work / "signal100m.txt";
  for (const char* sub :
       {"trendstrip", "fscanf", "pipe", "long", "record", "shortest", "fixed", "pipeline"})
    fs::create_directories(work / sub);
  if (!fs::exists(signal)) writesignal(signal);
  if (!fs::exists(signal100) || fs::file_size(signal100) != 10 * fs::file_size(signal)) {
    const std::string text = contents(signal);
    std::ofstream out(signal100, std::ios::binary);
    for (int i = 0; i < 10; ++i) out << text;
  }
  std::printf("build type %s; signal %s, %d samples, %.1f MB; load average %s\n", BUILDTYPE,
              signal.c_str(), ksamples, static_cast<double>(fs::file_size(signal)) / 1e6,
              loadaverage().c_str());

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

  // The exporter's text: the record, its shortest text and the same floats with "%.3f".
  const fs::path record = work / "record" / "ecg10m";
  const fs::path shortest = work / "ecg10m-shortest.txt", fixed = work / "ecg10m-fixed.txt";
  writeecgrecord(work / "record", "ecg10m");
  const Run exported = runpinned({leadexport, record.filename().string(), "0"},
                                 record.parent_path(), processor, -1, shortest.c_str());
  const bool fixedsame = exported.status == 0 && writefixed(shortest, fixed);
  std::printf("exported text: %.1f MB shortest, %.1f MB with %%.3f (%s)\n",
              static_cast<double>(fs::file_size(shortest)) / 1e6,
              static_cast<double>(fs::file_size(fixed)) / 1e6,
              fixedsame ? "the same floats" : "NOT the same floats");
  std::vector<double> fixedtimes, shortesttimes, pipelinetimes, shortestratios, pipelineratios;
  bool exportok = fixedsame;
  const auto ecgrun = [&](const fs::path& text, const char* sub) {
    const Run run =
        runpinned({trendstrip, text.string(), kecgfrequency, kinterval, std::to_string(ksamples)},
                  work / sub, processor);
    exportok = exportok && run.status == 0;
    return run.seconds;
  };
  for (int round = 0; round < kexportrounds; ++round) {
    fixedtimes.push_back(ecgrun(fixed, "fixed"));
    shortesttimes.push_back(ecgrun(shortest, "shortest"));
    const Run piped = runpipeline(leadexport, trendstrip, record, work / "pipeline", processor);
    exportok = exportok && piped.status == 0;
    pipelinetimes.push_back(piped.seconds);
    shortestratios.push_back(shortesttimes.back() / fixedtimes.back());
    pipelineratios.push_back(pipelinetimes.back() / fixedtimes.back());
    std::printf("round %d: %%.3f text %.4f s, shortest text %.4f s, pipeline %.4f s\n", round + 1,
                fixedtimes.back(), shortesttimes.back(), pipelinetimes.back());
  }
  const std::string fixedpower = contents(work / "fixed" / "powersignalnobase.txt");
  exportok = exportok && !fixedpower.empty() &&
             contents(work / "shortest" / "powersignalnobase.txt") == fixedpower &&
             contents(work / "pipeline" / "powersignalnobase.txt") == fixedpower;
  const double shortestratio = median(shortestratios), pipelineratio = median(pipelineratios);
  std::printf("%%.3f text:     median %.4f s\n", median(fixedtimes));
  std::printf(
      "shortest text: median %.4f s, %.2fx the %%.3f time (median of %d rounds): %s\n",
      median(shortesttimes), shortestratio, kexportrounds,
      shortestratio <= kshortesttarget ? "meets the 1.2x target" : "MISSES the 1.2x target");
  std::printf(
      "pipeline:      median %.4f s, %.2fx the %%.3f time: %s\n", median(pipelinetimes),
      pipelineratio,
      pipelineratio <= kpipelinetarget ? "meets the 1.3x target" : "MISSES the 1.3x target");
  std::printf("power files:   %s; load average %s\n",
              exportok ? "identical from all three" : "DIFFERENT or FAILED", loadaverage().c_str());
  return same && pipesame && longrun.status == 0 && withinmemory && exportok ? 0 : 1;
}
