// The power tool as a user runs it: arguments, signal file, power file, messages, exit status.
#include "trendstrip.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "movingaveragecentered.h"
#include "runprogram.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kusage =
    "usage: signal-txt-filename samplingfreq numsecsinterval numsamples\n";
constexpr const char* ktooshort = "signal length is too small for filter length!\n";
constexpr const char* kearlier = "earlier run\n";

Outcome trendstrip(const ScratchDir& dir, const std::vector<std::string>& args,
                   std::function<void()> inchild = nullptr) {
  return runprogram(TRENDSTRIP_PROGRAM, args, {dir.path(), {}, {}, std::move(inchild)});
}

std::string powerfile(const ScratchDir& dir) {
  return readfile(dir.path() / "powersignalnobase.txt");
}

std::vector<float> testsignal(int n) {
  std::vector<float> signal(n);
  for (int i = 0; i < n; ++i)
    signal[i] = static_cast<float>((i * 37) % 11) * 0.75f - 2.1f + 0.01f * i;
  return signal;
}

std::string astext(const std::vector<float>& signal) {
  std::string text;
  char value[64];
  for (float v : signal) {
    std::snprintf(value, sizeof value, "%.9g\n", v);
    text += value;
  }
  return text;
}

// The power file the tool must write for this signal, from its own routines.
std::string expectedpowerfile(std::vector<float> raw, int samplingfreq, int numsecsinterval) {
  const int n = static_cast<int>(raw.size());
  const int width = samplingfreq * numsecsinterval, step = width / 2;
  const int count = n >= width ? (n - width) / step + 1 : 0;
  std::vector<float> baselinefree(n), power(count);
  movingaveragefilter(raw.data(), baselinefree.data(), samplingfreq, n);
  for (int i = 0; i < n; ++i) baselinefree[i] = baselinefree[i] - raw[i];
  powersignalintervals(baselinefree.data(), power.data(), width, count, step);
  std::string text;
  char line[64];
  for (float p : power) {
    std::snprintf(line, sizeof line, "%f \n", static_cast<double>(p));
    text += line;
  }
  return text;
}

int linecount(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Trendstrip, FewerThanFourArgumentsPrintsUsage) {
  ScratchDir dir;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"signal.txt"}, {"signal.txt", "250", "10"}}) {
    const Outcome outcome = trendstrip(dir, args);
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(outcome.out, kusage);
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "powersignalnobase.txt"));
}

TEST(Trendstrip, IntervalsOverlapByHalf) {
  // The last case is a file of several read chunks, short and long decimals mixed: the filter
  // follows the reading across refills and the conversions that leave the plain loop.
  const struct {
    int samplingfreq, numsecsinterval, numsamples, intervals;
  } cases[] = {
      {4, 2, 8, 1}, {4, 2, 12, 2}, {4, 2, 11, 1},        {5, 1, 9, 3},    {4, 2, 5, 0},
      {4, 2, 6, 0}, {4, 2, 7, 0},  {250, 10, 60000, 47}, {3, 1, 100, 98}, {250, 10, 250000, 199},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::vector<float> signal = testsignal(c.numsamples);
    dir.write("signal.txt", astext(signal));
    const Outcome outcome =
        trendstrip(dir, {"signal.txt", std::to_string(c.samplingfreq),
                         std::to_string(c.numsecsinterval), std::to_string(c.numsamples)});
    const std::string power = powerfile(dir);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out + outcome.err, "");
    EXPECT_EQ(linecount(power), c.intervals) << c.numsamples << " samples";
    EXPECT_EQ(power, expectedpowerfile(signal, c.samplingfreq, c.numsecsinterval));
    EXPECT_TRUE(fs::exists(dir.path() / "powersignalnobase.txt"));
  }
}

TEST(Trendstrip, ConstantSignalHasNoPower) {
  ScratchDir dir;
  std::string ones;
  for (int i = 0; i < 40; ++i) ones += "1\n";
  dir.write("signal.txt", ones);
  const Outcome outcome = trendstrip(dir, {"signal.txt", "4", "2", "40"});
  EXPECT_EQ(outcome.status, 0);
  std::string expected;
  for (int k = 0; k < 9; ++k) expected += "0.000000 \n";
  EXPECT_EQ(powerfile(dir), expected);
}

TEST(Trendstrip, SurplusValuesAreIgnoredAndArgumentsFollowStrtol) {
  ScratchDir dir;
  const std::vector<float> signal = testsignal(30);
  dir.write("cut.txt", astext(signal));
  dir.write("long.txt", astext(signal) + "1 2 3\nthis is not a number\n");
  ASSERT_EQ(trendstrip(dir, {"cut.txt", "5", "2", "30"}).status, 0);
  const std::string cut = powerfile(dir);
  // Leading blanks, a sign and trailing text as strtol takes them; a fifth argument is ignored.
  const Outcome outcome = trendstrip(dir, {"long.txt", " +5Hz", "2s", "30 samples", "extra"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(powerfile(dir), cut);
  EXPECT_EQ(cut, expectedpowerfile(signal, 5, 2));
}

TEST(Trendstrip, SignalNoLongerThanFilterLeavesPowerFileAlone) {
  ScratchDir dir;
  dir.write("signal.txt", "1 2 3 4 5 6 7 8 9\n");
  for (const char* numsamples : {"4", "3"}) {
    const Outcome outcome = trendstrip(dir, {"signal.txt", "4", "1", numsamples});
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(outcome.out, ktooshort);
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(fs::exists(dir.path() / "powersignalnobase.txt"));
  }
  dir.write("powersignalnobase.txt", kearlier);
  EXPECT_EQ(trendstrip(dir, {"signal.txt", "4", "1", "4"}).out, ktooshort);
  EXPECT_EQ(powerfile(dir), kearlier);
}

// Every failure: one line on standard error, status 255, nothing on standard output, and the
// power file of an earlier run exactly as it was.
void expectfailure(const ScratchDir& dir, const Outcome& outcome, const std::string& message) {
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "trendstrip: " + message + "\n");
  EXPECT_EQ(powerfile(dir), kearlier);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find("powersignalnobase.txt."), std::string::npos)
        << "left behind: " << entry.path();
  }
}

TEST(Trendstrip, BadArgumentsAreRejectedBeforeAnyFileIsOpened) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"0", "10", "100"}, "samplingfreq: must be at least 1, got 0"},
      {{"abc", "10", "100"}, "samplingfreq: must be at least 1, got 0"},
      {{"-250", "10", "100"}, "samplingfreq: must be at least 1, got -250"},
      {{"250", "0", "100"}, "numsecsinterval: must be at least 1, got 0"},
      {{"250", "10", "-1"}, "numsamples: must be at least 0, got -1"},
      {{"1", "1", "100"},
       "interval length (samplingfreq x numsecsinterval): must be at least 2, got 1"},
      {{"2147483648", "1", "100"}, "samplingfreq: does not fit in a 32-bit count"},
      {{"250", "-99999999999", "100"}, "numsecsinterval: does not fit in a 32-bit count"},
      {{"250", "10", "99999999999999999999999"}, "numsamples: does not fit in a 32-bit count"},
      {{"65536", "32768", "100"},
       "interval length: samplingfreq x numsecsinterval = 2147483648 does not fit in a 32-bit "
       "count"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("powersignalnobase.txt", kearlier);
    std::vector<std::string> args = {"missing.txt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expectfailure(dir, trendstrip(dir, args), c.message);
  }
}

TEST(Trendstrip, UnreadableOrShortSignalFiles) {
  const struct {
    const char* content;  // nullptr: no signal file
    const char* numsamples;
    const char* message;
  } cases[] = {
      {nullptr, "10", "signal.txt: No such file or directory"},
      {"1 2 3 4 5 6 7\n", "10", "signal.txt: read 7 values, numsamples asked for 10"},
      {"", "4",  // the file is read before the filter's length check
       "signal.txt: read 0 values, numsamples asked for 4"},
      {"1 2 3 4 5 six 7 8 9 10\n", "10",
       "signal.txt: value 6 is not a number; read 5 values, numsamples asked for 10"},
      // The same failures once the moving average is following the reading.
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30\n", "40",
       "signal.txt: read 30 values, numsamples asked for 40"},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 x 27 28 29 30\n", "30",
       "signal.txt: value 26 is not a number; read 25 values, numsamples asked for 30"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("powersignalnobase.txt", kearlier);
    if (c.content) dir.write("signal.txt", c.content);
    expectfailure(dir, trendstrip(dir, {"signal.txt", "4", "1", c.numsamples}), c.message);
  }
}

TEST(Trendstrip, FailedWriteKeepsTheEarlierPowerFile) {
  ScratchDir dir;
  dir.write("powersignalnobase.txt", kearlier);
  dir.write("signal.txt", astext(testsignal(20000)));
  // A file size limit makes the write of the new power file fail part way.
  const Outcome outcome = trendstrip(dir, {"signal.txt", "4", "2", "20000"}, [] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  expectfailure(dir, outcome, "powersignalnobase.txt: File too large");
}

TEST(Trendstrip, PowerFileThatCannotBeReplaced) {
  ScratchDir dir;
  dir.write("signal.txt", astext(testsignal(100)));
  dir.write("powersignalnobase.txt/keep", "a directory in the way\n");
  const Outcome outcome = trendstrip(dir, {"signal.txt", "4", "2", "100"});
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "trendstrip: powersignalnobase.txt: Is a directory\n");
  EXPECT_EQ(readfile(dir.path() / "powersignalnobase.txt" / "keep"), "a directory in the way\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(Trendstrip, BuffersThatCannotBeAllocated) {
  ScratchDir dir;
  dir.write("powersignalnobase.txt", kearlier);
  dir.write("signal.txt", "1 2 3\n");
  RunOptions options{dir.path(), {}, {}, nullptr};
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer needs far more address space than any limit would leave; its own limit on
  // one allocation stands in, and its warning about it goes to a file of its own.
  options.setenv.push_back(
      "ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024:log_path=" +
      (dir.path() / "asan").string());
#else
  options.inchild = [] {
    const rlimit limit = {1 << 30, 1 << 30};
    setrlimit(RLIMIT_AS, &limit);
  };
#endif
  const Outcome outcome =
      runprogram(TRENDSTRIP_PROGRAM, {"signal.txt", "4", "1", "2147483647"}, options);
  expectfailure(dir, outcome, "signal buffer of 2147483647 samples: insufficient memory");
}

}  // namespace
