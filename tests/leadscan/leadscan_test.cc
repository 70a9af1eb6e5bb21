// The record inspector as a user runs it, on records written to a scratch directory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "runprogram.h"

namespace fs = std::filesystem;

namespace {

Outcome leadscan(const ScratchDir& dir, const std::vector<std::string>& args) {
  return runprogram(LEADSCAN_PROGRAM, args, {dir.path(), {}, {"WFDB"}, nullptr});
}

std::string channelfile(const ScratchDir& dir, const std::string& prefix = "out-") {
  return readfile(dir.path() / (prefix + "channelsinform.txt"));
}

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

  const Outcome plain = leadscan(dir, {"plain.hea", "out-"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "Record plain.hea\nStarting time:     0:00\nSampling frequency: 360 Hz\n");
  EXPECT_EQ(channelfile(dir), "samplingfreq 360\n");
}

TEST(Leadscan, LengthsAndFrequenciesOfMultiSegmentAndLongRecords) {
  ScratchDir dir;
  dir.write("big.hea", "big 1 250 3000000000\nbig.dat 0 200 12 0 0 0 0 ECG\n");
  const Outcome big = leadscan(dir, {"big", "out-"});
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(channelfile(dir), "samplingfreq 250\n0 ECG\nsignalnumsamples 3000000000\n");

  dir.write("multi.hea", "multi/2 2 62.4725/999.56 14400 8:26:04\nlayout 0\n~ 14400\n");
  dir.write("layout.hea", "layout 2 62.4725\n~ 0 1 0 0 0 0 0 II\n~ 0 1 0 0 0 0 0 ABP\n");
  const Outcome multi = leadscan(dir, {"multi", "run-"});
  EXPECT_EQ(multi.status, 0) << multi.err;
  EXPECT_EQ(multi.out,
            "Record multi\nStarting time: [08:26:04]\nSampling frequency: 62 Hz\n"
            "signal 1 is blood pressure: ABP\n");
  EXPECT_EQ(channelfile(dir, "run-"), "samplingfreq 62\n1 bloodpressure\nsignalnumsamples 14400\n");

  dir.write("huge.hea", "huge 1 3e9\nhuge.dat 0 1 0 0 0 0 0 ECG\n");
  const Outcome huge = leadscan(dir, {"huge", "out-"});
  EXPECT_EQ(huge.status, 2);
  EXPECT_EQ(huge.err, "leadscan: record huge: sampling frequency 3e+09 does not fit in a count\n");
}

TEST(Leadscan, RecordsThatCannotBeRead) {
  ScratchDir dir;
  dir.write("zero.hea", "zero 0 250\n");
  dir.write("bad.hea", "bad 1 -5\nbad.dat 16\n");
  dir.write("nodata.hea",
            "nodata 2 250 100\nnodata.dat 16 1 0 0 0 0 0 ECG\nnodata.dat 16 1 0 0 0 0 0 ABP\n");
  const struct {
    const char* record;
    const char* err;
    bool leavesfile;  // the file is created before the signals are opened
  } cases[] = {
      {"absent", "init: can't open header for record absent\n", false},
      {"zero", "", false},
      {"bad", "init: header of record bad: line 1: bad sampling frequency '-5'\n", false},
      {"nodata", "isigopen: none of the signals for record nodata is readable\n", true},
  };
  for (const auto& c : cases) {
    const Outcome outcome = leadscan(dir, {c.record, std::string(c.record) + "-"});
    EXPECT_EQ(outcome.status, 2) << c.record;
    EXPECT_EQ(outcome.out, "") << c.record;
    EXPECT_EQ(outcome.err, c.err);
    const fs::path file = dir.path() / (std::string(c.record) + "-channelsinform.txt");
    EXPECT_EQ(fs::exists(file), c.leavesfile) << c.record;
    if (c.leavesfile) {
      EXPECT_EQ(readfile(file), "");
    }
  }
}

TEST(Leadscan, UsageAndChannelFileFailures) {
  ScratchDir dir;
  dir.write("rec.hea", "rec 1 250 10\nrec.dat 16 1 0 0 0 0 0 ECG\n");
  dir.write("rec.dat", "");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"rec"}}) {
    const Outcome usage = leadscan(dir, args);
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err, "usage: leadscan record prefix\n");
  }

  const Outcome nodirectory = leadscan(dir, {"rec", "missing/run1-"});
  EXPECT_EQ(nodirectory.status, 4);
  EXPECT_EQ(nodirectory.out, "");
  EXPECT_EQ(nodirectory.err,
            "leadscan: missing/run1-channelsinform.txt: No such file or directory\n");

  // The file opens, and its writes fail when it is flushed.
  fs::create_symlink("/dev/full", dir.path() / "full-channelsinform.txt");
  const Outcome full = leadscan(dir, {"rec", "full-"});
  EXPECT_EQ(full.status, 4);
  EXPECT_EQ(full.err, "leadscan: full-channelsinform.txt: No space left on device\n");

  // A plain file cut short by a failed write is removed: a file size limit of 64 bytes lets the
  // message through but not the channel lines of three signals.
  dir.write("three.hea",
            "three 3 250 10\nrec.dat 16 1 0 0 0 0 0 ECG\nrec.dat 16 1 0 0 0 0 0 ECG\n"
            "rec.dat 16 1 0 0 0 0 0 ECG\n");
  const Outcome cut =
      runprogram(LEADSCAN_PROGRAM, {"three", "cut-"}, {dir.path(), {}, {"WFDB"}, [] {
                                                         std::signal(SIGXFSZ, SIG_IGN);
                                                         const rlimit limit = {64, 64};
                                                         setrlimit(RLIMIT_FSIZE, &limit);
                                                       }});
  EXPECT_EQ(cut.status, 4);
  EXPECT_EQ(cut.err, "leadscan: cut-channelsinform.txt: File too large\n");
  EXPECT_FALSE(fs::exists(dir.path() / "cut-channelsinform.txt"));

  // A prefix of any length, with a directory part.
  const std::string longprefix = "sub/" + std::string(200, 'p');
  fs::create_directories(dir.path() / "sub");
  EXPECT_EQ(leadscan(dir, {"rec", longprefix, "ignored"}).status, 0);
  EXPECT_EQ(channelfile(dir, longprefix), "samplingfreq 250\n0 ECG\nsignalnumsamples 10\n");
}

}  // namespace
