// The signal exporter on EDF and BDF files the tests write byte by byte: the refusals of malformed
// headers, the counts of short and long files, EDF+D gaps, annotation signals and BDF's range.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "edffile.h"
#include "runprogram.h"

namespace {

Outcome leadexport(const ScratchDir& dir, const std::vector<std::string>& args) {
  return runprogram(LEADEXPORT_PROGRAM, args, {dir.path(), {}, {"WFDB"}, nullptr});
}

// Each text gets its newline, the last one too, so the result compares with a program's whole
// output.
std::string lines(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += text + "\n";
  return joined;
}

// Two signals, an ECG of two samples per data record and a blood pressure of one, in two data
// records of a second.
CraftedEdf twosignals() {
  // In each data record the ECG's two samples come before the pressure's one, so signal 0 reads
  // -32768, 1, 32767, -1 and signal 1 reads 100, 3000. The header takes 256 bytes plus 256 for
  // each signal, 768 in all, and the data 12.
  CraftedEdf edf;
  edf.records = "2";
  edf.signals = {CraftedSignal{}, {"ABP", "mmHg", "0", "300", "0", "3000", "1"}};
  edf.data = edfsamples({-32768, 1, 100}) + edfsamples({32767, -1, 3000});
  return edf;
}

// A change either edits the fields before the file is built, or resizes the string to the length
// the finished file is to be cut to. Only that string's size counts, not its content.
struct Refusal {
  const char* name;
  std::function<void(CraftedEdf&, std::string&)> change;  // of the fields, or of the file's bytes
  std::string message;
};

TEST(EdfExport, MalformedHeadersAreRefusedNamingTheField) {
  // Number fields are quoted without their padding, so an empty physical maximum shows as ''.
  // Dates and times are quoted at full width, so an empty date shows as eight blanks.
  const Refusal cases[] = {
      {"header size", [](CraftedEdf& e, std::string&) { e.headerbytes = "700"; },
       "number of bytes in header: '700' is not 768 for 2 signals"},
      {"no signals", [](CraftedEdf& e, std::string&) { e.signalcount = "0"; },
       "number of signals: '0' is not between 1 and 4096"},
      {"too many signals", [](CraftedEdf& e, std::string&) { e.signalcount = "5000"; },
       "number of signals: '5000' is not between 1 and 4096"},
      {"signals no number", [](CraftedEdf& e, std::string&) { e.signalcount = "two"; },
       "number of signals: 'two' is not a number"},
      {"version", [](CraftedEdf& e, std::string&) { e.version = "1"; },
       "version: '1' is neither EDF's nor BDF's"},
      {"shorter than its header", [](CraftedEdf&, std::string& b) { b.resize(600); },
       "header: the file holds 600 bytes, fewer than its 768-byte header"},
      {"fewer signal headers than stated",
       [](CraftedEdf& e, std::string&) {
         // The count and the header size agree, 256 * (3 + 1) = 1024, so the header size check
         // passes and the file's length is what fails. Clearing the data leaves just the 768 bytes
         // of the two signal headers and the main one.
         e.signalcount = "3";
         e.headerbytes = "1024";
         e.data.clear();
       },
       "header: the file holds 768 bytes, fewer than its 1024-byte header"},
      {"records no number", [](CraftedEdf& e, std::string&) { e.records = "many"; },
       "number of data records: 'many' is not a number"},
      {"records negative", [](CraftedEdf& e, std::string&) { e.records = "-2"; },
       "number of data records: '-2' is negative"},
      {"duration no number", [](CraftedEdf& e, std::string&) { e.duration = "soon"; },
       "duration of a data record: 'soon' is not a number of at most 9 decimal places"},
      {"duration zero", [](CraftedEdf& e, std::string&) { e.duration = "0"; },
       "duration of a data record: '0' is not positive"},
      {"duration negative", [](CraftedEdf& e, std::string&) { e.duration = "-1"; },
       "duration of a data record: '-1' is not positive"},
      {"samples no number", [](CraftedEdf& e, std::string&) { e.signals[1].perrecord = "x"; },
       "samples per data record of signal 1: 'x' is not a whole number"},
      {"samples fraction", [](CraftedEdf& e, std::string&) { e.signals[1].perrecord = "1.5"; },
       "samples per data record of signal 1: '1.5' is not a whole number"},
      {"samples negative", [](CraftedEdf& e, std::string&) { e.signals[1].perrecord = "-1"; },
       "samples per data record of signal 1: '-1' is negative"},
      {"samples zero", [](CraftedEdf& e, std::string&) { e.signals[0].perrecord = "0"; },
       "samples per data record of signal 0: '0' is zero"},
      {"samples beyond the file",
       [](CraftedEdf& e, std::string&) { e.signals[1].perrecord = "99999999"; },
       "samples per data record of signal 1: '99999999' is too large for the file"},
      {"physical minimum", [](CraftedEdf& e, std::string&) { e.signals[0].physicalminimum = "a"; },
       "physical minimum of signal 0: 'a' is not a number"},
      {"physical maximum", [](CraftedEdf& e, std::string&) { e.signals[1].physicalmaximum = ""; },
       "physical maximum of signal 1: '' is not a number"},
      {"digital minimum", [](CraftedEdf& e, std::string&) { e.signals[0].digitalminimum = "0x10"; },
       "digital minimum of signal 0: '0x10' is not a number"},
      {"digital maximum", [](CraftedEdf& e, std::string&) { e.signals[1].digitalmaximum = "inf"; },
       "digital maximum of signal 1: 'inf' is not a number"},
      {"blank date", [](CraftedEdf& e, std::string&) { e.date = ""; },
       "start date: '        ' is not dd.mm.yy"},
      {"impossible date", [](CraftedEdf& e, std::string&) { e.date = "29.02.03"; },
       "start date: '29.02.03' is no date in 2003"},
      {"month 13", [](CraftedEdf& e, std::string&) { e.date = "01.13.03"; },
       "start date: '01.13.03' is no date in 2003"},
      {"blank time", [](CraftedEdf& e, std::string&) { e.time = "  .  .  "; },
       "start time: '  .  .  ' is not hh.mm.ss"},
      {"impossible time", [](CraftedEdf& e, std::string&) { e.time = "24.00.00"; },
       "start time: '24.00.00' is no time of day"},
      {"discontinuous without annotations",
       [](CraftedEdf& e, std::string&) { e.reserved = "EDF+D"; },
       "reserved: a discontinuous file without an annotation signal to place its data records"},
  };
  for (const Refusal& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    ScratchDir dir;
    // A fresh copy for each case, so that one case's change does not reach the next.
    CraftedEdf edf = twosignals();
    std::string bytes;
    refusal.change(edf, bytes);
    // Built after the change, or edited fields would not reach the file.
    const std::string file = edf.bytes();
    // An empty string means the case asked for no cut, so a case cannot use this to ask for an
    // empty file.
    if (bytes.empty()) {
      bytes = file;
    } else {
      bytes = file.substr(0, bytes.size());
    }
    dir.write("x.edf", bytes);
    // Both signals are tried because a fault in one signal's fields refuses the whole file: a bad
    // sample count of signal 1 also stops the export of signal 0.
    for (const char* signal : {"0", "1"}) {
      const Outcome run = leadexport(dir, {"x.edf", signal});
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "leadexport: record x.edf: " + refusal.message + "\n");
    }
  }
}

// EDF+D: two data records with their time-keeping lists, one of them at each onset.
CraftedEdf discontinuous(const std::vector<std::string>& onsets) {
  // The stated number of data records follows from the onsets, so a caller varies only the times.
  // Onsets are passed as text, which lets a test store one that is no number, such as x.
  CraftedEdf edf;
  edf.reserved = "EDF+D";
  edf.records = std::to_string(onsets.size());
  edf.signals = {CraftedSignal{}, annotationsignal(16)};
  for (size_t i = 0; i < onsets.size(); ++i) {
    // Data record i holds 10i and 10i + 1, so the exported values tell which record they came
    // from: 20 and 21 are from the third.
    const int first = static_cast<int>(10 * i);
    edf.data += edfsamples({first, first + 1}) + timekeeping(onsets[i], 16);
  }
  return edf;
}

// Onsets of data records of a second, two seconds apart.
std::vector<std::string> spreadout(int records) {
  // With records one second long, onsets 0, 2, 4 leave a second's gap after each, so every data
  // record is a run of its own.
  std::vector<std::string> onsets;
  for (int i = 0; i < records; ++i) onsets.push_back(std::to_string(2 * i));
  return onsets;
}

// A data record may start exactly where the one before it ends, but no earlier. After a record at
// 0 lasting a second, 1 is accepted and 0.999 is an overlap; 0.5 after 1 is reported as going
// back. With 65537 separate runs, the record numbered 65536 from 0 is the first beyond the limit.
TEST(EdfExport, DiscontinuousTimeKeepingThatGoesBackOrOverlapsIsRefused) {
  const struct {
    std::vector<std::string> onsets;
    std::string message;
  } cases[] = {
      {{"0", "1", "0.5"},
       "data record 2: time-keeping onset 0.5 goes back before the previous "
       "data record's"},
      {{"0", "0.999"}, "data record 1: time-keeping onset 0.999 overlaps the previous data record"},
      {{"0", "x"}, "data record 1: time-keeping annotation '+x' holds no onset"},
      // A gap after every data record, beyond the runs a reader keeps.
      {spreadout(65537), "data record 65536: more than 65536 runs of data records without gaps"},
  };
  for (const auto& refusal : cases) {
    ScratchDir dir;
    dir.write("d.edf", discontinuous(refusal.onsets).bytes());
    const Outcome run = leadexport(dir, {"d.edf", "0"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "leadexport: record d.edf: " + refusal.message + "\n");
  }
}

TEST(EdfExport, DiscontinuousGapsAreMissingSamplesAtTheirTrueTimes) {
  ScratchDir dir;
  // Records at 0, 1, 3 and 4.25 seconds, two samples a second: the last starts at sample 8.5,
  // rounded up to 9.
  dir.write("d.edf", discontinuous({"0", "1", "3", "4.25"}).bytes());
  // The records fill samples 0-1, 2-3, 6-7 and 9-10, which leaves nan at 4, 5 and 8. Without the
  // gaps the later values would come out too early.
  const Outcome digital = leadexport(dir, {"--digital", "d.edf", "0"});
  EXPECT_EQ(digital.status, 0) << digital.err;
  EXPECT_EQ(digital.out,
            lines({"0", "1", "10", "11", "nan", "nan", "20", "21", "nan", "30", "31"}));
  // Samples counts the gaps too: 11, of which 8 are valid. The first two records touch and merge
  // into one run of 4. Gain is digital steps per unit, 65535 / 6.5535 = 10000.
  const Outcome described = leadexport(dir, {"--describe", "d.edf", "0"});
  EXPECT_EQ(described.status, 0) << described.err;
  EXPECT_EQ(described.out,
            lines({"description ECG", "units mV", "frequency 2", "samples 11", "gain 10000",
                   "baseline 0", "format 16", "valid 0 4", "valid 6 2", "valid 9 2"}));
  // Contiguous records of an EDF+D file are one run.
  dir.write("c.edf", discontinuous({"0", "1", "2"}).bytes());
  EXPECT_EQ(leadexport(dir, {"--describe", "c.edf", "0"}).out,
            lines({"description ECG", "units mV", "frequency 2", "samples 6", "gain 10000",
                   "baseline 0", "format 16", "valid 0 6"}));
}

TEST(EdfExport, StatedCountsHold) {
  ScratchDir dir;
  // One data record of the two signals: 1 and 2 belong to the ECG that is exported, 3 to the
  // pressure. It takes 6 bytes, so the single byte added in the cases below makes no whole record.
  const std::string record = edfsamples({1, 2, 3});
  // A shortfall shows only after the samples that exist are written, hence status 4 with output. A
  // surplus is no error, and neither is a stated 0, which gives no samples even though the file
  // holds some.
  const struct {
    std::string records;
    std::string data;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      // Fewer whole records than stated: the samples there are, then the failure.
      {"3", record + record + "\x01", 4, "1\n2\n1\n2\n",
       "leadexport: record x.edf: data records: the file holds 2 of the 3 stated\n"},
      // Bytes beyond the stated records are no samples.
      {"1", record + record + "\x01", 0, "1\n2\n", ""},
      // -1: every whole record the file holds.
      {"-1", record + record + "\x01", 0, "1\n2\n1\n2\n", ""},
      {"0", record, 0, "", ""},
  };
  for (const auto& counted : cases) {
    SCOPED_TRACE(counted.records);
    CraftedEdf edf = twosignals();
    edf.records = counted.records;
    // Replaces the data twosignals() made; its two signal headers are what is needed here.
    edf.data = counted.data;
    dir.write("x.edf", edf.bytes());
    const Outcome run = leadexport(dir, {"--digital", "x.edf", "0"});
    EXPECT_EQ(run.status, counted.status);
    EXPECT_EQ(run.out, counted.out);
    EXPECT_EQ(run.err, counted.err);
  }
}

TEST(EdfExport, EveryStoredValueIsASampleAndPhysicalValuesFollowEdfsFormula) {
  ScratchDir dir;
  dir.write("x.edf", twosignals().bytes());
  // -32768 is an ordinary EDF value; 0.1 mmHg a step: 300 * 100 / 3000 = 10 exactly in double,
  // and -3.2768 + (1 + 32768) * 6.5535 / 65535 = 1.0000000000000004e-4.
  EXPECT_EQ(leadexport(dir, {"--digital", "x.edf", "0"}).out,
            lines({"-32768", "1", "32767", "-1"}));
  // The output is shorter than the double, whose trailing 4e-20 does not show: 1 comes out as
  // 1e-04. The ends of the digital range give the ends of the physical one, -3.2768 and 3.2767.
  EXPECT_EQ(leadexport(dir, {"x.edf", "0"}).out, lines({"-3.2768", "1e-04", "3.2767", "-1e-04"}));
  EXPECT_EQ(leadexport(dir, {"x.edf", "1"}).out, lines({"10", "300"}));
  // Gain is 3000 steps over 300 mmHg, 10, and the frequency is this signal's own: one sample per
  // data record of a second, while the ECG beside it has 2.
  EXPECT_EQ(leadexport(dir, {"--describe", "x.edf", "1"}).out,
            lines({"description ABP", "units mmHg", "frequency 1", "samples 2", "gain 10",
                   "baseline 0", "format 16", "valid 0 2"}));
}

// A signal's rate is its samples per data record over the duration in one division: 3 samples
// in 0.009 s are 333.3333333333333 a second, not 3 / 0.009's 333.33333333333337.
TEST(EdfExport, RatesFromFractionalDurationsAreTheNearestDouble) {
  ScratchDir dir;
  CraftedEdf edf;
  // 0.009 has no exact double, so dividing by it rounds twice. Taken in whole milliseconds, 3000 /
  // 9 rounds once.
  edf.duration = "0.009";
  edf.signals = {{"ECG", "mV", "-1", "1", "-32768", "32767", "3"}};
  edf.data = edfsamples({1, 2, 3});
  dir.write("r.edf", edf.bytes());
  const Outcome described = leadexport(dir, {"--describe", "r.edf", "0"});
  EXPECT_EQ(described.status, 0) << described.err;
  // The newlines around the expected text make it match whole lines, so a frequency with more
  // digits cannot pass.
  EXPECT_NE(described.out.find("\nfrequency 333.3333333333333\nsamples 3\n"), std::string::npos)
      << described.out;
}

// Numbers in any form strtod reads as decimal: a sign, an exponent, a point in a count.
TEST(EdfExport, NumbersInTheFormsStrtodReads) {
  ScratchDir dir;
  CraftedEdf edf;
  // Each field is the plain value in another form: 2 data records of 0.5 s with one sample each,
  // hence 2 Hz, and a physical range of 0 to 300 over a digital one of 0 to 3000, hence gain 10.
  edf.records = "+2.0";
  edf.duration = "5E-1";
  edf.signals = {{"ABP", "mmHg", "-0.0", "3E2", "+0", "3000.", "1e0"}};
  edf.data = edfsamples({100, 3000});
  dir.write("n.edf", edf.bytes());
  EXPECT_EQ(leadexport(dir, {"n.edf", "0"}).out, lines({"10", "300"}));
  EXPECT_EQ(leadexport(dir, {"--describe", "n.edf", "0"}).out,
            lines({"description ABP", "units mmHg", "frequency 2", "samples 2", "gain 10",
                   "baseline 0", "format 16", "valid 0 2"}));
}

TEST(EdfExport, BdfKeepsItsFullRange) {
  ScratchDir dir;
  CraftedEdf bdf;
  // The literal is split because the B of BIOSEMI is a hex digit and would be read as part of
  // \xff.
  bdf.version =
      "\xff"
      "BIOSEMI";
  bdf.reserved = "24BIT";
  bdf.records = "2";
  // The whole signed 24-bit range, -2^23 to 2^23 - 1, with physical limits equal to the digital
  // ones, so that both exports must give the stored integers.
  bdf.signals = {{"EEG", "uV", "-8388608", "8388607", "-8388608", "8388607", "2"}};
  // The 3 asks for three bytes a sample, BDF's width, in place of EDF's two.
  bdf.data = edfsamples({-8388608, 8388607, -1, 0}, 3);
  dir.write("x.bdf", bdf.bytes());
  EXPECT_EQ(leadexport(dir, {"--digital", "x.bdf", "0"}).out,
            lines({"-8388608", "8388607", "-1", "0"}));
  // Equal to the digital output to the last digit, so nothing is lost on the way: a float's 24-bit
  // significand holds each of these integers exactly.
  EXPECT_EQ(leadexport(dir, {"x.bdf", "0"}).out, lines({"-8388608", "8388607", "-1", "0"}));
  const Outcome described = leadexport(dir, {"--describe", "x.bdf", "0"});
  // All four samples are valid, so the lowest value, -8388608, is not taken for a missing one.
  EXPECT_NE(described.out.find("format 24\nvalid 0 4\n"), std::string::npos) << described.out;
}

TEST(EdfExport, AnnotationSignalsFirstAndLastKeepTheirNumbersAndAreNoSamples) {
  ScratchDir dir;
  CraftedEdf edf;
  edf.reserved = "EDF+C";
  edf.records = "2";
  // Annotation signals are counted in the numbering, so the ECG between them is signal 1 and not
  // 0. The reader has to step over 8 bytes before its samples and 4 after them in each data
  // record.
  edf.signals = {annotationsignal(8), CraftedSignal{}, annotationsignal(4)};
  // Only NULs, so the last annotation signal holds no list at all; time is kept by the first one.
  const std::string tail(4, '\0');
  edf.data = timekeeping("0", 8) + edfsamples({5, 6}) + tail + timekeeping("1", 8) +
             edfsamples({7, 8}) + tail;
  dir.write("a.edf", edf.bytes());
  EXPECT_EQ(leadexport(dir, {"--digital", "a.edf", "1"}).out, lines({"5", "6", "7", "8"}));
  // Neither the values nor the description of an annotation signal is given, whether it stands
  // before or after the samples.
  for (const char* signal : {"0", "2"}) {
    for (const char* option : {"--digital", "--describe"}) {
      const Outcome run = leadexport(dir, {option, "a.edf", signal});
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "leadexport: record a.edf: signal " + std::string(signal) +
                             ": 'EDF Annotations' holds annotations, not samples\n");
    }
  }
}

// Equal limits leave the conversion to physical values without a slope. The refusal is confined to
// what needs it: the same signal's digital values and description, and the other signal's physical
// values, still come out.
TEST(EdfExport, ADegenerateRangeTakesOnlyThatSignalsPhysicalValues) {
  ScratchDir dir;
  const struct {
    // A pointer to the member to change, so that one loop serves both limits.
    std::string CraftedSignal::*field;
    std::string value;
    std::string why;
  } cases[] = {
      {&CraftedSignal::physicalmaximum, "-3.2768", "physical minimum equals its physical maximum"},
      {&CraftedSignal::digitalmaximum, "-32768", "digital minimum equals its digital maximum"},
  };
  for (const auto& degenerate : cases) {
    CraftedEdf edf = twosignals();
    // The dot binds tighter than .*, so this reads degenerate.field first and then applies it to
    // the signal.
    edf.signals[0].*degenerate.field = degenerate.value;
    dir.write("x.edf", edf.bytes());
    const Outcome physical = leadexport(dir, {"x.edf", "0"});
    EXPECT_EQ(physical.status, 2);
    EXPECT_EQ(physical.out, "");
    EXPECT_EQ(physical.err, "leadexport: record x.edf: signal 0: its " + degenerate.why +
                                ", so it has no physical values\n");
    EXPECT_EQ(leadexport(dir, {"--digital", "x.edf", "0"}).out,
              lines({"-32768", "1", "32767", "-1"}));
    EXPECT_EQ(leadexport(dir, {"--describe", "x.edf", "0"}).status, 0);
    EXPECT_EQ(leadexport(dir, {"x.edf", "1"}).out, lines({"10", "300"}));
  }
}

// trendstrip reads the same floats from an EDF signal's export as from a WFDB record's: the
// physical range equal to the digital one makes both formulas give the stored integers.
TEST(EdfExport, PipedIntoTrendstripGivesTheWfdbRecordsPowers) {
  ScratchDir dir;
  std::vector<int> values;
  // A fixed start makes the signal the same on every run, and unsigned arithmetic wraps by
  // definition, so it does not depend on the platform.
  uint32_t state = 5;
  for (int i = 0; i < 250 * 40; ++i) {
    state = state * 1664525u + 1013904223u;
    // The shift leaves 15 bits, 0 to 32767, so the noise spans -16384 to 16383. The first 5 of
    // every 250 samples are raised by 9000, one pulse a second, to 25383 at most. All fit 16 bits
    // and none is -32768, which WFDB's format 16 takes for a missing sample while EDF does not.
    values.push_back(static_cast<int>(state >> 17) - 16384 + (i % 250 < 5 ? 9000 : 0));
  }
  CraftedEdf edf;
  edf.records = "40";
  // 40 data records of 250 samples are the 10000 samples that the WFDB header below states and
  // trendstrip is given.
  edf.signals = {{"ECG", "mV", "-32768", "32767", "-32768", "32767", "250"}};
  edf.data = edfsamples(values);
  dir.write("edf/e.edf", edf.bytes());
  // A gain of 1 with zero offset makes the physical values equal to the stored ones, as the equal
  // ranges do in the EDF file.
  dir.write("wfdb/w.hea", "w 1 250 10000\nw.dat 16 1 16 0 0 0 0 ECG\n");
  // The same bytes serve both files: format 16 is little-endian 16-bit, as EDF samples are.
  dir.write("wfdb/w.dat", edfsamples(values));
  std::string powers[2];
  // Each run has a directory of its own because the result file has the same name in both; sharing
  // one would let the second run overwrite the first.
  const char* records[2][2] = {{"edf", "e.edf"}, {"wfdb", "w"}};
  for (int i = 0; i < 2; ++i) {
    const Outcome run =
        runprogram("/bin/sh",
                   {"-c", std::string("'") + LEADEXPORT_PROGRAM + "' " + records[i][1] + " 0 | '" +
                              TRENDSTRIP_PROGRAM + "' - 250 2 10000"},
                   {dir.path() / records[i][0], {}, {"WFDB"}, nullptr});
    // A shell pipe gives the status of its last command, here trendstrip. ASSERT stops the test
    // before a result file that may not exist is read.
    ASSERT_EQ(run.status, 0) << run.err;
    powers[i] = readfile(dir.path() / records[i][0] / "powersignalnobase.txt");
  }
  // Keeps two empty or nearly empty results from passing as equal.
  EXPECT_GT(powers[0].size(), 100u);
  EXPECT_EQ(powers[0], powers[1]);
}

}  // namespace
