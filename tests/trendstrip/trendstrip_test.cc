// The power tool as a user runs it: arguments, signal file, power file, messages, exit status.
#include "trendstrip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "referencepower.h"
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

// A blood-pressure-like signal as a recorder exports it: around 1500, three decimals, a slow
// swing, a beat and noise. The text and the values strtof makes of it.
struct Signal {
  std::string text;
  std::vector<float> values;
};

Signal realisticsignal(int n, int offset = 1500) {
  Signal signal;
  signal.values.reserve(n);
  uint32_t noise = 7;
  char value[32];
  for (int i = 0; i < n; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const int thousandths = offset * 1000 + static_cast<int>(40000 * std::sin(i * 0.0021)) +
                            (i % 180 < 20 ? 25000 - 1200 * (i % 180) : 0) +
                            static_cast<int>(noise >> 20) - 2048;
    std::snprintf(value, sizeof value, "%s%d.%03d\n", thousandths < 0 ? "-" : "",
                  std::abs(thousandths) / 1000, std::abs(thousandths) % 1000);
    signal.text += value;
    signal.values.push_back(std::strtof(value, nullptr));
  }
  return signal;
}

// Options that run the program in dir with little memory: an address-space limit of megabytes,
// or under AddressSanitizer (which needs far more address space) a cap on each allocation.
RunOptions withlittlememory(const ScratchDir& dir, rlim_t megabytes) {
  RunOptions options{dir.path(), {}, {}, nullptr};
#if defined(__SANITIZE_ADDRESS__)
  (void)megabytes;
  options.setenv.push_back(
      "ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=16:log_path=" +
      (dir.path() / "asan").string());
#else
  options.inchild = [megabytes] {
    const rlimit limit = {megabytes << 20, megabytes << 20};
    setrlimit(RLIMIT_AS, &limit);
  };
#endif
  return options;
}

// The power file that the documented arithmetic gives for these arguments (referencepower.h).
std::string referencepowerfile(const std::vector<float>& raw, int samplingfreq,
                               int numsecsinterval) {
  const int width = samplingfreq * numsecsinterval;
  return ::referencepowerfile(raw, samplingfreq, width, width / 2);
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

// Against the reference arithmetic, on signals of every length class: shorter than an interval,
// no longer than the filter's window and the reading ahead of it (taken whole), and long ones that
// stream through several moves of the sample window, with even and odd interval lengths (an odd
// one makes three intervals overlap at every hop).
TEST(Trendstrip, PowersMatchTheDocumentedArithmetic) {
  const struct {
    int samplingfreq, numsecsinterval, numsamples, intervals;
  } cases[] = {
      {4, 2, 8, 1},           {4, 2, 12, 2},        {4, 2, 11, 1},         {5, 1, 9, 3},
      {4, 2, 5, 0},           {4, 2, 7, 0},         {3, 1, 100, 98},       {2, 1, 500, 499},
      {100, 1, 116, 1},       {100, 1, 117, 1},     {100, 1, 118, 1},      {100, 1, 151, 2},
      {5, 1, 2000, 998},      {250, 10, 60000, 47}, {251, 3, 100000, 264}, {1000, 1, 70001, 139},
      {250, 10, 200000, 159},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const Signal signal = realisticsignal(c.numsamples);
    dir.write("signal.txt", signal.text);
    const Outcome outcome =
        trendstrip(dir, {"signal.txt", std::to_string(c.samplingfreq),
                         std::to_string(c.numsecsinterval), std::to_string(c.numsamples)});
    const std::string power = powerfile(dir);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out + outcome.err, "");
    EXPECT_EQ(linecount(power), c.intervals) << c.numsamples << " samples";
    EXPECT_EQ(power, referencepowerfile(signal.values, c.samplingfreq, c.numsecsinterval))
        << c.samplingfreq << " " << c.numsecsinterval << " " << c.numsamples;
  }
}

// Many read chunks of short and long decimals mixed: the filter follows the reading across
// refills and the conversions that leave the plain loop.
TEST(Trendstrip, DecimalsOfAnyLengthAcrossReadChunks) {
  ScratchDir dir;
  const std::vector<float> signal = testsignal(250000);
  dir.write("signal.txt", astext(signal));
  const Outcome outcome = trendstrip(dir, {"signal.txt", "250", "10", "250000"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(powerfile(dir), referencepowerfile(signal, 250, 10));
}

// Runs in the child: standard input becomes a pipe that another process writes text into, in
// small pieces.
std::function<void()> frompipe(std::string text) {
  return [text] {
    int ends[2];
    if (pipe(ends) != 0) _exit(126);
    if (fork() == 0) {
      close(ends[0]);
      for (size_t at = 0; at < text.size(); at += 1000) {
        const size_t size = std::min<size_t>(1000, text.size() - at);
        if (write(ends[1], text.data() + at, size) != static_cast<ssize_t>(size)) _exit(1);
      }
      _exit(0);
    }
    close(ends[1]);
    dup2(ends[0], 0);
  };
}

// "-" reads the signal from standard input; a file named - is reached as ./-.
TEST(Trendstrip, StandardInput) {
  ScratchDir dir;
  const Signal signal = realisticsignal(30000), other = realisticsignal(30000, 900);
  const std::string expected = referencepowerfile(signal.values, 250, 2);
  const fs::path file = dir.write("input.txt", signal.text);
  dir.write("-", other.text);
  RunOptions options{dir.path(), {}, {}, [file] {
                       const int fd = open(file.c_str(), O_RDONLY);
                       dup2(fd, 0);
                     }};
  Outcome outcome = runprogram(TRENDSTRIP_PROGRAM, {"-", "250", "2", "30000"}, options);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(powerfile(dir), expected);

  outcome = runprogram(TRENDSTRIP_PROGRAM, {"./-", "250", "2", "30000"}, options);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(powerfile(dir), referencepowerfile(other.values, 250, 2));

  // From a pipe, written in small pieces by another process.
  options.inchild = frompipe(signal.text);
  outcome = runprogram(TRENDSTRIP_PROGRAM, {"-", "250", "2", "30000"}, options);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(powerfile(dir), expected);

  // Standard input's failures are named as such.
  options.inchild = nullptr;  // /dev/null
  outcome = runprogram(TRENDSTRIP_PROGRAM, {"-", "250", "2", "30000"}, options);
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.err, "trendstrip: standard input: read 0 values, numsamples asked for 30000\n");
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
  EXPECT_EQ(cut, referencepowerfile(signal, 5, 2));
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
  std::string thirty;  // one value a line
  for (int i = 1; i <= 30; ++i) thirty += (i == 26 ? "2b6" : std::to_string(i)) + "\n";
  const struct {
    std::string name;
    const char* content;  // nullptr: no signal file
    const char* numsamples;
    std::string message;
  } cases[] = {
      {"signal.txt", nullptr, "10", "signal.txt: No such file or directory"},
      {"bad\nname\x1b[1m.txt", nullptr, "10", "bad\\nname\\x1b[1m.txt: No such file or directory"},
      {"signal.txt", "1 2 3 4 5 6 7\n", "10", "signal.txt: read 7 values, numsamples asked for 10"},
      {"signal.txt", "", "4",  // the file is read before the filter's length check
       "signal.txt: read 0 values, numsamples asked for 4"},
      {"signal.txt", "1 2 3 4 5 six 7 8 9 10\n", "10",
       "signal.txt: line 1: 'six' is not a number; read 5 values, numsamples asked for 10"},
      // strtof takes the 4 of 4x; the message shows what the user wrote.
      {"signal.txt", "1 2 3 4x 5\n", "5",
       "signal.txt: line 1: '4x' is not a number; read 4 values, numsamples asked for 5"},
      {"signal.txt", "1\n2\r\n\n3\n\x1b[31m\n5\n", "5",
       "signal.txt: line 5: '\\x1b[31m' is not a number; read 3 values, numsamples asked for 5"},
      {"signal.txt", "1 2 3 zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz 5\n", "5",
       "signal.txt: line 1: 'zzzzzzzzzzzzzzzz...' is not a number; read 3 values, numsamples "
       "asked for 5"},
      // The same failures once the moving average is following the reading.
      {"signal.txt", thirty.c_str(), "40",
       "signal.txt: line 26: '2b6' is not a number; read 26 values, numsamples asked for 40"},
      {"signal.txt", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25\n", "40",
       "signal.txt: read 25 values, numsamples asked for 40"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("powersignalnobase.txt", kearlier);
    if (c.content) dir.write(c.name, c.content);
    expectfailure(dir, trendstrip(dir, {c.name, "4", "1", c.numsamples}), c.message);
  }
}

// A bad value far into a long signal, after many powers went into the temporary file: the earlier
// power file stays and the temporary file goes.
TEST(Trendstrip, FailureAfterTheFirstIntervalsWereWritten) {
  ScratchDir dir;
  dir.write("powersignalnobase.txt", kearlier);
  std::string text;
  text.reserve(6'000'000 * 5);
  for (int i = 1; i <= 6'000'000; ++i) {
    text += i == 5'000'000 ? "x" : std::to_string(i % 1000);
    text += i % 10 == 0 ? "\n" : " ";
  }
  dir.write("signal.txt", text);
  const Outcome outcome = trendstrip(dir, {"signal.txt", "250", "10", "6000000"});
  expectfailure(dir, outcome,
                "signal.txt: line 500000: 'x' is not a number; read 4999999 values, numsamples "
                "asked for 6000000");
}

// Counts near the largest 32-bit value: nothing may overflow, and a file of three values is
// reported as short, however large the window it would need.
TEST(Trendstrip, HugeCountsOnATinyFile) {
  for (const char* samplingfreq : {"2147483632", "2147483646", "1073741824"}) {
    ScratchDir dir;
    dir.write("powersignalnobase.txt", kearlier);
    dir.write("tiny.txt", "1 2 3\n");
    expectfailure(dir, trendstrip(dir, {"tiny.txt", samplingfreq, "1", "2147483647"}),
                  "tiny.txt: read 3 values, numsamples asked for 2147483647");
  }
}

// A signal that ends in bytes that cannot start a number, and never ends: the reading stops at
// the first of them, in a few kilobytes of memory.
TEST(Trendstrip, BinaryInputFailsAtOnce) {
  ScratchDir dir;
  dir.write("powersignalnobase.txt", kearlier);
  dir.write("signal.txt", std::string("1 2 3\n4\x01\x02\x03", 10));
  const RunOptions options = withlittlememory(dir, 64);
  expectfailure(
      dir, runprogram(TRENDSTRIP_PROGRAM, {"/dev/zero", "100", "2", "2000"}, options),
      "/dev/zero: line 1: '\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
      "\\x00\\x00\\x00...' is not a number; read 0 values, numsamples asked for 2000");
  expectfailure(dir, runprogram(TRENDSTRIP_PROGRAM, {"signal.txt", "2", "2", "5"}, options),
                "signal.txt: line 2: '4\\x01\\x02\\x03' is not a number; read 4 values, "
                "numsamples asked for 5");
}

// A window that outgrows the memory: the filter's own length decides it, not numsamples.
TEST(Trendstrip, WindowThatCannotBeAllocated) {
  ScratchDir dir;
  dir.write("powersignalnobase.txt", kearlier);
  std::string ones;
  for (int i = 0; i < 10'000'000; ++i) ones += "1\n";
  dir.write("signal.txt", ones);
  const RunOptions options = withlittlememory(dir, 48);
  const Outcome outcome =
      runprogram(TRENDSTRIP_PROGRAM, {"signal.txt", "2000000000", "1", "2147483647"}, options);
  expectfailure(dir, outcome, "signal window of 2147483647 samples: insufficient memory");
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

// An interrupted run ends with its signal, as a shell expects, and takes its temporary file with
// it. The signal comes while the program waits for more of its input, with powers written.
TEST(Trendstrip, InterruptedRunLeavesNoTemporaryFile) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    ScratchDir dir;
    dir.write("powersignalnobase.txt", kearlier);
    ASSERT_EQ(mkfifo((dir.path() / "signal.fifo").c_str(), 0600), 0);
    const fs::path pidfile = dir.path() / "pid";
    Outcome outcome;
    std::thread run([&] {
      outcome = trendstrip(dir, {"signal.fifo", "4", "2", "1000000"}, [pidfile] {
        std::FILE* out = std::fopen(pidfile.c_str(), "w");
        std::fprintf(out, "%d\n", static_cast<int>(getpid()));
        std::fclose(out);
      });
    });
    const int fifo = open((dir.path() / "signal.fifo").c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    const std::string text = astext(testsignal(5000));
    ASSERT_EQ(write(fifo, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const auto temporaryfiles = [&] {
      int count = 0;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        count += entry.path().filename().string().starts_with("powersignalnobase.txt.");
      }
      return count;
    };
    // The bound only keeps a broken program from hanging the test: a loaded machine may be slow.
    for (int wait = 0; wait < 12000 && temporaryfiles() == 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(temporaryfiles(), 1) << "no temporary file while running";
    const pid_t pid = static_cast<pid_t>(std::stol(readfile(pidfile)));
    kill(pid, signal);
    run.join();
    close(fifo);
    EXPECT_EQ(outcome.status, 128 + signal) << outcome.err;
    EXPECT_EQ(temporaryfiles(), 0);
    EXPECT_EQ(powerfile(dir), kearlier);
  }
}

// A power file made private stays private when it is replaced; a new one gets the umask's mode.
TEST(Trendstrip, ReplacedPowerFileKeepsItsMode) {
  ScratchDir dir;
  dir.write("signal.txt", astext(testsignal(100)));
  const fs::path power = dir.path() / "powersignalnobase.txt";
  const auto mode = [&] {
    struct stat status;
    return stat(power.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  };
  const auto withumask = [](mode_t mask) { return [mask] { umask(mask); }; };
  ASSERT_EQ(trendstrip(dir, {"signal.txt", "4", "2", "100"}, withumask(022)).status, 0);
  EXPECT_EQ(mode(), 0644u);
  for (const mode_t kept : {0600, 0640, 0604}) {
    chmod(power.c_str(), kept);
    ASSERT_EQ(trendstrip(dir, {"signal.txt", "4", "2", "100"}, withumask(022)).status, 0);
    EXPECT_EQ(mode(), kept);
  }
}

// A directory where no file can be created is named as such; the power file is not the cause.
TEST(Trendstrip, DirectoryWhereNoFileCanBeCreated) {
  ScratchDir dir;
  dir.write("signal.txt", astext(testsignal(100)));
  dir.write("powersignalnobase.txt", kearlier);
  chmod((dir.path() / "signal.txt").c_str(), 0644);
  chmod((dir.path() / "powersignalnobase.txt").c_str(), 0666);
  chmod(dir.path().c_str(), 0555);
  // Permissions do not hold back the superuser: run as nobody then.
  const AsNobody program(TRENDSTRIP_PROGRAM);
  if (program.path().empty()) GTEST_SKIP() << program.why();
  const Outcome outcome = runprogram(program.path(), {"signal.txt", "4", "2", "100"},
                                     {dir.path(), {}, {}, program.inchild()});
  chmod(dir.path().c_str(), 0700);
  expectfailure(dir, outcome,
                "cannot create a temporary file in " + dir.path().string() + ": Permission denied");
}

TEST(Trendstrip, HelpAndVersion) {
  ScratchDir dir;
  Outcome outcome = trendstrip(dir, {"--help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(outcome.out.starts_with(kusage)) << outcome.out;
  EXPECT_NE(outcome.out.find("powersignalnobase.txt"), std::string::npos);
  EXPECT_EQ(outcome.err, "");
  outcome = trendstrip(dir, {"--version"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(outcome.out.starts_with("trendstrip ")) << outcome.out;
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(fs::exists(dir.path() / "powersignalnobase.txt"));
}

// A first "--" is skipped, so that a signal file named like an option is read as a file; the
// counts after it are counted as before (one fewer is still the usage line).
TEST(Trendstrip, EndOfOptionsBeforeAFileNamedLikeAnOption) {
  ScratchDir dir;
  const std::string signal = "1\n2\n3\n4\n5\n6\n";
  for (const char* name : {"--help", "--version", "-x", "--"}) {
    dir.write(name, signal);
    const Outcome outcome = trendstrip(dir, {"--", name, "2", "1", "6"});
    EXPECT_EQ(outcome.status, 0) << name << outcome.err;
    EXPECT_EQ(outcome.out, "") << name;
    EXPECT_EQ(outcome.err, "") << name;
    EXPECT_EQ(linecount(powerfile(dir)), 5) << name;
  }
  const Outcome short3 = trendstrip(dir, {"--", "--help", "2", "1"});
  EXPECT_EQ(short3.status, 255);
  EXPECT_EQ(short3.out, kusage);
}

// What goes to standard output and was lost is a failure; a closed standard output is not one
// (nothing takes its place).
TEST(Trendstrip, StandardOutputThatFails) {
  ScratchDir dir;
  const auto tofull = [] {
    const int full = open("/dev/full", O_WRONLY);
    dup2(full, 1);
  };
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, {"signal.txt"}}) {
    const Outcome outcome = trendstrip(dir, args, tofull);
    EXPECT_EQ(outcome.status, 255) << args[0];
    EXPECT_EQ(outcome.err, "trendstrip: standard output: No space left on device\n") << args[0];
  }
  const Outcome outcome = trendstrip(dir, {"--version"}, [] { close(1); });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
}

}  // namespace

// The line of a bad value counts every line before it, from a file, standard input or a pipe: a
// text longer than one read, and lines of one digit (a newline in the same place of every 16
// bytes, many blocks in a row).
TEST(Trendstrip, TheLineOfABadValueCountsEveryLineBefore) {
  for (const int lines : {3000, 700000}) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "1\n";
    text += "x\n";
    const std::string why = "line " + std::to_string(lines + 1) + ": 'x' is not a number; read " +
                            std::to_string(lines) + " values, numsamples asked for 800000";
    ScratchDir dir;
    dir.write("powersignalnobase.txt", kearlier);
    const fs::path file = dir.write("signal.txt", text);
    SCOPED_TRACE(std::to_string(lines) + " lines");
    expectfailure(dir, trendstrip(dir, {"signal.txt", "4", "1", "800000"}), "signal.txt: " + why);
    RunOptions options{dir.path(), {}, {}, [file] {
                         const int fd = open(file.c_str(), O_RDONLY);
                         dup2(fd, 0);
                       }};
    expectfailure(dir, runprogram(TRENDSTRIP_PROGRAM, {"-", "4", "1", "800000"}, options),
                  "standard input: " + why);
    options.inchild = frompipe(text);
    expectfailure(dir, runprogram(TRENDSTRIP_PROGRAM, {"-", "4", "1", "800000"}, options),
                  "standard input: " + why);
  }
}
