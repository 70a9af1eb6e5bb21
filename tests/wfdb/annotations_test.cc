// The annotation reader on MIT files written word by word by a small encoder of its own, with
// the expected annotations written out; and every way a file can be damaged or be no annotation
// file at all, each with how reading ends and every complete annotation before that.
#include "wfdb/annotations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// MIT annotation words: the code in the top 6 bits, the number in the low 10, little-endian.
class MitWriter {
 public:
  // word(1, 300) gives the bytes 2C 05: 300 is 0x12C, whose low byte goes first and whose top bits
  // join 1 << 2. The number must stay within 0 to 1023, or its higher bits would spill into the
  // code.
  MitWriter& word(int code, int number) {
    bytes += static_cast<char>(number & 0xff);
    bytes += static_cast<char>(code << 2 | number >> 8);
    return *this;
  }
  MitWriter& annotation(int code, int interval) { return word(code, interval); }
  // The 32-bit interval follows its word high half first, each half little-endian: skip(1000) is
  // 00 EC 00 00 E8 03. The unsigned copy gives negative intervals their two's complement bytes, so
  // -10000 ends in FF FF F0 D8.
  MitWriter& skip(int32_t interval) {
    const auto u = static_cast<uint32_t>(interval);
    word(59, 0);
    bytes += static_cast<char>(u >> 16 & 0xff);
    bytes += static_cast<char>(u >> 24 & 0xff);
    bytes += static_cast<char>(u & 0xff);
    bytes += static_cast<char>(u >> 8 & 0xff);
    return *this;
  }
  MitWriter& num(int value) { return word(60, value); }
  MitWriter& sub(int value) { return word(61, value); }
  MitWriter& chn(int value) { return word(62, value); }
  // The word states the length without the padding byte, which only brings the next word back to
  // an even offset. Ten bits limit the text to 1023 bytes.
  MitWriter& aux(const std::string& text) {
    word(63, static_cast<int>(text.size()));
    bytes += text;
    if (text.size() % 2) bytes += '\0';
    return *this;
  }
  // Only code 0 with number 0 ends the file; annotation(0, 1) is an annotation of type 0.
  MitWriter& end() { return word(0, 0); }
  std::string bytes;
};

// Serves the bytes as a file would, from a position that moves on with each call. The text and the
// position are held by shared pointers, so they outlive this function and copies of the callback
// go on from the same place.
wfdb::AnnotationBytes memory(std::string bytes, size_t piece = 7) {
  auto held = std::make_shared<std::string>(std::move(bytes));
  auto at = std::make_shared<size_t>(0);
  // Small pieces, so that words, SKIPs and texts straddle the reader's refills.
  return [held, at, piece](char* buffer, size_t size, std::string&) -> long long {
    // Once all bytes are served this is 0, which the reader takes as the end of the file.
    const size_t n = std::min({size, piece, held->size() - *at});
    std::memcpy(buffer, held->data() + *at, n);
    *at += n;
    return static_cast<long long>(n);
  };
}

struct Read {
  std::vector<std::string> lines;  // "sample code symbol subtype chan num aux?", aux after '|'
  wfdb::AnnotationEnd end;
  std::string error, warning;
  std::vector<std::string> header;
  std::vector<wfdb::Annotation> annotations;
};

// Drains the reader and copies out all that the tests look at, since the reader is destroyed on
// return. Symbols are looked up after the last batch, when definitions in the file's header have
// been read.
Read readall(std::unique_ptr<wfdb::AnnotationReader> reader) {
  Read read;
  std::vector<wfdb::Annotation> batch;
  // next appends to batch, so it holds all annotations once the loop ends.
  while (reader->next(batch, 3) > 0) {
  }
  for (const wfdb::Annotation& a : batch) {
    std::string line = std::to_string(a.sample) + " " + std::to_string(a.code) + " " +
                       reader->symbol(a.code) + " " + std::to_string(a.subtype) + " " +
                       std::to_string(a.chan) + " " + std::to_string(a.num);
    // The bar shows an AUX that is present but empty, which would otherwise look like none.
    if (a.hasaux) line += " |" + a.aux;
    read.lines.push_back(line);
  }
  read.annotations = batch;
  read.end = reader->end();
  read.error = reader->error();
  read.warning = reader->warning();
  read.header = reader->header();
  return read;
}

// The frequency matters where a header note states a time resolution; elsewhere the expected
// samples are the stored times unscaled.
Read readmit(const std::string& bytes, double frequency = 250) {
  return readall(wfdb::mitannotations(memory(bytes), frequency));
}

using Lines = std::vector<std::string>;

TEST(MitAnnotations, TimesAddInSixtyFourBitsThroughSkipChainsAndNegativeSkips) {
  MitWriter w;
  w.skip(1000).annotation(1, 5);             // 1005
  w.skip(2000).skip(3000).annotation(5, 0);  // 6005
  w.skip(-10000).annotation(8, 1);           // -3994
  // Five of the largest positive skips add up to 10737418235, more than 32 bits hold.
  for (int i = 0; i < 5; ++i) w.skip(0x7fffffff);
  w.annotation(1, 3);  // -3994 + 5 * 2147483647 + 3
  w.annotation(0, 1);  // type 0, one sample on
  w.skip(7).end();     // a SKIP right before the end marker is a clean end
  const Read read = readmit(w.bytes);
  // The last line has two spaces after its code because type 0 has an empty symbol.
  EXPECT_EQ(read.lines, (Lines{"1005 1 N 0 0 0", "6005 5 V 0 0 0", "-3994 8 A 0 0 0",
                               "10737414244 1 N 0 0 0", "10737414245 0  0 0 0"}));
  EXPECT_EQ(read.end, wfdb::AnnotationEnd::clean) << read.error;
  EXPECT_EQ(read.warning,
            "annotation 3 at sample -3994 lies before sample 0: annotations are returned as "
            "stored");
}

TEST(MitAnnotations, AuxTextsOfEveryLengthKeptWhole) {
  std::string odd = "a\0b\xff\x80", full(1023, 'x'), long256(256, 'y'), long255(255, 'z');
  // The explicit length keeps the bytes after the zero; built from the bare literal, the string
  // would stop after "a".
  odd = std::string("a\0b\xff\x80", 5);
  // 1023 is the longest text a word can state, here with a zero byte first and a high byte last.
  // Its odd length needs the padding byte too.
  full[0] = '\0';
  full[1022] = '\xfe';
  MitWriter w;
  w.annotation(1, 1).aux("");
  w.annotation(1, 1).aux(odd);
  w.annotation(1, 1).aux(long255);
  // 256 has a low byte of 0, so a reader that took the length from one byte would see an empty
  // text and lose its place.
  w.annotation(1, 1).aux(long256);
  w.annotation(1, 1).aux(full).annotation(5, 1);
  // Of two AUX words on one annotation the later text is kept.
  w.annotation(1, 1).aux("first").aux("last");
  w.end();
  const Read read = readmit(w.bytes);
  ASSERT_EQ(read.end, wfdb::AnnotationEnd::clean) << read.error;
  ASSERT_EQ(read.annotations.size(), 7u);
  const std::vector<std::string> texts = {"", odd, long255, long256, full};
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(read.annotations[i].hasaux);
    EXPECT_EQ(read.annotations[i].aux, texts[i]) << "annotation " << i;
  }
  EXPECT_FALSE(read.annotations[5].hasaux);  // AUX does not persist
  EXPECT_EQ(read.annotations[5].sample, 6);  // the stream never lost its place
  EXPECT_EQ(read.lines[6], "7 1 N 0 0 0 |last");
}

TEST(MitAnnotations, NumAndChanPersistSubDoesNotAndEightBitsAreKept) {
  MitWriter w;
  // Only the low 8 bits count. NUM and SUB are signed and CHN is not: 255 reads as -1, 200 as -56,
  // and 300 as 300 - 256 = 44.
  w.annotation(1, 10).num(255).sub(200).chn(300);
  // With no words of its own, this beat keeps channel 44 and num -1 from the one before, while its
  // subtype falls back to 0.
  w.annotation(5, 10);
  // The low bytes of 256 and 1023 are 0 and 255, so num is 0 and the subtype -1, while channel 255
  // stays 255.
  w.annotation(1, 10).num(256).sub(1023).chn(255);
  w.annotation(1, 10).chn(1).num(511);      // order of pseudo-words does not matter
  w.annotation(28, 10).num(127).aux("(N");  // pseudo-words after the last attach to it
  w.end();
  const Read read = readmit(w.bytes);
  EXPECT_EQ(read.lines, (Lines{"10 1 N -56 44 -1", "20 5 V 0 44 -1", "30 1 N -1 255 0",
                               "40 1 N 0 1 -1", "50 28 + 0 1 127 |(N"}));
  EXPECT_EQ(read.end, wfdb::AnnotationEnd::clean);
}

TEST(MitAnnotations, HeaderNotesAreHeaderLinesWithTheirDefinitionsAndTimeResolution) {
  MitWriter w;
  // 500 ticks a second against the 250 passed to readmit: two ticks make one sample.
  w.annotation(22, 0).aux("## time resolution: 500");
  // One note with line breaks becomes several header lines, and its definitions rename code 1 from
  // N to Nb and give code 48 a symbol.
  w.annotation(22, 0).aux("## annotation type definitions\n1 Nb normal beat\n48 Z zed");
  // It is not among the expected annotations, but its one tick still counts towards the times that
  // follow.
  w.annotation(0, 1);  // a detector's idiom after its header
  // Tick 1001 is sample 500.5, rounded up to 501. The closing note has code 22 like the header's,
  // but coming after beats it is returned as an ordinary annotation.
  w.annotation(1, 998).annotation(48, 2).annotation(22, 0).aux("a note").end();
  const Read read = readmit(w.bytes, 250);
  EXPECT_EQ(read.header, (Lines{"## time resolution: 500", "## annotation type definitions",
                                "1 Nb normal beat", "48 Z zed"}));
  // 999 at 500 per second is 499.5 samples at 250: halves up.
  EXPECT_EQ(read.lines, (Lines{"500 1 Nb 0 0 0", "501 48 Z 0 0 0", "501 22 \" 0 0 0 |a note"}));
  EXPECT_EQ(read.end, wfdb::AnnotationEnd::clean);
  EXPECT_EQ(read.warning, "");
}

// Every complete annotation comes back before how the file ended.
TEST(MitAnnotations, DamagedAndForeignFilesEndWithTheirByteOffset) {
  // Two words, 4 bytes, at samples 5 and 8. Whatever a case appends starts at byte 4, the offset
  // its error must name.
  const std::string twobeats = MitWriter().annotation(1, 5).annotation(5, 3).bytes;
  // 256 bytes, the length of an EDF file's fixed header, opening with the version field "0" padded
  // to 8 characters.
  std::string edf = "0       " + std::string(248, ' ');
  std::string random;
  uint32_t state = 12345;
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  for (int i = 0; i < 4096; ++i) {
    state = state * 1664525u + 1013904223u;
    random += static_cast<char>(state >> 24);
  }
  // AHA entries: a zero byte, the code, the time (high word first), the serial number, subtype,
  // channel and six bytes of text.
  auto aha = [](char code, uint32_t time, int serial) {
    std::string e(16, '\0');
    e[1] = code;
    // 70000 is 0x11170, stored as 01 00 70 11: each half has its low byte first, as in a SKIP.
    e[2] = static_cast<char>(time >> 16 & 0xff);
    e[3] = static_cast<char>(time >> 24);
    e[4] = static_cast<char>(time & 0xff);
    e[5] = static_cast<char>(time >> 8 & 0xff);
    e[6] = static_cast<char>(serial & 0xff);
    e[7] = static_cast<char>(serial >> 8);
    e[8] = 2;
    e[9] = 1;
    std::memcpy(e.data() + 10, "text12", 6);
    return e;
  };
  // The two bytes at the end are too few for an entry, and the file still has to end clean.
  std::string ahafile = aha('N', 70000, 1) + aha('V', 70100, 2) + aha('N', 70200, 3) + "\x01\x02";
  std::string ahabroken;
  // Serial numbers count up from 0 until entry 35 breaks the run with 99. That entry starts at
  // byte 35 * 16 = 560.
  for (int i = 0; i < 40; ++i) ahabroken += aha('N', 100 + i, i == 35 ? 99 : i);

  using E = wfdb::AnnotationEnd;
  struct Case {
    const char* name;
    std::string bytes;
    E end;
    std::string error;
    Lines lines;
  };
  // In these cases damage after a complete annotation is cutshort, while a file that fails before
  // yielding one is refused. The offset is where the broken item starts, not where the bytes run
  // out. A cut AUX costs its beat as well: the text belongs to the beat at sample 8, which is then
  // incomplete, so only the one at 5 comes back.
  const std::vector<Case> cases = {
      {"no end marker",
       twobeats,
       E::cutshort,
       "byte 4: the file ends without its end marker",
       {"5 1 N 0 0 0", "8 5 V 0 0 0"}},
      {"cut inside a word",
       twobeats + "\x01",
       E::cutshort,
       "byte 4: the file ends inside a word",
       {"5 1 N 0 0 0", "8 5 V 0 0 0"}},
      {"cut inside a SKIP",
       twobeats + MitWriter().skip(9).bytes.substr(0, 4),
       E::cutshort,
       "byte 4: the file ends inside a SKIP",
       {"5 1 N 0 0 0", "8 5 V 0 0 0"}},
      {"cut inside an AUX",
       twobeats + MitWriter().aux("0123456789").bytes.substr(0, 6),
       E::cutshort,
       "byte 4: the file ends inside an AUX of 10 bytes",
       {"5 1 N 0 0 0"}},
      {"a NUM before any annotation",
       MitWriter().num(3).annotation(1, 5).end().bytes,
       E::refused,
       "byte 0: a NUM word before any annotation",
       {}},
      {"an AUX before any annotation",
       MitWriter().aux("NNNN").annotation(1, 5).end().bytes,
       E::refused,
       "byte 0: a AUX word before any annotation",
       {}},
      {"code 50",
       twobeats + MitWriter().word(50, 1).end().bytes,
       E::cutshort,
       "byte 4: code 50 is not an annotation code",
       {"5 1 N 0 0 0", "8 5 V 0 0 0"}},
      {"code 58 first",
       MitWriter().word(58, 1).end().bytes,
       E::refused,
       "byte 0: code 58 is not an annotation code",
       {}},
      {"an EDF file", edf, E::refused, "an EDF or BDF file, not an annotation file", {}},
      {"a text file", "# beats\n100 N\n", E::refused, "a text file, not an annotation file", {}},
      {"an empty file", "", E::refused, "an empty file, not an annotation file", {}},
      {"an AHA file",
       ahafile,
       E::clean,
       "",
       {"70000 1 N 2 1 0 |text12", "70100 5 V 2 1 0 |text12", "70200 1 N 2 1 0 |text12"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = readmit(c.bytes);
    EXPECT_EQ(read.end, c.end);
    EXPECT_EQ(read.error, c.error);
    EXPECT_EQ(read.lines, c.lines);
  }

  // A valid file whose first word reads as the start of an AHA entry.
  MitWriter looksaha;
  // 512 has a low byte of 0, and 19 << 2 | 2 is 78, the letter N. The file thus opens with a zero
  // byte and an AHA code.
  looksaha.annotation(19, 512);
  Lines looksahalines = {"512 19 T 0 0 0"};
  // Enough beats to fill a second 16-byte entry, where the likeness ends: byte 16 holds 0A 04, the
  // word of a beat, not a zero byte and a letter.
  for (int i = 1; i <= 18; ++i) {
    looksaha.annotation(1, 10);
    looksahalines.push_back(std::to_string(512 + 10 * i) + " 1 N 0 0 0");
  }
  const Read mit = readmit(looksaha.end().bytes);
  EXPECT_EQ(mit.end, E::clean);
  EXPECT_EQ(mit.lines, looksahalines);

  // AHA entries that stop bearing out their structure past the first ones.
  const Read broken = readmit(ahabroken);
  // The 35 entries before the break are kept, and the error names the entry that broke the run.
  EXPECT_EQ(broken.end, E::cutshort);
  EXPECT_EQ(broken.error, "byte 560: not an AHA entry");
  EXPECT_EQ(broken.lines.size(), 35u);

  // Random bytes are never a clean file of annotations.
  const Read noise = readmit(random);
  // Where the noise stops making sense is left open; it must only not pass as clean and must give
  // a reason.
  EXPECT_NE(noise.end, E::clean);
  EXPECT_FALSE(noise.error.empty());
}

// EDF+ lists handed out through the same interface, data record by data record.
TEST(EdfAnnotations, ListsOfEveryRecordThenHowTheFileEnded) {
  // Byte 14 ends an onset or a text, 15 introduces a duration and a zero byte ends a list. The s
  // suffix keeps the zero bytes. Literals are split where the next character is a hex digit, which
  // the escape before it would otherwise swallow. The first list of each record has an empty text
  // and yields no annotation.
  const std::vector<std::string> records = {
      "+0\x14\x14\0+1.5\x15"
      "30\x14Sleep stage W\x14\0\0\0"s,
      "+30\x14\x14\0+30.25\x14one\x14two\x14\0-2\x14"
      "before\x14\0"s,
      "+60\x14\x14\0+61\x14"
      "cut"s,
  };
  // Refers to records without copying them, so records must live until each reading is done.
  auto source = [&records](long long index, std::string& bytes, std::string&) {
    bytes = records[static_cast<size_t>(index)];
    return true;
  };
  const Read read = readall(wfdb::edfannotations(source, 3, 3, wfdb::Decimal{0, 0}, 100));
  ASSERT_EQ(read.annotations.size(), 4u);
  // At 100 samples a second 30.25 becomes 3025. A list with two texts gives two annotations that
  // share its onset, and a missing duration is an empty string.
  const std::vector<std::vector<std::string>> expected = {
      {"150", "1.5", "30", "Sleep stage W"},
      {"3025", "30.25", "", "one"},
      {"3025", "30.25", "", "two"},
      {"-200", "-2", "", "before"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    const wfdb::Annotation& a = read.annotations[i];
    EXPECT_EQ(std::to_string(a.sample), expected[i][0]);
    EXPECT_EQ(a.onset, expected[i][1]);
    EXPECT_EQ(a.duration, expected[i][2]);
    EXPECT_EQ(a.aux, expected[i][3]);
    // These annotations have no MIT code, which -1 marks.
    EXPECT_EQ(a.code, -1);
  }
  EXPECT_EQ(read.end, wfdb::AnnotationEnd::cutshort);
  // The record's first list takes 6 bytes, so the unfinished one starts at byte 6.
  EXPECT_EQ(read.error, "data record 2, byte 6 of its annotations: a list without its end");
  EXPECT_EQ(read.warning,
            "annotation 4 at sample -200 lies before sample 0: annotations are returned as "
            "stored");

  // An onset no sample number can hold.
  auto far = [](long long, std::string& bytes, std::string&) {
    bytes =
        "+0\x14\x14\0+1.5\x14near\x14\0+99999999999999999999\x14"
        "far\x14\0"s;
    return true;
  };
  const Read past = readall(wfdb::edfannotations(far, 1, 1, wfdb::Decimal{0, 0}, 100));
  // The annotation before the impossible onset is still returned. The lists before that onset take
  // 5 and 11 bytes, hence byte 16 in the error.
  EXPECT_EQ(past.annotations.size(), 1u);
  EXPECT_EQ(past.end, wfdb::AnnotationEnd::cutshort);
  EXPECT_EQ(past.error, "data record 0, byte 16 of its annotations: an onset past any time");

  // Fewer whole data records than the header states.
  const Read shorter = readall(wfdb::edfannotations(source, 1, 3, wfdb::Decimal{0, 0}, 100));
  EXPECT_EQ(shorter.annotations.size(), 1u);
  EXPECT_EQ(shorter.end, wfdb::AnnotationEnd::cutshort);
  EXPECT_EQ(shorter.error, "the file holds 1 whole data records of the 3 its header states");
}

}  // namespace
