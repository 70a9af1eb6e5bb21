/*
 * Checks how the text of a header becomes a Header, and which message a refused text gives, with
 * strings alone and no files. Texts that must parse go through one helper, which fails the test on
 * refusal and hands back the header; texts that must be refused go through another, which fails on
 * success and hands back the message. The tests then compare plain values, mostly from tables of
 * an input and its expected result. Each parse fills a fresh Header, so nothing carries over from
 * one case to the next.
 */
#include "wfdb/header.h"

#include <gtest/gtest.h>

namespace {

using wfdb::Header;

// The name is the one the record line must carry. A refusal is noted with EXPECT, since ASSERT
// cannot be used in a function that returns a value; the header then comes back as the parser left
// it, so a caller should check sizes before indexing.
Header parsed(const std::string& text, const std::string& name = "rec") {
  Header header;
  std::string error;
  EXPECT_TRUE(wfdb::parseheader(text, name, header, error)) << text << "\n" << error;
  return header;
}

// The mirror of parsed: a text that is accepted fails the test, and the message returned is then
// whatever the parser left in it.
std::string failure(const std::string& text, const std::string& name = "rec") {
  Header header;
  std::string error;
  EXPECT_FALSE(wfdb::parseheader(text, name, header, error)) << text;
  return error;
}

// The record line gives just a name and a count, and the first signal line just a file and a
// format. An absent length reads as 0, while absent time, date and segment count stay unset, so
// they can be told from zeros.
TEST(ParseHeader, AbsentFieldsTakeTheirDefaults) {
  const Header header = parsed("rec 2\nrec.dat 16\nrec.dat 16 200\n");
  EXPECT_EQ(header.signalcount, 2);
  EXPECT_EQ(header.frequency, 250);
  EXPECT_EQ(header.length, 0);
  EXPECT_FALSE(header.basetime);
  EXPECT_FALSE(header.basedate);
  EXPECT_FALSE(header.segmentcount);
  ASSERT_EQ(header.signals.size(), 2u);
  EXPECT_EQ(header.signals[0].filename, "rec.dat");
  EXPECT_EQ(header.signals[0].format, 16);
  EXPECT_EQ(header.signals[0].samplesperframe, 1);
  EXPECT_EQ(header.signals[0].units, "mV");
  // The default description is built from the record name and the signal's number, counted from 0.
  EXPECT_EQ(header.signals[0].description, "record rec, signal 0");
  EXPECT_EQ(header.signals[1].description, "record rec, signal 1");
}

TEST(ParseHeader, CommentsBlankLinesLineEndsAndTabs) {
  // Four spellings of the same header: comments and a line of spaces around an indented signal
  // line, CR LF line ends, tabs with no final newline, and runs of spaces with an indented
  // comment.
  const std::string texts[] = {
      "# first\n\nrec 1 360 1000\n# between\n   \n\trec.dat 16 200 12 0 0 0 0 ECG\n# after\n",
      "rec 1 360 1000\r\n\r\nrec.dat 16 200 12 0 0 0 0 ECG\r\n",
      "rec\t1\t360\t1000\nrec.dat\t16\t200\t12\t0\t0\t0\t0\tECG",
      "  rec 1 360 1000  \n  # indented comment\nrec.dat  16 200 12 0 0 0 0   ECG\n\n\n",
  };
  for (const std::string& text : texts) {
    const Header header = parsed(text);
    EXPECT_EQ(header.frequency, 360) << text;
    EXPECT_EQ(header.length, 1000) << text;
    ASSERT_EQ(header.signals.size(), 1u) << text;
    EXPECT_EQ(header.signals[0].description, "ECG") << text;
  }
}

// The description is the rest of the line after the last number. Blanks before it are skipped,
// those inside it and at its end are kept, and a CR before the newline belongs to the line end:
// "ABP \r" gives "ABP ".
TEST(ParseHeader, DescriptionsAreKeptExactly) {
  const struct {
    const char* line;
    const char* description;
  } cases[] = {
      {"f.dat 212 200 11 1024 995 -22131 0 ECG lead I", "ECG lead I"},
      {"f.dat 212 200 11 1024 995 -22131 0 ABP \r", "ABP "},
      {"f.dat 212 200 11 1024 995 -22131 0 \tsine  8.5\tHz\t ", "sine  8.5\tHz\t "},
      {"f.dat 24 2.4011e-11/nV", "record rec, signal 0"},
      {"f.dat 212 200 11 1024 995 -22131 0", "record rec, signal 0"},
  };
  for (const auto& c : cases) {
    const Header header = parsed(std::string("rec 1\n") + c.line + "\n");
    EXPECT_EQ(header.signals.at(0).description, c.description) << c.line;
  }
}

// A field may carry more than the value checked: in "250/24000(12)" the frequency is the 250
// before the slash. An absent length is 0, and 3000000000 is above the 32-bit maximum of
// 2147483647, so lengths need 64 bits.
TEST(ParseHeader, RecordLineFields) {
  const struct {
    const char* line;
    double frequency;
    long long length;
  } cases[] = {
      {"rec 0 360", 360, 0},
      {"rec 0 360.9 10", 360.9, 10},
      {"rec 0 3.6e2 0", 360, 0},
      {"rec 0 250/24000(12) 825000", 250, 825000},
      {"rec 0 62.4725/999.56 14400", 62.4725, 14400},
      {"rec 0 250/24000 5 15:08:24 ", 250, 5},
      {"rec 0 500 3000000000", 500, 3000000000LL},
  };
  for (const auto& c : cases) {
    const Header header = parsed(c.line);
    EXPECT_EQ(header.signalcount, 0);
    EXPECT_EQ(header.frequency, c.frequency) << c.line;
    EXPECT_EQ(header.length, c.length) << c.line;
  }
  // Digits and hyphens are part of a record name, and neither frequency nor length is needed after
  // the signal count.
  EXPECT_EQ(parsed("100-no-len 0", "100-no-len").recordname, "100-no-len");
}

// The last part is seconds, the one before it minutes and the one before that hours, so "13:05" is
// 13 minutes 5 seconds and "7" is 7 seconds. Milliseconds are cut, not rounded: 59.9999 gives 59 s
// and 999 ms, so no carry can reach the minutes.
TEST(ParseHeader, BaseTimeIsReadFromTheRight) {
  const struct {
    const char* field;
    int hours, minutes, seconds, milliseconds;
  } cases[] = {
      {"8:26:04.5", 8, 26, 4, 500},       {"1:2:3", 1, 2, 3, 0},     {"13:05", 0, 13, 5, 0},
      {"31:25.894", 0, 31, 25, 894},      {"25.894", 0, 0, 25, 894}, {"7", 0, 0, 7, 0},
      {"23:59:59.9999", 23, 59, 59, 999}, {"0:0:0.05", 0, 0, 0, 50},
  };
  for (const auto& c : cases) {
    const Header header = parsed(std::string("rec 0 125 75000 ") + c.field);
    ASSERT_TRUE(header.basetime) << c.field;
    EXPECT_EQ(header.basetime->hours, c.hours) << c.field;
    EXPECT_EQ(header.basetime->minutes, c.minutes) << c.field;
    EXPECT_EQ(header.basetime->seconds, c.seconds) << c.field;
    EXPECT_EQ(header.basetime->milliseconds, c.milliseconds) << c.field;
  }
}

TEST(ParseHeader, BaseDate) {
  const Header full = parsed("rec 0 125 75000 8:26:04 26/10/1994");
  ASSERT_TRUE(full.basedate);
  EXPECT_EQ(full.basedate->day, 26);
  EXPECT_EQ(full.basedate->month, 10);
  EXPECT_EQ(full.basedate->year, 1994);
  // "0:00" is a time that is present and equal to midnight, not an absent one.
  const Header minutesseconds = parsed("rec 0 1 3659 0:00 1/1/2001");
  EXPECT_TRUE(minutesseconds.basetime->ismidnight());
  EXPECT_EQ(minutesseconds.basedate->year, 2001);
}

// Lines count from 1, comments included, and signals from 0. A value that is present but wrong is
// refused rather than replaced by its default: a frequency of 0 is an error, an absent one is 250.
// Minutes and seconds stop at 59, and a fraction needs digits and may stand on the last part
// alone. The format clash is found by file name, even with another file's signal in between.
TEST(ParseHeader, ErrorsNameTheProblem) {
  const struct {
    // A std::string, since one case holds a NUL byte, at which a C string would end.
    std::string text;
    // The whole message is compared. A quoted field is cut after 40 bytes: 41 nines and an x show
    // as 40 nines and "...".
    std::string error;
  } cases[] = {
      {"", "no record line"},
      {"# only a comment\n\n", "no record line"},
      {"other 1\nf 16\n", "line 1: record name 'other' does not match 'rec'"},
      // Invisible and control bytes are shown, so that a message stays one readable line.
      {"\xef\xbb\xbfrec 1\nf 16\n",
       "line 1: record name '\\xef\\xbb\\xbfrec' does not match 'rec'"},
      {"rec 1 36\x1b[0m\nf 16\n", "line 1: bad sampling frequency '36\\x1b[0m'"},
      {std::string("rec 1 360 1") + '\0' + " 0\nf 16\n", "line 1: bad number of samples '1\\x00'"},
      {"rec\n", "line 1: bad number of signals"},
      {"rec two\n", "line 1: bad number of signals"},
      {"rec -1\n", "line 1: bad number of signals"},
      {"rec 1 -5\nf 16\n", "line 1: bad sampling frequency '-5'"},
      {"rec 1 0\nf 16\n", "line 1: bad sampling frequency '0'"},
      {"rec 1 360Hz\nf 16\n", "line 1: bad sampling frequency '360Hz'"},
      {"rec 1 nan\nf 16\n", "line 1: bad sampling frequency 'nan'"},
      {"rec 1 360 -4\nf 16\n", "line 1: bad number of samples '-4'"},
      {"rec 1 360 99999999999999999999\nf 16\n",
       "line 1: bad number of samples '99999999999999999999'"},
      {"rec 1 360 10 24:00:00\nf 16\n", "line 1: bad base time '24:00:00'"},
      {"rec 1 360 10 0:60:00\nf 16\n", "line 1: bad base time '0:60:00'"},
      {"rec 1 360 10 0:0:60\nf 16\n", "line 1: bad base time '0:0:60'"},
      {"rec 1 360 10 60:00\nf 16\n", "line 1: bad base time '60:00'"},
      {"rec 1 360 10 1:60\nf 16\n", "line 1: bad base time '1:60'"},
      {"rec 1 360 10 60.5\nf 16\n", "line 1: bad base time '60.5'"},
      {"rec 1 360 10 1:2:3:4\nf 16\n", "line 1: bad base time '1:2:3:4'"},
      {"rec 1 360 10 12.\nf 16\n", "line 1: bad base time '12.'"},
      {"rec 1 360 10 :05\nf 16\n", "line 1: bad base time ':05'"},
      {"rec 1 360 10 5:\nf 16\n", "line 1: bad base time '5:'"},
      {"rec 1 360 10 1.5:00\nf 16\n", "line 1: bad base time '1.5:00'"},
      {"rec 1 360 10 12:00:00 32/1/2000\nf 16\n", "line 1: bad base date '32/1/2000'"},
      {"rec 1 360 10 12:00:00 1-1-2000\nf 16\n", "line 1: bad base date '1-1-2000'"},
      {"rec 2 360\nf 16\n", "unexpected end of header"},
      {"rec 1\n# no signal line\n", "unexpected end of header"},
      {"rec 1\nf 999\n", "line 2: bad format '999' for signal 0"},
      {"rec 1\nf\n", "line 2: bad format for signal 0"},
      {"rec 1\nf 16x0\n", "line 2: bad format '16x0' for signal 0"},
      {"rec 1\nf 16y\n", "line 2: bad format '16y' for signal 0"},
      {"rec 1\nf 212+\n", "line 2: bad format '212+' for signal 0"},
      {"rec 3\nf 16\ng 212\nf 212\n",
       "line 4: signal 2 has format 212 but shares f with a signal of format 16"},
      {"rec/0 1 360\n", "line 1: bad number of segments '0'"},
      {"rec/x 1 360\n", "line 1: bad number of segments 'x'"},
      {"rec/2 1 360 10\nseg 10\n", "unexpected end of header"},
      {"rec/1 1 360 10\nseg ten\n", "line 2: bad segment line"},
      // A file that is no header (a link to another file) gives away 40 bytes of a field at most.
      {std::string(5000, 'S') + " 1\nf 16\n",
       "line 1: record name '" + std::string(40, 'S') + "...' does not match 'rec'"},
      {"rec/" + std::string(41, '9') + "x 1\n",
       "line 1: bad number of segments '" + std::string(40, '9') + "...'"},
      {"rec 1 " + std::string(41, '7') + "x\nf 16\n",
       "line 1: bad sampling frequency '" + std::string(40, '7') + "...'"},
      {"rec 1\nf " + std::string(45, 'f') + "\n",
       "line 2: bad format '" + std::string(40, 'f') + "...' for signal 0"},
      {"rec 2\n" + std::string(45, 'f') + " 16\n" + std::string(45, 'f') + " 212\n",
       "line 3: signal 1 has format 212 but shares " + std::string(40, 'f') +
           "... with a signal of format 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.error) << c.text;
}

TEST(ParseHeader, FormatsAndTheirModifiers) {
  // Each format is tried on a line of its own, since signals that share a file must agree on the
  // format.
  for (int format : {0, 8, 16, 24, 32, 61, 80, 160, 212, 310, 311, 508, 516, 524}) {
    const std::string line = "f " + std::to_string(format);
    EXPECT_EQ(parsed("rec 1\n" + line + "\n").signals[0].format, format);
  }
  // After the format, x gives the samples per frame, ':' the skew and '+' the byte offset; after
  // the gain come the baseline in parentheses and the units behind a slash. The stated baseline -7
  // differs from the ADC zero 1, so taking one for the other would show. The signal is copied
  // because the header it comes from is gone after this statement.
  const wfdb::SignalLine signal =
      parsed("rec 1\nf 16x4:3+512 12.5(-7)/mmHg 12 1 2 3 0 X\n").signals[0];
  EXPECT_EQ(signal.samplesperframe, 4);
  EXPECT_EQ(signal.skew, 3);
  EXPECT_EQ(signal.byteoffset, 512);
  EXPECT_EQ(signal.gain, 12.5);
  EXPECT_EQ(signal.baseline, -7);
  EXPECT_EQ(signal.units, "mmHg");
  EXPECT_EQ(signal.adcresolution, 12);
  EXPECT_EQ(signal.adczero, 1);
  EXPECT_EQ(signal.initialvalue, 2);
  EXPECT_EQ(signal.checksum, 3);
}

// Format 999 would be refused on a line that counts; here the record line promises one signal, so
// the next line is not parsed.
TEST(ParseHeader, ExtraSignalLinesAreIgnoredAndZeroSignalsIsAllowed) {
  EXPECT_EQ(parsed("rec 1\nf 16\ng 999 not even checked\n").signals.size(), 1u);
  EXPECT_EQ(parsed("rec 0 100\n").signals.size(), 0u);
}

// The number after the slash is the segment count, and the lines that follow name segments instead
// of signals. A segment may occur twice and "~" is a null one; here 21600 + 1800 + 21600 makes the
// 45000 of the record line.
TEST(ParseHeader, MultiSegmentRecordLine) {
  const Header header = parsed("rec/3 2 360 45000 10:00:00\nseg1 21600\n~ 1800\nseg1 21600\n");
  EXPECT_EQ(header.segmentcount, 3);
  EXPECT_EQ(header.signalcount, 2);
  EXPECT_EQ(header.length, 45000);
  ASSERT_EQ(header.segments.size(), 3u);
  EXPECT_EQ(header.segments[1].name, "~");
  EXPECT_EQ(header.segments[1].length, 1800);
  // The signal count is that of the record line, but the signal lines themselves stand in the
  // segments' headers.
  EXPECT_TRUE(header.signals.empty());
}

}  // namespace
