// What leadscan shows with the built-in reader only: the reader's own messages, and where it does
// better than the library (multi-segment lengths and frequencies, names with ".." or an absolute
// path). Built only in that configuration.
#include <gtest/gtest.h>

#include <filesystem>

#include "runleadscan.h"

namespace fs = std::filesystem;

namespace {

TEST(LeadscanBuiltinReader, MultiSegmentRecords) {
  ScratchDir dir;
  // The record line's length counts, not the sum of its segments; segment headers carry their
  // start as minutes and seconds with milliseconds, as intensive-care databases write them.
  dir.write("multi.hea", "multi/3 2 62.4725/999.56 14400 8:26:04\nlayout 0\nseg 7000\n~ 7000\n");
  dir.write("layout.hea",
            "layout 2 62.4725 0 31:25.894\n~ 0 1 0 0 0 0 0 II\n~ 0 1 0 0 0 0 0 ABP\n");
  dir.write("seg.hea",
            "seg 2 62.4725 7000 31:25.894\nseg.dat 16 1 0 0 0 0 0 II\n"
            "seg.dat 16 1 0 0 0 0 0 ABP\n");
  const Outcome multi = leadscan(dir, {"multi", "run-"});
  EXPECT_EQ(multi.status, 0) << multi.err;
  EXPECT_EQ(multi.out,
            "Record multi\nStarting time: [08:26:04]\nSampling frequency: 62 Hz\n"
            "signal 1 is blood pressure: ABP\n");
  EXPECT_EQ(channelfile(dir, "run-"), "samplingfreq 62\n1 bloodpressure\nsignalnumsamples 14400\n");

  dir.write("fixed.hea", "fixed/2 1 360 5000\nseg1 1000\nseg1 1000\n");
  dir.write("seg1.hea", "seg1 1 360 1000 25.894\nseg1.dat 16 1 0 0 0 0 0 ECG\n");
  dir.write("seg1.dat", "");
  const Outcome fixed = leadscan(dir, {"fixed", "out-"});
  EXPECT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_EQ(channelfile(dir), "samplingfreq 360\n0 ECG\nsignalnumsamples 5000\n");
}

// A base time of midnight written as 0:00:00 reads as no start at all, as a record that states
// none does (a library that rejects that form fails such a record).
TEST(LeadscanBuiltinReader, AStartAtMidnightReadsAsNoStart) {
  ScratchDir dir;
  dir.write("rec.hea", "rec 1 250 1000 0:00:00\nrec.dat 0 1 0 0 0 0 0 II\n");
  const Outcome outcome = leadscan(dir, {"rec", "out-"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Record rec\nStarting time:     0:00\nSampling frequency: 250 Hz\n");
}

TEST(LeadscanBuiltinReader, NamesWithDotDotOrAnAbsolutePath) {
  ScratchDir dir;
  dir.write("db/rec.hea", "rec 1 250 10\nrec.dat 16 1 0 0 0 0 0 ECG\n");
  dir.write("db/rec.dat", "");
  fs::create_directories(dir.path() / "work");
  const std::string absolute = (dir.path() / "db/rec").string();
  const struct {
    std::string record, printed;
  } cases[] = {
      {"db/../db/rec", "db/../db/rec"},
      {absolute, absolute},
      {absolute + ".hea", absolute},
  };
  for (const auto& c : cases) {
    const Outcome outcome = leadscan(dir, {c.record, "out-"});
    EXPECT_EQ(outcome.status, 0) << c.record << ": " << outcome.err;
    EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n')), "Record " + c.printed);
    EXPECT_EQ(channelfile(dir), "samplingfreq 250\n0 ECG\nsignalnumsamples 10\n");
  }
}

// One line on standard error for every record that cannot be read, naming the record and the
// problem, with whatever outside text it quotes escaped.
TEST(LeadscanBuiltinReader, MessagesOfRecordsThatCannotBeRead) {
  ScratchDir dir;
  dir.write("zero.hea", "zero 0 250\n");
  dir.write("bad.hea", "bad 1 -5\nbad.dat 16\n");
  dir.write("nodata.hea",
            "nodata 2 250 100\nnodata.dat 16 1 0 0 0 0 0 ECG\nnodata.dat 16 1 0 0 0 0 0 ABP\n");
  dir.write("some.hea",
            "some 2 250 100\nsome.dat 16 1 0 0 0 0 0 ECG\nlost.dat 16 1 0 0 0 0 0 ABP\n");
  dir.write("some.dat", "");
  dir.write("folder.hea/inside", "a directory where the header should be");
  dir.write("bom.hea",
            "\xef\xbb\xbf"
            "bom 1 250\nbom.dat 16\n");
  dir.write("nul.hea", std::string("nul 1 250 1\0"
                                   "0\nnul.dat 16\n",
                                   23));
  dir.write("two\nlines.hea", "two\nlines 1\nx 16\n");
  const struct {
    std::string record;
    std::string err;
  } cases[] = {
      {"absent", "init: can't open header for record absent\n"},
      {"zero", "init: record zero defines no signals\n"},
      {"bad", "init: header of record bad: line 1: bad sampling frequency '-5'\n"},
      {"nodata", "isigopen: none of the signals for record nodata is readable\n"},
      {"some", "isigopen: can't open signal file lost.dat for record some\n"},
      {"folder", "init: can't open header for record folder: folder.hea: Is a directory\n"},
      {"bom",
       "init: header of record bom: line 1: record name '\\xef\\xbb\\xbfbom' does not "
       "match 'bom'\n"},
      {"nul", "init: header of record nul: line 1: bad number of samples '1\\x000'\n"},
      {"two\nlines",
       "init: header of record two\\nlines: line 1: record name 'two' does not "
       "match 'two\\nlines'\n"},
      {"esc\x1b]2;x\x07", "init: can't open header for record esc\\x1b]2;x\\x07\n"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = leadscan(dir, {c.record, "out-"});
    EXPECT_EQ(outcome.status, 2) << c.record;
    EXPECT_EQ(outcome.out, "") << c.record;
    EXPECT_EQ(outcome.err, c.err);
  }
}

}  // namespace
