// The reader through the library's interface, on records written to a scratch directory.
#include <gtest/gtest.h>
#include <wfdb/wfdb.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runprogram.h"

namespace {

// What one attempt to open a record gave: both return values, the signals that opened, and
// everything printed to stderr by the two calls.
struct Opened {
  int count;  // what isigopen(record, NULL, 0) said
  // Stays 0 when the count was zero or negative, as the second call is then not made.
  int opened;
  std::vector<WFDB_Siginfo> signals;
  std::string err;
};

// Opens record as the inspector does: count the signals, then open them all.
Opened open(const std::string& record, const std::string& wfdbpath) {
  // The variable stays set for the whole process, so each test sets the path it needs rather than
  // relying on what an earlier one left.
  setenv("WFDB", wfdbpath.c_str(), 1);
  Opened result{};
  testing::internal::CaptureStderr();
  // isigopen takes a writable string and may cut a suffix off it, so it gets a copy with its own
  // terminator. The second call sees the name as the first one left it.
  std::vector<char> name(record.begin(), record.end());
  name.push_back('\0');
  result.count = isigopen(name.data(), nullptr, 0);
  if (result.count > 0) {
    result.signals.resize(result.count);
    result.opened = isigopen(name.data(), result.signals.data(), result.count);
    // Fewer signals may open than were counted, and the result may be negative, which as a size
    // would be enormous. With 3 counted and 2 opened, 2 entries remain.
    result.signals.resize(std::max(result.opened, 0));
  }
  result.err = testing::internal::GetCapturedStderr();
  return result;
}

// Copies the texts into strings, so that the tests compare contents and not pointers.
std::vector<std::string> descriptions(const Opened& opened) {
  std::vector<std::string> texts;
  for (const WFDB_Siginfo& s : opened.signals) texts.push_back(s.desc);
  return texts;
}

// Four signals of which two share a file and one, with the file name "~" and format 0, needs none.
// The sample count comes from the header, as the files hold next to nothing.
TEST(Reader, OpensSignalsWhoseFilesCanBeOpened) {
  ScratchDir dir;
  dir.write("rec.hea",
            "rec 4 360 650000\n"
            "rec.dat 212 200 11 1024 995 -22131 0 MLII\n"
            "rec.dat 212 200 11 1024 1011 20052 0 V5\n"
            "other.dat 16x2 100/mmHg 16 0 0 0 0 ABP\n"
            "~ 0\n");
  dir.write("rec.dat", "");  // an empty file opens: samples are never read
  dir.write("other.dat", "\x01\x02");
  const Opened opened = open("rec", dir.path());
  EXPECT_EQ(opened.count, 4);
  EXPECT_EQ(opened.opened, 4);
  EXPECT_EQ(opened.err, "");
  EXPECT_EQ(descriptions(opened),
            (std::vector<std::string>{"MLII", "V5", "ABP", "record rec, signal 3"}));
  ASSERT_EQ(opened.signals.size(), 4u);
  EXPECT_STREQ(opened.signals[2].fname, "other.dat");
  EXPECT_EQ(opened.signals[2].fmt, 16);
  EXPECT_EQ(opened.signals[2].spf, 2);
  EXPECT_EQ(opened.signals[2].nsamp, 650000);
  // A group is the set of signals in one file, numbered from 0 in order of appearance: both of
  // rec.dat are in 0, and other.dat starts 1.
  EXPECT_EQ(opened.signals[1].group, 0);
  EXPECT_EQ(opened.signals[2].group, 1);
  // With a null name, sampfreq answers for the record opened last.
  EXPECT_EQ(sampfreq(nullptr), 360);
}

// Every field isigopen fills, on a header that states them all: they are what the signal exporter
// starts from.
TEST(Reader, SignalInformationHasEveryFieldOfTheHeader) {
  ScratchDir dir;
  dir.write("rec.hea",
            "rec 4 500 7200\n"
            "a.dat 16x2:1+24 12.5(-7)/mmHg 14 5 -3 -22131 512 ABP\n"
            "a.dat 16x2 25 11 6 8 77 512\n"
            "b.dat 212 0 0 0 0 0 0 V5 lead\n"
            "c.dat 8 200 10 -9\n");
  dir.write("a.dat", "");
  dir.write("b.dat", "");
  dir.write("c.dat", "");
  const Opened opened = open("rec", dir.path());
  ASSERT_EQ(opened.opened, 4) << opened.err;
  // The columns follow the structure, not the header, where the ADC resolution and zero come
  // before the initial value, and the checksum before the block size. On the second line the
  // baseline is absent and becomes the ADC zero 6, while the stated initial value 8 stays. The
  // gain of 0 on the third line is kept as stated.
  const struct {
    const char *fname, *desc, *units;
    double gain;
    int initval, group, fmt, spf, bsize, adcres, adczero, baseline, cksum;
  } expected[] = {
      {"a.dat", "ABP", "mmHg", 12.5, -3, 0, 16, 2, 512, 14, 5, -7, -22131},
      {"a.dat", "record rec, signal 1", "mV", 25, 8, 0, 16, 2, 512, 11, 6, 6, 77},
      {"b.dat", "V5 lead", "mV", 0, 0, 1, 212, 1, 0, 0, 0, 0, 0},
      // The baseline and the initial value default to the ADC zero.
      {"c.dat", "record rec, signal 3", "mV", 200, -9, 2, 8, 1, 0, 10, -9, -9, 0},
  };
  for (int i = 0; i < 4; ++i) {
    const WFDB_Siginfo& s = opened.signals[i];
    const auto& e = expected[i];
    SCOPED_TRACE(i);
    EXPECT_STREQ(s.fname, e.fname);
    EXPECT_STREQ(s.desc, e.desc);
    EXPECT_STREQ(s.units, e.units);
    EXPECT_EQ(s.gain, e.gain);
    EXPECT_EQ(s.initval, e.initval);
    EXPECT_EQ(s.group, e.group);
    EXPECT_EQ(s.fmt, e.fmt);
    EXPECT_EQ(s.spf, e.spf);
    EXPECT_EQ(s.bsize, e.bsize);
    EXPECT_EQ(s.adcres, e.adcres);
    EXPECT_EQ(s.adczero, e.adczero);
    EXPECT_EQ(s.baseline, e.baseline);
    EXPECT_EQ(s.cksum, e.cksum);
    EXPECT_EQ(s.nsamp, 7200);
  }
}

// The name is shortened where the caller keeps it, so it must be a writable array and not a
// literal. The folder part stays, and a name without the suffix is left as it is. Format 0 lets
// the record do without a signal file.
TEST(Reader, TheSuffixIsDroppedInTheCallersString) {
  ScratchDir dir;
  dir.write("sub/rec.hea", "rec 1\nrec.dat 0\n");
  setenv("WFDB", dir.path().c_str(), 1);
  char name[] = "sub/rec.hea";
  EXPECT_EQ(isigopen(name, nullptr, 0), 1);
  EXPECT_STREQ(name, "sub/rec");
  char plain[] = "sub/rec";
  EXPECT_EQ(isigopen(plain, nullptr, 0), 1);
  EXPECT_STREQ(plain, "sub/rec");
}

TEST(Reader, SignalsThatCannotBeOpenedAreLeftOut) {
  ScratchDir dir;
  const std::string header =
      "rec 3 250\n"
      "a.dat 16 200 12 0 0 0 0 first\n"
      "b.dat 16 200 12 0 0 0 0 second\n"
      "a.dat 16 200 12 0 0 0 0 third\n";
  dir.write("rec.hea", header);
  dir.write("a.dat", "");
  // The count comes from the header and stays 3, while the open call returns 2. The signals that
  // did open close up, so "third" moves to index 1.
  Opened some = open("rec", dir.path());
  EXPECT_EQ(some.count, 3);
  EXPECT_EQ(some.opened, 2);
  EXPECT_EQ(descriptions(some), (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(some.err, "isigopen: can't open signal file b.dat for record rec\n");

  ScratchDir empty;
  empty.write("rec.hea", header);
  // Writing a file below a.dat makes a.dat itself a directory. With no signal readable, one line
  // for the whole record replaces the lines for single files.
  empty.write("a.dat/inside", "a directory is not a signal file");
  Opened none = open("rec", empty.path());
  EXPECT_EQ(none.opened, 0);
  EXPECT_EQ(none.err, "isigopen: none of the signals for record rec is readable\n");
}

// The count tells the failures apart: -1 when the record's header cannot be opened or read, -2
// when it was read but is not valid, 0 when it defines no signals. Control characters in a name
// are printed as escapes, so a message stays on one line.
TEST(Reader, FailuresPrintOneLineAndReturnNegative) {
  ScratchDir dir;
  dir.write("bad.hea", "bad 1\nbad.dat 77\n");
  dir.write("zero.hea", "zero 0 100\n");
  dir.write("folder.hea/x", "a directory where a header should be");
  // The name contains a newline, which inside the header text ends the record line; the parser
  // therefore sees the name "line" and refuses it.
  dir.write("line\nbreak.hea", "line\nbreak 1\nf 16\n");
  dir.write("\x1b[2J.hea", "other 1\nf 16\n");
  const struct {
    const char* record;
    int count;
    // A std::string, since one message contains the scratch directory's path, known at run time
    // only.
    std::string err;
  } cases[] = {
      {"absent", -1, "init: can't open header for record absent\n"},
      {"bad", -2, "init: header of record bad: line 2: bad format '77' for signal 0\n"},
      {"zero", 0, "init: record zero defines no signals\n"},
      {"folder", -1,
       "init: can't open header for record folder: " + dir.path().string() +
           "/folder.hea: Is a directory\n"},
      {"line\nbreak", -2,
       "init: header of record line\\nbreak: line 1: record name 'line' does not match "
       "'line\\nbreak'\n"},
      {"\x1b[2J", -2,
       "init: header of record \\x1b[2J: line 1: record name 'other' does not match "
       "'\\x1b[2J'\n"},
  };
  for (const auto& c : cases) {
    const Opened opened = open(c.record, dir.path());
    EXPECT_EQ(opened.count, c.count) << c.record;
    EXPECT_EQ(opened.err, c.err) << c.record;
  }
  setenv("WFDB", dir.path().c_str(), 1);
  testing::internal::CaptureStderr();
  // sampfreq opens the header by itself when given a name, and reports a missing one with the same
  // message as isigopen.
  EXPECT_LT(sampfreq(const_cast<char*>("absent")), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "init: can't open header for record absent\n");
}

// Without a date, a start at exactly midnight reads as no start time, and sample 0 shows as
// elapsed time. Half a second past midnight is enough for a clock time in brackets, and so is a
// date, even at 0:00. Fractions are cut: 19:46:25.757 shows 25 seconds. Day and month are padded
// to two digits, while the year 89 stays 89.
TEST(Reader, StartTimeTexts) {
  const struct {
    const char* fields;
    const char* text;
  } cases[] = {
      {"", "    0:00"},
      {" 1000", "    0:00"},
      {" 1000 0:00:00", "    0:00"},
      {" 1000 0:0", "    0:00"},
      {" 1000 19:46:25.757", "[19:46:25]"},
      {" 1000 0:00:00.5", "[00:00:00]"},
      {" 1000 8:26:04 26/10/1994", "[08:26:04 26/10/1994]"},
      {" 1000 13:05:00 25/4/1989", "[13:05:00 25/04/1989]"},
      {" 1000 0:00 01/01/2001", "[00:00:00 01/01/2001]"},
      {" 1000 1:2:3 1/2/89", "[01:02:03 01/02/89]"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("rec.hea", std::string("rec 1 250") + c.fields + "\nrec.dat 0\n");
    // timstr speaks of the record opened last, so this must succeed before the text is compared.
    ASSERT_EQ(open("rec", dir.path()).opened, 1);
    EXPECT_STREQ(timstr(0), c.text) << c.fields;
  }
}

TEST(Reader, RecordsAreFoundAlongThePath) {
  ScratchDir dir;
  const std::string root = dir.path().string();
  // Each header describes its signal by the place it lies in, so the description tells which copy
  // was found. The one in other/ has a name of its own, so that no other place can supply it.
  for (const char* place : {"db1/", "db 2/", "db1/sub/", "other/"}) {
    const std::string name = std::string(place) == "other/" ? "far" : "rec";
    dir.write(std::string(place) + name + ".hea",
              name + " 1 360\n" + name + ".dat 16 200 12 0 0 0 0 in " + place + "\n");
    dir.write(std::string(place) + name + ".dat", "");
  }
  // The signal file's path is relative to the header's folder: from db1/sub, two steps up and into
  // other/.
  dir.write("db1/sub/near.hea", "near 1\n../../other/far.dat 16 200 12 0 0 0 0 near\n");
  const struct {
    // Directories that do not exist are passed over. In "db 2" the space splits the entry into two
    // such paths, so the search goes on to db1. A record name may have a folder part, also one
    // that climbs with "..", and an absolute name is found whatever the path says.
    std::string record, path, description;
  } cases[] = {
      {"rec", root + "/db1", "in db1/"},
      {"rec", root + "/missing:" + root + "/db1", "in db1/"},
      {"rec", root + "/db 2:" + root + "/db1", "in db1/"},  // spaces separate directories too
      {"rec", "\t" + root + "/db1 " + root + "/other", "in db1/"},
      {"sub/rec", root + "/db1", "in db1/sub/"},
      {"rec.hea", root + "/db1", "in db1/"},
      {"sub/rec.hea", root + "/db1", "in db1/sub/"},
      {"../other/far", root + "/db1", "in other/"},
      {root + "/other/far", "/nowhere", "in other/"},
      {root + "/db1/sub/near", "/nowhere", "near"},
      {"far", root + "/db1:" + root + "/other", "in other/"},
  };
  for (const auto& c : cases) {
    const Opened opened = open(c.record, c.path);
    EXPECT_EQ(opened.err, "") << c.record << " in " << c.path;
    EXPECT_EQ(descriptions(opened), std::vector<std::string>{c.description})
        << c.record << " in " << c.path;
  }
}

// rec.dat lies in the header's own folder, shared.dat just in the second entry of the path, so
// both signals open when the search goes on past the header's folder.
TEST(Reader, SignalFilesAreFoundBesideTheHeaderThenAlongThePath) {
  ScratchDir dir;
  dir.write("headers/rec.hea",
            "rec 2\nrec.dat 16 1 0 0 0 0 0 beside\nshared.dat 8 1 0 0 0 0 0 path\n");
  dir.write("headers/rec.dat", "");
  dir.write("data/shared.dat", "");
  const Opened opened =
      open("rec", (dir.path() / "headers").string() + ":" + (dir.path() / "data").string());
  EXPECT_EQ(opened.opened, 2);
  EXPECT_EQ(opened.err, "");
}

TEST(Reader, WfdbUnsetOrEmptyMeansTheCurrentDirectory) {
  ScratchDir dir;
  dir.write("rec.hea", "rec 1 500 4000\nrec.dat 16 200 12 0 0 0 0 here\n");
  dir.write("rec.dat", "");
  // The working directory belongs to the whole process, so it is kept here and restored at the end
  // for the tests that follow.
  const std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Separators alone make no entry, so these three paths mean the same as an empty one.
  for (const char* path : {"", ":", " \t"}) EXPECT_EQ(open("rec", path).opened, 1) << path;
  // The unset case cannot go through open, which sets the variable itself; hence the direct call.
  unsetenv("WFDB");
  char name[] = "rec";
  EXPECT_EQ(isigopen(name, nullptr, 0), 1);
  std::filesystem::current_path(previous);
}

// A multi-segment record takes length, frequency and start time from its own record line, and its
// signals from its first segment. That segment may be a layout header, whose signals name "~" as
// their file and so open without data.
TEST(Reader, MultiSegmentRecords) {
  ScratchDir dir;
  dir.write("layout.hea", "layout 2 125\n~ 0 100/mV 12 0 0 0 0 ECG\n~ 0 100/mmHg 12 0 0 0 0 ABP\n");
  dir.write("s1.hea",
            "s1 2 125 500\ns1.dat 16 100 12 0 0 0 0 ECG lead II\ns1.dat 16 100 12 0 0 0 0 ABP\n");
  dir.write("s1.dat", "");
  // The record line's own length counts, whatever its segments add up to.
  dir.write("variable.hea", "variable/3 2 125 1400 10:20:30 1/2/2003\nlayout 0\ns1 500\n~ 800\n");
  // 1200 and 125.5 differ from the 1000 that the segments add up to and the 125 that s1 states, so
  // a value taken from the wrong header shows.
  dir.write("fixed.hea", "fixed/2 2 125.5 1200\ns1 500\ns2 500\n");  // s2 is never needed
  dir.write("nested.hea", "nested/1 2 125 500\nfixed 1000\n");
  dir.write("nullfirst.hea", "nullfirst/2 2 125 1000\n~ 500\ns1 500\n");
  dir.write("lost.hea", "lost/2 2 125 1000\ngone 500\ns1 500\n");
  dir.write("sub/inner.hea", "inner/1 2 360 500\ns1 500\n");  // segments are found beside it

  const Opened variable = open("variable", dir.path());
  EXPECT_EQ(variable.opened, 2);
  EXPECT_EQ(descriptions(variable), (std::vector<std::string>{"ECG", "ABP"}));
  EXPECT_EQ(variable.signals.at(0).nsamp, 1400);
  EXPECT_EQ(variable.signals.at(1).nsamp, 1400);
  // sampfreq and timstr answer for the record opened last, so they are checked before the next one
  // is opened.
  EXPECT_EQ(sampfreq(nullptr), 125);
  EXPECT_STREQ(timstr(0), "[10:20:30 01/02/2003]");

  const Opened fixed = open("fixed", dir.path());
  EXPECT_EQ(fixed.opened, 2);
  EXPECT_EQ(descriptions(fixed), (std::vector<std::string>{"ECG lead II", "ABP"}));
  EXPECT_EQ(fixed.signals.at(0).nsamp, 1200);
  EXPECT_EQ(fixed.signals.at(1).nsamp, 1200);
  EXPECT_EQ(sampfreq(nullptr), 125.5);

  // A second s1, beside inner. The one in the path's directory has other descriptions, so "near"
  // proves that the segment was looked for next to its record first.
  dir.write("sub/s1.hea", "s1 2 360 500\ns1.dat 16 1 0 0 0 0 0 near\ns1.dat 16 1 0 0 0 0 0 near\n");
  dir.write("sub/s1.dat", "");
  EXPECT_EQ(descriptions(open("sub/inner", dir.path())),
            (std::vector<std::string>{"near", "near"}));

  const struct {
    const char* record;
    const char* err;
  } failures[] = {
      {"nested", "init: record nested: segment fixed is itself a multi-segment record\n"},
      {"nullfirst", "init: record nullfirst: segment 0 is a null segment\n"},
      {"lost", "init: record lost: can't open header for record gone\n"},
  };
  // These give -2 even where a segment's header is missing, because the record's own header was
  // found; -1 is for a record whose own header is not.
  for (const auto& f : failures) {
    const Opened opened = open(f.record, dir.path());
    EXPECT_EQ(opened.count, -2) << f.record;
    EXPECT_EQ(opened.err, f.err);
  }

  // Counting reads just the headers and still gives 2, but opening needs the first segment's
  // signal file, so without s1.dat no signal opens.
  std::filesystem::remove(dir.path() / "s1.dat");
  const Opened unreadable = open("fixed", dir.path());
  EXPECT_EQ(unreadable.count, 2);
  EXPECT_EQ(unreadable.opened, 0);
  EXPECT_EQ(open("variable", dir.path()).opened, 2);  // a layout opens no file
}

}  // namespace
