// leadexport --annotations: the tab-separated lines of an MIT annotator and of an EDF+ record's
// own annotations, the selection by sample, and the exit statuses: nothing written for a file
// refused, every complete annotation written before a file cut short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edffile.h"
#include "runprogram.h"

namespace {

using namespace std::string_literals;

Outcome leadexport(const ScratchDir& dir, const std::vector<std::string>& args) {
  return runprogram(LEADEXPORT_PROGRAM, args, {dir.path(), {}, {"WFDB"}, nullptr});
}

// MIT annotation words, little-endian: the code in the top 6 bits, the number in the low 10.
std::string word(int code, int number) {
  // The low byte goes first. word(1, 1000) is e8 07: 1000 is 0x3e8, so its top two bits, 3, join
  // the code shifted to 4. A number above 1023 would spill into the code.
  return {static_cast<char>(number & 0xff), static_cast<char>(code << 2 | number >> 8)};
}
// The count leaves out the padding: a text of 5 bytes takes 6 but is counted as 5, which keeps the
// next word on an even offset. The s suffix matters, as a plain "\0" would become an empty string.
std::string aux(const std::string& text) {
  return word(63, static_cast<int>(text.size())) + text + (text.size() % 2 ? "\0"s : "");
}

// 250 samples a second. The tests here write no rec.dat, so the MIT annotations have to come out
// with the header alone.
const std::string kheader = "rec 1 250 1000\nrec.dat 16 200 16 0 0 0 0 ECG\n";
const std::string kcolumns = "sample\tseconds\tduration\tcode\tsymbol\tsubtype\tchan\tnum\taux\n";

TEST(LeadexportAnnotations, MitLinesWithHeaderRenamedCodesAndEscapedTexts) {
  ScratchDir dir;
  dir.write("rec.hea", kheader);
  // The note at time 0 comes out as the # lines; it sets 1000 ticks a second and gives code 15 the
  // symbol W. NUM 300 is kept in one byte, 300 - 256 = 44, and SUB 255 as a signed one, -1. Num
  // and chan carry over to the next annotation while subtype falls back to 0. Code 49 has no name
  // and shows as [49].
  dir.write("rec.atr", word(22, 0) + aux("## time resolution: 1000\n15 W wide beat") +
                           word(1, 1000) + word(60, 300) + word(15, 2) + word(61, 255) +
                           word(62, 7) + word(50 - 1, 1) + aux("a\tb\nc") + word(0, 0));
  // The last annotation is at tick 1003, sample 250.75, so it shares 251 with the one before it.
  // Seconds follow the rounded sample, 251 / 250 = 1.004, not the tick.
  const Outcome out = leadexport(dir, {"--annotations", "atr", "rec"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  // 1000 at 1000 per second is 250 at the record's 250; 1002 gives 250.5, halves up.
  EXPECT_EQ(out.out, "# ## time resolution: 1000\n# 15 W wide beat\n" + kcolumns +
                         "250\t1\t\t1\tN\t0\t0\t44\t\n"
                         "251\t1.004\t\t15\tW\t-1\t7\t44\t\n"
                         "251\t1.004\t\t49\t[49]\t0\t7\t44\ta\\tb\\nc\n");

  // Selection by sample: from 251 on.
  const Outcome later = leadexport(dir, {"--annotations", "atr", "--from", "251", "rec"});
  EXPECT_EQ(later.status, 0) << later.err;
  // The notes and the column line stay whatever the selection. Num is still 44 although the NUM
  // word belongs to the annotation left out, so what lies before the selection has to be decoded
  // too.
  EXPECT_EQ(later.out, "# ## time resolution: 1000\n# 15 W wide beat\n" + kcolumns +
                           "251\t1.004\t\t15\tW\t-1\t7\t44\t\n"
                           "251\t1.004\t\t49\t[49]\t0\t7\t44\ta\\tb\\nc\n");
  // The count is of samples, not annotations: 251 samples from 0 end at sample 250, which leaves
  // out the annotations at 251.
  const Outcome first = leadexport(dir, {"--annotations", "atr", "--count", "251", "rec"});
  EXPECT_EQ(first.out, "# ## time resolution: 1000\n# 15 W wide beat\n" + kcolumns +
                           "250\t1\t\t1\tN\t0\t0\t44\t\n");
}

TEST(LeadexportAnnotations, StatusesOfMissingRefusedAndCutShortAnnotators) {
  ScratchDir dir;
  dir.write("rec.hea", kheader);
  // The annotation at sample 5 is complete; the one at 8 has its AUX word at byte 4, with one of
  // the 4 text bytes left. It is therefore not written, and the error names byte 4.
  dir.write("rec.cut", word(1, 5) + word(5, 3) + aux("0123").substr(0, 3));
  dir.write("rec.num", word(60, 1) + word(1, 5) + word(0, 0));
  // The four bytes after the SKIP word hold its 32-bit interval, high half first and each half
  // little-endian: ffff and ff00 make 0xffffff00, which is -256.
  dir.write("rec.back", word(1, 500) + word(59, 0) + "\xff\xff\x00\xff"s + word(5, 0) + word(0, 0));
  CraftedEdf edf;
  edf.signals = {CraftedSignal{}};
  edf.data = edfsamples({1, 2});
  // An intact EDF file under an annotator's name, so the refusal rests on what the file is and not
  // on damage.
  dir.write("rec.edfasatr", edf.bytes());

  struct Case {
    const char* annotator;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"qrs", 2, "", "leadexport: record rec: annotator qrs: no file rec.qrs\n"},
      {"num", 2, "",
       "leadexport: record rec: annotator num: byte 0: a NUM word before any annotation\n"},
      {"edfasatr", 2, "",
       "leadexport: record rec: annotator edfasatr: an EDF or BDF file, not an annotation "
       "file\n"},
      {"cut", 4, kcolumns + "5\t0.02\t\t1\tN\t0\t0\t0\t\n",
       "leadexport: record rec: annotator cut: byte 4: the file ends inside an AUX of 4 bytes\n"},
      // SKIP -256: 500 then 244, with one warning and a clean end.
      {"back", 0, kcolumns + "500\t2\t\t1\tN\t0\t0\t0\t\n244\t0.976\t\t5\tV\t0\t0\t0\t\n",
       "leadexport: record rec: annotator back: annotation 2 at sample 244 lies before the one "
       "ahead of it: annotations are returned as stored\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.annotator);
    const Outcome out = leadexport(dir, {"--annotations", c.annotator, "rec"});
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(out.err, c.err);
  }
}

TEST(LeadexportAnnotations, EdfRecordsOwnListsOneLinePerText) {
  ScratchDir dir;
  CraftedEdf edf;
  edf.reserved = "EDF+C";
  edf.recording = "Startdate 02-JAN-2003 X X X";
  edf.records = "2";
  edf.signals = {CraftedSignal{}, annotationsignal(40)};
  // The first list only keeps time and its empty text gives no line. The literals are split after
  // \x15 and \x14 because a following 1 or a would be read as another hex digit of the escape.
  std::string first =
      "+0\x14\x14\0+0.3\x15"
      "1.5\x14"
      "arousal\x14"
      "snore\x14\0"s;
  std::string second = "+1\x14\x14\0+1.126\x14W\x14\0"s;
  // NULs fill each record's lists up to the 40 bytes the annotation signal has per data record.
  first.resize(40, '\0');
  second.resize(40, '\0');
  // Two samples per one-second record: 2 Hz.
  edf.data = edfsamples({1, 2}) + first + edfsamples({3, 4}) + second;
  dir.write("rec.edf", edf.bytes());
  const Outcome out = leadexport(dir, {"--annotations", "edf", "rec.edf"});
  EXPECT_EQ(out.status, 0) << out.err;
  // Onset 0.3 at 2 Hz is 0.6, sample 1, and 1.126 is 2.252, sample 2. Seconds keep the stored
  // onset here, unlike the MIT lines, and the columns EDF has no value for stay empty.
  EXPECT_EQ(out.out, kcolumns +
                         "1\t0.3\t1.5\t\t\t\t\t\tarousal\n"
                         "1\t0.3\t1.5\t\t\t\t\t\tsnore\n"
                         "2\t1.126\t\t\t\t\t\t\tW\n");

  // A list cut in the second data record: the first one's annotations, then status 4.
  std::string cut = "+1\x14\x14\0+1.5\x14Wa"s;
  // The text Wa runs into the padding without its closing \x14. The time-keeping list before it
  // takes 5 bytes, hence byte 5 in the message, and data records count from 0.
  cut.resize(40, '\0');
  edf.data = edfsamples({1, 2}) + first + edfsamples({3, 4}) + cut;
  dir.write("cut.edf", edf.bytes());
  const Outcome damaged = leadexport(dir, {"--annotations", "edf", "cut.edf"});
  EXPECT_EQ(damaged.status, 4);
  EXPECT_EQ(damaged.out, kcolumns +
                             "1\t0.3\t1.5\t\t\t\t\t\tarousal\n"
                             "1\t0.3\t1.5\t\t\t\t\t\tsnore\n");
  EXPECT_EQ(damaged.err,
            "leadexport: record cut.edf: annotator edf: data record 1, byte 5 of its annotations: "
            "a list without its end\n");
}

}  // namespace
