// The record inspector as a user runs it, on records written to a scratch directory.
// Everything here holds with the built-in reader and with a system WFDB library alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>

#include "runleadscan.h"

namespace fs = std::filesystem;

namespace {

TEST(Leadscan, ReportsEcgAndBloodPressureSignals) {
  ScratchDir dir;
  dir.write("rec.hea",
            "rec 3 250 1000 13:05:00 25/4/1989\n"
            "rec.dat 16 200 12 0 0 0 0 ECG\n"
            "rec.dat 16 200 12 0 0 0 0 RESP\n"
            "rec.dat 16 200 12 0 0 0 0 ABP\n");
  dir.write("rec.dat", "");
  const Outcome outcome = leadscan(dir, {"rec", "out-"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out,
            "Record rec\n"
            "Starting time: [13:05:00 25/04/1989]\n"
            "Sampling frequency: 250 Hz\n"
            "signal 0 is an ECG: ECG\n"
            "signal 2 is blood pressure: ABP\n");
  EXPECT_EQ(
      channelfile(dir),
      "samplingfreq 250\n0 ECG\nsignalnumsamples 1000\n2 bloodpressure\nsignalnumsamples 1000\n");
}

TEST(Leadscan, RecordsWithoutLengthOrClassifiedSignals) {
  ScratchDir dir;
  dir.write("nolen.hea",
            "nolen 2 360.9\nx.dat 16 1 0 0 0 0 0 ECG lead I\nx.dat 16 1 0 0 0 0 0 ABP \r\n");
  dir.write("plain.hea",
            "plain 2 3.6e2 650000\nx.dat 212 1 0 0 0 0 0 MLII\nx.dat 212 1 0 0 0 0 0 V5\n");
  dir.write("x.dat", "");
  const Outcome nolen = leadscan(dir, {"nolen", "out-"});
  EXPECT_EQ(nolen.status, 0);
  EXPECT_EQ(nolen.out,
            "Record nolen\nStarting time:     0:00\nSampling frequency: 360 Hz\n"
            "signal 0 is an ECG: ECG lead I\n Length undefined\n");
  EXPECT_EQ(channelfile(dir), "samplingfreq 360\n0 ECG\n");

  // The suffix is dropped in the name the report prints, as the library drops it.
  const Outcome plain = leadscan(dir, {"plain.hea", "out-"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "Record plain\nStarting time:     0:00\nSampling frequency: 360 Hz\n");
  EXPECT_EQ(channelfile(dir), "samplingfreq 360\n");
}

// The base time is read from the right: S, M:S or H:M:S, the seconds with a fraction.
TEST(Leadscan, StartTimes) {
  const struct {
    const char* fields;
    const char* start;
  } cases[] = {
      {"13:05", "[00:13:05]"},
      {"25.894", "[00:00:25]"},
      {"31:25.894", "[00:31:25]"},
      {"13:05 17/12/2026", "[00:13:05 17/12/2026]"},
      {"1:2:3", "[01:02:03]"},
      {"19:46:25.757", "[19:46:25]"},
      {"8:26:04 26/10/1994", "[08:26:04 26/10/1994]"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("rec.hea",
              std::string("rec 1 250 1000 ") + c.fields + "\nrec.dat 0 1 0 0 0 0 0 II\n");
    const Outcome outcome = leadscan(dir, {"rec", "out-"});
    EXPECT_EQ(outcome.status, 0) << c.fields << ": " << outcome.err;
    EXPECT_EQ(outcome.out, "Record rec\nStarting time: " + std::string(c.start) +
                               "\nSampling frequency: 250 Hz\n")
        << c.fields;
  }
}

TEST(Leadscan, LongRecordsAndHugeFrequencies) {
  ScratchDir dir;
  dir.write("big.hea", "big 1 250 3000000000\nbig.dat 0 200 12 0 0 0 0 ECG\n");
  const Outcome big = leadscan(dir, {"big", "out-"});
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(channelfile(dir), "samplingfreq 250\n0 ECG\nsignalnumsamples 3000000000\n");

  dir.write("huge.hea", "huge 1 3e9\nhuge.dat 0 1 0 0 0 0 0 ECG\n");
  const Outcome huge = leadscan(dir, {"huge", "huge-"});
  EXPECT_EQ(huge.status, 2);
  EXPECT_EQ(huge.err, "leadscan: record huge: sampling frequency 3e+09 does not fit in a count\n");
  EXPECT_EQ(channelfile(dir, "huge-"), "");
}

// The messages are the reader's (the built-in reader's own are checked with it); the file is
// created before the signals are opened.
TEST(Leadscan, RecordsThatCannotBeRead) {
  ScratchDir dir;
  dir.write("zero.hea", "zero 0 250\n");
  dir.write("bad.hea", "bad 1 -5\nbad.dat 16\n");
  dir.write("nodata.hea",
            "nodata 2 250 100\nnodata.dat 16 1 0 0 0 0 0 ECG\nnodata.dat 16 1 0 0 0 0 0 ABP\n");
  const struct {
    const char* record;
    bool leavesfile;
  } cases[] = {{"absent", false}, {"zero", false}, {"bad", false}, {"nodata", true}};
  for (const auto& c : cases) {
    const Outcome outcome = leadscan(dir, {c.record, std::string(c.record) + "-"});
    EXPECT_EQ(outcome.status, 2) << c.record;
    EXPECT_EQ(outcome.out, "") << c.record;
    const fs::path file = dir.path() / (std::string(c.record) + "-channelsinform.txt");
    EXPECT_EQ(fs::exists(file), c.leavesfile) << c.record;
    if (c.leavesfile) {
      EXPECT_EQ(readfile(file), "");
    }
  }
}

// "--" ends the options: records named like them are inspected, and write their channel file.
TEST(Leadscan, EndOfOptionsBeforeARecordNamedLikeAnOption) {
  ScratchDir dir;
  for (const std::string name : {"--help", "--version", "-dash", "--"}) {
    dir.write(name + ".hea", name + " 1 250 10\nx.dat 16 200 12 0 0 0 0 ECG\n");
    dir.write("x.dat", std::string(20, '\0'));
    const Outcome outcome = leadscan(dir, {"--", name, "out-"});
    EXPECT_EQ(outcome.status, 0) << name << outcome.err;
    EXPECT_EQ(outcome.out.rfind("Record " + name + "\n", 0), 0u) << outcome.out;
    EXPECT_EQ(channelfile(dir), "samplingfreq 250\n0 ECG\nsignalnumsamples 10\n") << name;
    fs::remove(dir.path() / "out-channelsinform.txt");
  }
  const Outcome usage = leadscan(dir, {"--", "--help"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "usage: leadscan [--leads] [--] record prefix\n");
}

TEST(Leadscan, LeadsByNameOnlyWithTheOption) {
  ScratchDir dir;
  dir.write("rec.hea",
            "rec 4 360 10\nx.dat 16 200 12 0 0 0 0 MLII\nx.dat 16 200 12 0 0 0 0 v5\n"
            "x.dat 16 200 12 0 0 0 0 Lead II\nx.dat 16 200 12 0 0 0 0 ABP\n");
  dir.write("x.dat", std::string(80, '\0'));
  const Outcome plain = leadscan(dir, {"rec", "out-"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(channelfile(dir), "samplingfreq 360\n3 bloodpressure\nsignalnumsamples 10\n");
  const Outcome leads = leadscan(dir, {"--leads", "--", "rec", "out-"});
  EXPECT_EQ(leads.status, 0) << leads.err;
  EXPECT_EQ(leads.out,
            "Record rec\nStarting time:     0:00\nSampling frequency: 360 Hz\n"
            "signal 0 is an ECG: MLII\nsignal 1 is an ECG: v5\n"
            "signal 3 is blood pressure: ABP\n");
  EXPECT_EQ(channelfile(dir),
            "samplingfreq 360\n0 ECG\nsignalnumsamples 10\n1 ECG\nsignalnumsamples 10\n"
            "3 bloodpressure\nsignalnumsamples 10\n");
  // A record named like the option follows "--".
  dir.write("--leads.hea", "--leads 1 250 10\nx.dat 16 200 12 0 0 0 0 II\n");
  const Outcome named = leadscan(dir, {"--", "--leads", "out-"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(channelfile(dir), "samplingfreq 250\n");
}

TEST(Leadscan, UsageHelpAndVersion) {
  ScratchDir dir;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"rec"}}) {
    const Outcome usage = leadscan(dir, args);
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err, "usage: leadscan [--leads] [--] record prefix\n");
  }
  const Outcome help = leadscan(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: leadscan [--leads] [--] record prefix\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("channelsinform.txt"), std::string::npos) << help.out;
  const Outcome version = leadscan(dir, {"--version", "ignored"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "leadscan " PHYSIOTRENDS_VERSION "\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  const Outcome lost = leadscan(dir, {"--help"}, [] {
    const int full = open("/dev/full", O_WRONLY);
    dup2(full, 1);
  });
  EXPECT_EQ(lost.status, 6);
  EXPECT_EQ(lost.err, "leadscan: standard output: No space left on device\n");
}

TEST(Leadscan, ChannelFileFailures) {
  ScratchDir dir;
  dir.write("rec.hea", "rec 1 250 10\nrec.dat 16 1 0 0 0 0 0 ECG\n");
  dir.write("rec.dat", "");
  const Outcome nodirectory = leadscan(dir, {"rec", "missing/run1-"});
  EXPECT_EQ(nodirectory.status, 4);
  EXPECT_EQ(nodirectory.out, "");
  EXPECT_EQ(nodirectory.err,
            "leadscan: missing/run1-channelsinform.txt: No such file or directory\n");
  // A name that would break the message over two lines, or drive the terminal, is escaped.
  const Outcome escaped = leadscan(dir, {"rec", "no\nsuch\x1b[2J/"});
  EXPECT_EQ(escaped.status, 4);
  EXPECT_EQ(escaped.err,
            "leadscan: no\\nsuch\\x1b[2J/channelsinform.txt: No such file or directory\n");

  // Something other than a plain file is written in place, and its failures are seen.
  fs::create_symlink("/dev/full", dir.path() / "full-channelsinform.txt");
  const Outcome full = leadscan(dir, {"rec", "full-"});
  EXPECT_EQ(full.status, 4);
  EXPECT_EQ(full.err, "leadscan: full-channelsinform.txt: No space left on device\n");

  // A write cut short by a file size limit of 64 bytes (the channel lines of three signals need
  // more; the report goes where no limit applies) leaves the file created at the start empty,
  // and no temporary file.
  dir.write("three.hea",
            "three 3 250 10\nrec.dat 16 1 0 0 0 0 0 ECG\nrec.dat 16 1 0 0 0 0 0 ECG\n"
            "rec.dat 16 1 0 0 0 0 0 ECG\n");
  dir.write("cut-channelsinform.txt", "an earlier run's result\n");
  const Outcome cut = leadscan(dir, {"three", "cut-"}, [] {
    dup2(open("/dev/null", O_WRONLY), 1);
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {64, 64};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(cut.status, 4);
  EXPECT_EQ(cut.err, "leadscan: cut-channelsinform.txt: File too large\n");
  EXPECT_EQ(channelfile(dir, "cut-"), "");

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.insert(entry.path().filename());
  }
  EXPECT_EQ(names, (std::set<std::string>{"rec.hea", "rec.dat", "three.hea",
                                          "full-channelsinform.txt", "cut-channelsinform.txt"}));

  // A prefix of any length, with a directory part.
  const std::string longprefix = "sub/" + std::string(200, 'p');
  fs::create_directories(dir.path() / "sub");
  EXPECT_EQ(leadscan(dir, {"rec", longprefix, "ignored"}).status, 0);
  EXPECT_EQ(channelfile(dir, longprefix), "samplingfreq 250\n0 ECG\nsignalnumsamples 10\n");
}

TEST(Leadscan, AnEarlierChannelFileIsReplacedWhole) {
  ScratchDir dir;
  dir.write("rec.hea", "rec 1 250 10\nrec.dat 16 1 0 0 0 0 0 ECG\n");
  dir.write("rec.dat", "");
  const std::string result = "samplingfreq 250\n0 ECG\nsignalnumsamples 10\n";

  // A private file stays private.
  const fs::path private_ = dir.write("private-channelsinform.txt", std::string(500, 'x'));
  fs::permissions(private_, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(leadscan(dir, {"rec", "private-"}).status, 0);
  EXPECT_EQ(channelfile(dir, "private-"), result);
  EXPECT_EQ(fs::status(private_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A symbolic link stays one, and the file it names gets the result.
  const fs::path target = dir.write("elsewhere/kept.txt", "old\n");
  fs::create_symlink("elsewhere/kept.txt", dir.path() / "link-channelsinform.txt");
  EXPECT_EQ(leadscan(dir, {"rec", "link-"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link-channelsinform.txt"));
  EXPECT_EQ(readfile(target), result);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "elsewhere"), {}), 1);
}

// A directory where nothing new can be created, around a channel file that can be written: the
// file is written in place. (As root, the run is made as nobody, for whom the directory is closed.)
TEST(Leadscan, AChannelFileInAClosedDirectoryIsWrittenInPlace) {
  ScratchDir dir;
  dir.write("rec.hea", "rec 1 250 10\nrec.dat 16 1 0 0 0 0 0 ECG\n");
  dir.write("rec.dat", "");
  const fs::path file = dir.write("closed/out-channelsinform.txt", "old\n");
  const bool asroot = geteuid() == 0;
  if (asroot) {
    ASSERT_EQ(chown(file.c_str(), knobody, knobody), 0);
  }
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir.path() / "closed", fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
  if (!asroot)
    fs::permissions(dir.path() / "closed", fs::perms::owner_write, fs::perm_options::remove);
  const AsNobody program(LEADSCAN_PROGRAM);
  if (program.path().empty()) GTEST_SKIP() << program.why();
  const Outcome outcome = runprogram(program.path(), {"rec", "closed/out-"},
                                     {dir.path(), {}, {"WFDB"}, program.inchild()});
  fs::permissions(dir.path() / "closed", fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(readfile(file), "samplingfreq 250\n0 ECG\nsignalnumsamples 10\n");
}

// A run killed part-way, here by writing its report into a pipe nobody reads (leadscan m1000 p- |
// true), leaves the empty channel file, never one cut short.
TEST(Leadscan, AKilledRunLeavesTheEmptyFile) {
  ScratchDir dir;
  writemanysignals(dir, "many", 1000);
  const Outcome outcome = leadscan(dir, {"many", "out-"}, [] {
    std::signal(SIGPIPE, SIG_DFL);
    int ends[2];
    if (pipe(ends) != 0) _exit(127);
    close(ends[0]);
    dup2(ends[1], 1);
  });
  EXPECT_EQ(outcome.status, 128 + SIGPIPE);
  EXPECT_EQ(channelfile(dir), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 3);
}

// Two runs with one prefix, the second one starting and ending while the first is held up in the
// middle of its report (its standard output a full pipe): the file is the first run's whole
// result, not the second's followed by what remained of the first.
TEST(Leadscan, OverlappingRunsLeaveOneWholeResult) {
  ScratchDir dir;
  writemanysignals(dir, "large", 1000);
  writemanysignals(dir, "small", 1);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const int pipesize = fcntl(report[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(pipesize, 0);
  const std::string program = LEADSCAN_PROGRAM;
  const pid_t large = fork();
  ASSERT_GE(large, 0);
  if (large == 0) {
    dup2(report[1], 1);
    close(report[0]);
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    execl(program.c_str(), program.c_str(), "large", "same-", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(report[1]);
  // Held up once the pipe is full (the bound only keeps a broken program from hanging the test:
  // a loaded machine may take long).
  int waiting = 0;
  for (int queued = 0; queued < pipesize && waiting < 120000; ++waiting) {
    ioctl(report[0], FIONREAD, &queued);
    usleep(1000);
  }
  EXPECT_LT(waiting, 120000);

  const Outcome small = leadscan(dir, {"small", "same-"});
  EXPECT_EQ(small.status, 0);
  EXPECT_EQ(channelfile(dir, "same-"), manysignalschannels(1));

  char chunk[4096];
  while (read(report[0], chunk, sizeof chunk) > 0) {
  }
  close(report[0]);
  int status = 0;
  waitpid(large, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string last = channelfile(dir, "same-");
  EXPECT_TRUE(last == manysignalschannels(1000))
      << last.size() << " bytes, " << std::count(last.begin(), last.end(), '\0') << " of them NUL";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 5);
}

TEST(Leadscan, ClosedStandardStreams) {
  ScratchDir dir;
  dir.write("rec.hea", "rec 2 250 10\nrec.dat 16 1 0 0 0 0 0 ECG\nlost.dat 16 1 0 0 0 0 0 ABP\n");
  dir.write("rec.dat", "");
  dir.write("whole.hea", "whole 1 250 10\nrec.dat 16 1 0 0 0 0 0 ECG\n");
  // Without standard output, the report must not land in the channel file.
  const Outcome noout = leadscan(dir, {"whole", "out-"}, [] {
    close(0);
    close(1);
  });
  EXPECT_EQ(noout.status, 0);
  EXPECT_EQ(channelfile(dir), "samplingfreq 250\n0 ECG\nsignalnumsamples 10\n");
  // Without standard error, nor the reader's message.
  const Outcome noerr = leadscan(dir, {"rec", "err-"}, [] { close(2); });
  EXPECT_EQ(noerr.status, 2);
  EXPECT_EQ(channelfile(dir, "err-"), "");
}

// A report that never reached standard output is a failure, and leaves the channel file empty.
TEST(Leadscan, FailedStandardOutput) {
  ScratchDir dir;
  dir.write("rec.hea", "rec 1 250 10\nrec.dat 16 1 0 0 0 0 0 ECG\n");
  dir.write("rec.dat", "");
  const Outcome outcome = leadscan(dir, {"rec", "out-"}, [] {
    const int full = open("/dev/full", O_WRONLY);
    dup2(full, 1);
  });
  EXPECT_EQ(outcome.status, 6);
  EXPECT_EQ(outcome.err, "leadscan: standard output: No space left on device\n");
  EXPECT_EQ(channelfile(dir), "");
}

}  // namespace
