// The signal exporter as a user runs it, on records whose signal files the tests write themselves
// with small encoders of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runprogram.h"

namespace fs = std::filesystem;

namespace {

constexpr int kinvalid16 = -32768;
constexpr int kinvalid212 = -2048;

Outcome leadexport(const ScratchDir& dir, const std::vector<std::string>& args,
                   std::function<void()> inchild = nullptr) {
  return runprogram(LEADEXPORT_PROGRAM, args, {dir.path(), {}, {"WFDB"}, std::move(inchild)});
}

std::string format16(const std::vector<int>& values) {
  std::string bytes;
  for (const int v : values) {
    bytes += static_cast<char>(v & 0xff);
    bytes += static_cast<char>((v >> 8) & 0xff);
  }
  return bytes;
}

std::string format32(const std::vector<int>& values) {
  std::string bytes;
  for (const int v : values) {
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((v >> shift) & 0xff);
  }
  return bytes;
}

// Pairs of 12-bit values in three bytes; an odd last value is padded with a zero.
std::string format212(std::vector<int> values) {
  if (values.size() % 2) values.push_back(0);
  std::string bytes;
  for (size_t i = 0; i < values.size(); i += 2) {
    const int a = values[i] & 0xfff, b = values[i + 1] & 0xfff;
    bytes += static_cast<char>(a & 0xff);
    bytes += static_cast<char>((a >> 8) | ((b >> 8) << 4));
    bytes += static_cast<char>(b & 0xff);
  }
  return bytes;
}

// The header's checksum of the stored values: their sum, wrapped into 16 bits.
int checksum(const std::vector<int>& values) {
  int sum = 0;
  for (const int v : values) {
    sum = static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<uint32_t>(sum) + static_cast<uint32_t>(v)));
  }
  return sum;
}

std::string lines(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += text + "\n";
  return joined;
}

// Runs leadexport, in a directory of its own, on a copy of dir's rec.hea whose signal file rec.dat
// is a pipe fed the bytes of data: the length is then known only by reading.
Outcome leadexportfrompipe(const ScratchDir& dir, const std::string& data,
                           const std::vector<std::string>& args) {
  const ScratchDir piped;
  piped.write("rec.hea", readfile(dir.path() / "rec.hea"));
  piped.write("pipedata", data);
  if (mkfifo((piped.path() / "rec.dat").c_str(), 0600) != 0) return {};
  std::string command = std::string("cat pipedata > rec.dat & exec '") + LEADEXPORT_PROGRAM + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  return runprogram("/bin/sh", {"-c", command}, {piped.path(), {}, {"WFDB"}, nullptr});
}

std::vector<std::string> splitlines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// A record "rec" of one format-16 signal holding values, with gain 200(10)/mV and their checksum
// unless another is given.
void writerecord16(const ScratchDir& dir, const std::vector<int>& values, const char* length,
                   std::optional<int> stated = std::nullopt) {
  dir.write("rec.hea", std::string("rec 1 250 ") + length + "\nrec.dat 16 200(10)/mV 16 0 10 " +
                           std::to_string(stated.value_or(checksum(values))) + " 0 ECG lead II\n");
  dir.write("rec.dat", format16(values));
}

TEST(Leadexport, PhysicalAndDigitalValuesOfInterleavedSignals) {
  ScratchDir dir;
  // Signal 0 on 200(10)/mV, signal 1 on 20/mmHg, frames stored one after another.
  const std::vector<int> s0 = {10, 210, kinvalid16, 11, 9, -32767};
  const std::vector<int> s1 = {100, -100, 0, 1, 2, 3};
  std::vector<int> stored;
  for (size_t i = 0; i < s0.size(); ++i) stored.insert(stored.end(), {s0[i], s1[i]});
  dir.write("rec.hea", "rec 2 250 6\nrec.dat 16 200(10)/mV 16 0 10 " +
                           std::to_string(checksum(s0)) + " 0 ECG\nrec.dat 16 20/mmHg 16 0 0 " +
                           std::to_string(checksum(s1)) + " 0 ABP\n");
  dir.write("rec.dat", format16(stored));

  const Outcome physical = leadexport(dir, {"rec", "0"});
  EXPECT_EQ(physical.status, 0) << physical.err;
  EXPECT_EQ(physical.err, "");
  EXPECT_EQ(physical.out, "0\n1\nnan\n0.005\n-0.005\n-163.885\n");
  const Outcome digital = leadexport(dir, {"--digital", "rec", "0"});
  EXPECT_EQ(digital.status, 0) << digital.err;
  EXPECT_EQ(digital.out, "10\n210\nnan\n11\n9\n-32767\n");

  EXPECT_EQ(leadexport(dir, {"rec", "1"}).out, "5\n-5\n0\n0.05\n0.1\n0.15\n");
  EXPECT_EQ(leadexport(dir, {"rec", "1", "--digital"}).out, "100\n-100\n0\n1\n2\n3\n");
}

TEST(Leadexport, Format212WithSeveralSamplesPerFrame) {
  ScratchDir dir;
  // Signal 0 has two samples per frame, signal 1 one: each frame stores a0 a1 b.
  const std::vector<int> s0 = {2047, -2047, kinvalid212, 5, -1, 0, 100, 200};
  const std::vector<int> s1 = {-5, 6, 7, -2048};
  std::vector<int> stored;
  for (size_t frame = 0; frame < s1.size(); ++frame) {
    stored.insert(stored.end(), {s0[2 * frame], s0[2 * frame + 1], s1[frame]});
  }
  dir.write("r212.hea",
            "r212 2 100 4\n"
            "r212.dat 212x2 100 12 0 0 " +
                std::to_string(checksum(s0)) +
                " 0 ECG\n"
                "r212.dat 212 100 12 0 0 " +
                std::to_string(checksum(s1)) + " 0 PLETH\n");
  dir.write("r212.dat", format212(stored));

  const Outcome s0digital = leadexport(dir, {"--digital", "r212", "0"});
  EXPECT_EQ(s0digital.status, 0) << s0digital.err;
  EXPECT_EQ(s0digital.out, lines({"2047", "-2047", "nan", "5", "-1", "0", "100", "200"}));
  EXPECT_EQ(leadexport(dir, {"r212", "0"}).out,
            lines({"20.47", "-20.47", "nan", "0.05", "-0.01", "0", "1", "2"}));
  EXPECT_EQ(leadexport(dir, {"--digital", "r212", "1"}).out, lines({"-5", "6", "7", "nan"}));

  const Outcome describe = leadexport(dir, {"--describe", "r212", "0"});
  EXPECT_EQ(describe.status, 0) << describe.err;
  EXPECT_EQ(describe.out,
            "description ECG\nunits mV\nfrequency 200\nsamples 8\ngain 100\nbaseline 0\n"
            "format 212\nvalid 0 2\nvalid 3 5\n");
  EXPECT_EQ(leadexport(dir, {"--describe", "r212", "1"}).out,
            "description PLETH\nunits mV\nfrequency 100\nsamples 4\ngain 100\nbaseline 0\n"
            "format 212\nvalid 0 3\n");
}

TEST(Leadexport, MultiSegmentRecordWithANullSegment) {
  ScratchDir dir;
  dir.write("multi.hea", "multi/3 1 250 7\nseg1 3\n~ 2\nseg2 2\n");
  dir.write("seg1.hea", "seg1 1 250 3\nseg1.dat 16 100 16 0 0 6 0 ECG\n");
  // The second segment's gain differs: its value 1 is another physical value than the first's.
  dir.write("seg2.hea", "seg2 1 250 2\nseg2.dat 16 200 16 0 0 -32767 0 ECG\n");
  dir.write("seg1.dat", format16({1, 2, 3}));
  dir.write("seg2.dat", format16({1, kinvalid16}));

  const Outcome digital = leadexport(dir, {"--digital", "multi", "0"});
  EXPECT_EQ(digital.status, 0) << digital.err;
  EXPECT_EQ(digital.out, lines({"1", "2", "3", "nan", "nan", "1", "nan"}));
  EXPECT_EQ(leadexport(dir, {"multi", "0"}).out,
            lines({"0.01", "0.02", "0.03", "nan", "nan", "0.005", "nan"}));
  EXPECT_EQ(leadexport(dir, {"--from", "2", "--count", "4", "--digital", "multi", "0"}).out,
            lines({"3", "nan", "nan", "1"}));
  const Outcome describe = leadexport(dir, {"--describe", "multi", "0"});
  EXPECT_EQ(describe.status, 0) << describe.err;
  EXPECT_EQ(describe.out,
            "description ECG\nunits mV\nfrequency 250\nsamples 7\ngain 100\nbaseline 0\n"
            "format 16\nvalid 0 3\nvalid 5 1\n");

  // A later segment whose signal file is missing is found before anything is written.
  fs::remove(dir.path() / "seg2.dat");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"multi", "0"},
                                             {"--digital", "--count", "1", "multi", "0"},
                                             {"--describe", "multi", "0"}}) {
    const Outcome missing = leadexport(dir, args);
    EXPECT_EQ(missing.status, 3) << args[0];
    EXPECT_EQ(missing.out, "") << args[0];
    EXPECT_EQ(missing.err.rfind("leadexport: record multi: ", 0), 0u) << missing.err;
    EXPECT_NE(missing.err.find("seg2.dat"), std::string::npos) << missing.err;
    EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
  }
}

// --describe's samples is the number of lines an export writes: on a record whose x2 signal is
// skewed (by 3 of its samples, two frames), with and without a stated length, and on a
// multi-segment record with an x2 signal and a null segment.
TEST(Leadexport, DescribedSampleCountIsTheExportedLineCount) {
  ScratchDir dir;
  std::vector<int> a, b;
  for (int i = 0; i < 10; ++i) a.push_back(i);
  for (int i = 0; i < 20; ++i) b.push_back(100 + i);
  std::vector<int> frames;
  for (int f = 0; f < 10; ++f) frames.insert(frames.end(), {a[f], b[2 * f], b[2 * f + 1]});
  dir.write("skew.dat", format16(frames));
  dir.write("skew.hea", "skew 2 250 10\nskew.dat 16 200 16 0 0 " + std::to_string(checksum(a)) +
                            " 0 a\nskew.dat 16x2:3 200 16 0 0 " + std::to_string(checksum(b)) +
                            " 0 b\n");
  dir.write("unstated.hea",
            "unstated 2 250\nskew.dat 16 200 16 0 0 0 0 a\nskew.dat 16x2:3 200 16 0 0 0 0 b\n");
  dir.write("s1.dat", format16({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  dir.write("s1.hea", "s1 2 250 4\ns1.dat 16 200 16 0 0 22 0 a\ns1.dat 16x2 200 16 0 0 56 0 b\n");
  dir.write("s2.dat", format16({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  dir.write("s2.hea", "s2 2 250 5\ns2.dat 16 200 16 0 0 35 0 a\ns2.dat 16x2 200 16 0 0 85 0 b\n");
  dir.write("multi.hea", "multi/3 2 250 12\ns1 4\n~ 3\ns2 5\n");
  const struct {
    const char* record;
    const char* signal;
    int samples;
    const char* firstlast;  // the first and last digital value exported
  } cases[] = {
      {"skew", "0", 8, "0 7"},          {"skew", "1", 16, "104 119"}, {"unstated", "0", 8, "0 7"},
      {"unstated", "1", 16, "104 119"}, {"multi", "0", 12, "1 13"},   {"multi", "1", 24, "2 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.record) + " signal " + c.signal);
    const Outcome describe = leadexport(dir, {"--describe", c.record, c.signal});
    EXPECT_EQ(describe.status, 0) << describe.err;
    EXPECT_NE(describe.out.find("\nsamples " + std::to_string(c.samples) + "\n"), std::string::npos)
        << describe.out;
    for (const char* form : {"--digital", "--from"}) {
      std::vector<std::string> args = {form, c.record, c.signal};
      if (std::string(form) == "--from") args = {"--from", "0", c.record, c.signal};
      const Outcome exported = leadexport(dir, args);
      EXPECT_EQ(exported.status, 0) << exported.err;
      const std::vector<std::string> written = splitlines(exported.out);
      EXPECT_EQ(written.size(), static_cast<size_t>(c.samples)) << form;
      if (form == std::string("--digital") && !written.empty()) {
        EXPECT_EQ(written.front() + " " + written.back(), c.firstlast);
      }
    }
  }
}

// A variable layout: digital values on the layout's scale, physical ones from the segment's own
// gain and baseline.
TEST(Leadexport, VariableLayoutRescalesDigitalValues) {
  ScratchDir dir;
  dir.write("var.hea", "var/2 1 250 3\nlayout 0\nvseg 3\n");
  dir.write("layout.hea", "layout 1 250 0\n~ 0 1.25(-100)/mV 16 0 0 0 0 ECG\n");
  const std::vector<int> values = {-78, -82, kinvalid16};
  dir.write("vseg.hea", "vseg 1 250 3\nvseg.dat 16 1/mV 16 0 0 " +
                            std::to_string(checksum(values)) + " 0 ECG\n");
  dir.write("vseg.dat", format16(values));
  const Outcome digital = leadexport(dir, {"--digital", "var", "0"});
  EXPECT_EQ(digital.status, 0) << digital.err;
  // floor((d - 0) * 1.25 / 1 + -100 + 0.5)
  EXPECT_EQ(digital.out, "-197\n-202\nnan\n");
  EXPECT_EQ(leadexport(dir, {"var", "0"}).out, "-78\n-82\nnan\n");
  EXPECT_EQ(leadexport(dir, {"--describe", "var", "0"}).out,
            "description ECG\nunits mV\nfrequency 250\nsamples 3\ngain 1.25\nbaseline -100\n"
            "format 16\nvalid 0 2\n");
}

TEST(Leadexport, CutShortDataAndChecksumsFailAfterWritingWhatWasRead) {
  ScratchDir dir;
  const std::vector<int> values = {10, 20, 30, 40, 50, 60};

  // The header states 10 samples; the file holds 6.
  writerecord16(dir, values, "10");
  const Outcome cut = leadexport(dir, {"--digital", "rec", "0"});
  EXPECT_EQ(cut.status, 4);
  EXPECT_EQ(cut.out, lines({"10", "20", "30", "40", "50", "60"}));
  EXPECT_EQ(cut.err.rfind("leadexport: record rec: ", 0), 0u) << cut.err;
  EXPECT_EQ(leadexport(dir, {"--describe", "rec", "0"}).status, 4);
  // Samples before the cut are all there.
  EXPECT_EQ(leadexport(dir, {"--from", "4", "--count", "2", "--digital", "rec", "0"}).status, 0);

  // A preamble that reaches past the file's end leaves none of the stated samples.
  for (const char* offset : {"100", "9223372036854775807"}) {
    dir.write("rec.hea", std::string("rec 1 250 6\nrec.dat 16+") + offset + " 200(10)/mV 16 0 10 " +
                             std::to_string(checksum(values)) + " 0 ECG\n");
    const Outcome past = leadexport(dir, {"rec", "0"});
    EXPECT_EQ(past.status, 4) << offset << past.err;
    EXPECT_EQ(past.out, "") << offset;
    EXPECT_EQ(leadexport(dir, {"--describe", "rec", "0"}).status, 4) << offset;
  }

  writerecord16(dir, values, "6");
  EXPECT_EQ(leadexport(dir, {"rec", "0"}).status, 0);
  EXPECT_EQ(leadexport(dir, {"--describe", "rec", "0"}).status, 0);
  EXPECT_EQ(leadexport(dir, {"--from", "0", "--count", "6", "rec", "0"}).status, 0);

  writerecord16(dir, values, "6", checksum(values) + 1);
  const Outcome mismatch = leadexport(dir, {"--digital", "rec", "0"});
  EXPECT_EQ(mismatch.status, 5);
  EXPECT_EQ(mismatch.out, lines({"10", "20", "30", "40", "50", "60"}));
  EXPECT_EQ(mismatch.err.rfind("leadexport: record rec: ", 0), 0u) << mismatch.err;
  EXPECT_EQ(std::count(mismatch.err.begin(), mismatch.err.end(), '\n'), 1) << mismatch.err;
  const Outcome describe = leadexport(dir, {"--describe", "rec", "0"});
  EXPECT_EQ(describe.status, 5);
  EXPECT_NE(describe.out.find("valid 0 6\n"), std::string::npos) << describe.out;
  // A range over the whole signal is checked; one that leaves samples out cannot be.
  EXPECT_EQ(leadexport(dir, {"--from", "0", "--count", "6", "rec", "0"}).status, 5);
  EXPECT_EQ(leadexport(dir, {"--from", "0", "--count", "5", "rec", "0"}).status, 0);
  EXPECT_EQ(leadexport(dir, {"--from", "1", "rec", "0"}).status, 0);
}

TEST(Leadexport, RangesAndTheirEnds) {
  ScratchDir dir;
  writerecord16(dir, {10, 11, 12, 13, 14}, "5");
  const struct {
    std::vector<std::string> range;
    int status;
    std::string out;
  } cases[] = {
      {{}, 0, "10\n11\n12\n13\n14\n"},
      {{"--from", "0", "--count", "5"}, 0, "10\n11\n12\n13\n14\n"},
      {{"--from", "2"}, 0, "12\n13\n14\n"},
      {{"--count", "2"}, 0, "10\n11\n"},
      {{"--from", "4", "--count", "1"}, 0, "14\n"},
      {{"--from", "5"}, 0, ""},
      {{"--from", "5", "--count", "0"}, 0, ""},
      {{"--count", "0"}, 0, ""},
      {{"--from", "6"}, 1, ""},
      {{"--from", "6", "--count", "0"}, 1, ""},
      {{"--from", "4", "--count", "2"}, 1, ""},
      {{"--count", "6"}, 1, ""},
      {{"--from", "999999999999999999"}, 1, ""},
      {{"--from", "1", "--count", "999999999999999999"}, 1, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.range;
    args.insert(args.end(), {"--digital", "rec", "0"});
    const Outcome outcome = leadexport(dir, args);
    std::string shown;
    for (const std::string& arg : c.range) shown += arg + " ";
    EXPECT_EQ(outcome.status, c.status) << shown << outcome.err;
    EXPECT_EQ(outcome.out, c.out) << shown;
    if (c.status != 0) {
      EXPECT_EQ(outcome.err.rfind("leadexport: record rec: ", 0), 0u) << shown << outcome.err;
    }
  }

  // Without a stated length the signal file's size tells the end.
  writerecord16(dir, {10, 11, 12, 13, 14}, "");
  const Outcome past = leadexport(dir, {"--from", "3", "--count", "5", "--digital", "rec", "0"});
  EXPECT_EQ(past.status, 1);
  EXPECT_EQ(past.out, "");
  EXPECT_EQ(past.err,
            "leadexport: record rec: samples 3 to 7 asked for: the signal has 5 samples\n");
  EXPECT_EQ(leadexport(dir, {"--from", "6", "rec", "0"}).status, 1);
  // From a pipe the end is found by reading: what came before it stays written.
  const Outcome piped =
      leadexportfrompipe(dir, format16({10, 11, 12, 13, 14}),
                         {"--from", "3", "--count", "5", "--digital", "rec", "0"});
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.out, "13\n14\n");
  EXPECT_EQ(piped.err,
            "leadexport: record rec: samples 3 to 7 asked for: the signal has 5 samples\n");
  EXPECT_EQ(leadexport(dir, {"--from", "3", "--digital", "rec", "0"}).out, "13\n14\n");
  // Past the end of a pipe without --count, by a little and by far more than any file holds;
  // in a file of 1001 samples a frame, the largest --from is past the largest byte offset.
  ScratchDir wide;
  wide.write("rec.hea",
             "rec 2 250\nrec.dat 16 200 16 0 0 0 0 a\nrec.dat 16x1000 200 16 0 0 0 0 b\n");
  const struct {
    const ScratchDir& record;
    const char* from;
  } pastend[] = {{dir, "5"},
                 {dir, "6"},
                 {dir, "1500"},
                 {dir, "100000000000000000"},
                 {dir, "999999999999999999"},
                 {wide, "999999999999999999"}};
  for (const auto& c : pastend) {
    const Outcome pipedfrom = leadexportfrompipe(c.record, format16({10, 11, 12, 13, 14}),
                                                 {"--from", c.from, "rec", "0"});
    const bool atend = std::string(c.from) == "5";
    EXPECT_EQ(pipedfrom.status, atend ? 0 : 1) << c.from << pipedfrom.err;
    EXPECT_EQ(pipedfrom.out, "") << c.from;
    EXPECT_EQ(pipedfrom.err, atend ? ""
                                   : std::string("leadexport: record rec: samples from ") + c.from +
                                         " asked for: the signal ends before them\n");
  }
  EXPECT_EQ(leadexport(dir, {"--describe", "rec", "0"}).out,
            "description ECG lead II\nunits mV\nfrequency 250\nsamples 5\ngain 200\nbaseline 10\n"
            "format 16\nvalid 0 5\n");
}

// Many runs of valid samples, more than fit in one block of text, with and without a stated
// length: the runs are where an independent scan of the values puts them.
TEST(Leadexport, DescribeFindsEveryRunOfValidSamples) {
  ScratchDir dir;
  std::vector<int> values;
  uint32_t state = 7;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1664525u + 1013904223u;
    values.push_back((state >> 28) < 5 ? kinvalid16 : static_cast<int>(state >> 20) - 2048);
  }
  std::string runs;
  for (size_t i = 0; i < values.size();) {
    if (values[i] == kinvalid16) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < values.size() && values[end] != kinvalid16) ++end;
    runs += "valid " + std::to_string(i) + " " + std::to_string(end - i) + "\n";
    i = end;
  }
  const std::string head =
      "description ECG lead II\nunits mV\nfrequency 250\nsamples 200000\ngain 200\nbaseline 10\n"
      "format 16\n";
  for (const char* length : {"200000", ""}) {
    writerecord16(dir, values, length);
    const Outcome describe = leadexport(dir, {"--describe", "rec", "0"});
    EXPECT_EQ(describe.status, 0) << length << describe.err;
    EXPECT_EQ(describe.out, head + runs) << "length '" << length << "'";
  }
  // From a pipe the count comes from reading, and the runs wait for it.
  const Outcome piped = leadexportfrompipe(dir, format16(values), {"--describe", "rec", "0"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, head + runs);
  EXPECT_GT(runs.size(), 200000u);  // the runs alone take several blocks
}

// Physical values are (d - baseline) / gain in double, rounded to float, written as the shortest
// text that strtof reads back as that float.
TEST(Leadexport, PhysicalValuesReadBackAsTheSameFloats) {
  ScratchDir dir;
  std::vector<int> values = {1, -5, 1000000000, 0, -2147483647, 2147483647};
  uint32_t state = 99;
  for (int i = 0; i < 20000; ++i) {
    state = state * 1664525u + 1013904223u;
    // Any value but the format's marker of a missing sample.
    values.push_back(std::max(static_cast<int>(state) >> (state % 31), -2147483647));
  }
  dir.write("wide.dat", format32(values));
  const struct {
    const char* gain;
    double gainvalue;
    int baseline;
    std::vector<std::string> first;  // the text of the first five values
  } cases[] = {
      {"1", 1, 0, {"1", "-5", "1e+09", "0", "-2147483648"}},
      {"3", 3, 0, {"0.33333334", "-1.6666666", "333333344", "0", "-715827904"}},
      {"2", 2, 1, {"0", "-3", "5e+08", "-0.5", "-1073741824"}},
      {"0.001", 0.001, -7, {"8000", "2000", "1e+12", "7000", "-2147483648000"}},
      {"6.02e23",
       6.02e23,
       0,
       {"1.6611297e-24", "-8.3056475e-24", "1.6611295e-15", "0", "-3.5672488e-15"}},
  };
  for (const auto& c : cases) {
    dir.write("wide.hea", "wide 1 1000 " + std::to_string(values.size()) + "\nwide.dat 32 " +
                              c.gain + "(" + std::to_string(c.baseline) + ") 32 0 0 " +
                              std::to_string(checksum(values)) + " 0 x\n");
    const Outcome outcome = leadexport(dir, {"wide", "0"});
    ASSERT_EQ(outcome.status, 0) << c.gain << outcome.err;
    const std::vector<std::string> texts = splitlines(outcome.out);
    ASSERT_EQ(texts.size(), values.size()) << c.gain;
    for (size_t i = 0; i < values.size(); ++i) {
      const float expected =
          static_cast<float>((static_cast<double>(values[i]) - c.baseline) / c.gainvalue);
      char* end = nullptr;
      const float read = std::strtof(texts[i].c_str(), &end);
      ASSERT_EQ(*end, '\0') << texts[i];
      ASSERT_EQ(std::memcmp(&read, &expected, sizeof read), 0)
          << "gain " << c.gain << ", value " << values[i] << ": " << texts[i];
      // Shortest, in the form the standard library chooses for it.
      char shortest[64];
      *std::to_chars(shortest, shortest + sizeof shortest, expected).ptr = '\0';
      ASSERT_EQ(texts[i], shortest);
      if (i < c.first.size()) {
        EXPECT_EQ(texts[i], c.first[i]) << "gain " << c.gain;
      }
    }
  }
}

TEST(Leadexport, TheExampleRecordGivesTheFloatsOfItsTextExport) {
  ScratchDir dir;
  const Outcome outcome = runprogram(LEADEXPORT_PROGRAM, {EXAMPLES_DIRECTORY "/example", "0"},
                                     {dir.path(), {}, {"WFDB"}, nullptr});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::vector<std::string> exported = splitlines(outcome.out);
  const std::vector<std::string> premade =
      splitlines(readfile(fs::path(EXAMPLES_DIRECTORY) / "example-ecg.txt"));
  ASSERT_EQ(exported.size(), 15000u);
  ASSERT_EQ(exported.size(), premade.size());
  for (size_t i = 0; i < exported.size(); ++i) {
    ASSERT_EQ(std::strtof(exported[i].c_str(), nullptr), std::strtof(premade[i].c_str(), nullptr))
        << "line " << i + 1 << ": " << exported[i] << " against " << premade[i];
  }
}

TEST(Leadexport, PipedIntoTrendstripGivesThePowersOfTheSameFloatsAsText) {
  ScratchDir dir;
  std::vector<int> values;
  uint32_t state = 3;
  for (int i = 0; i < 5000; ++i) {
    state = state * 1664525u + 1013904223u;
    values.push_back(static_cast<int>(state >> 17) - 16384 + (i % 250 < 5 ? 9000 : 0));
  }
  writerecord16(dir, values, "5000");
  // The floats as text by the test's own hand.
  std::string text;
  for (const int v : values) {
    char line[32];
    std::snprintf(line, sizeof line, "%.9g\n", static_cast<float>((v - 10.0) / 200.0));
    text += line;
  }
  dir.write("own/signal.txt", text);
  fs::create_directories(dir.path() / "piped");
  const Outcome own = runprogram(TRENDSTRIP_PROGRAM, {"signal.txt", "250", "2", "5000"},
                                 {dir.path() / "own", {}, {}, nullptr});
  ASSERT_EQ(own.status, 0) << own.err;
  const Outcome piped = runprogram("/bin/sh",
                                   {"-c", std::string("'") + LEADEXPORT_PROGRAM + "' ../rec 0 | '" +
                                              TRENDSTRIP_PROGRAM + "' - 250 2 5000"},
                                   {dir.path() / "piped", {}, {"WFDB"}, nullptr});
  ASSERT_EQ(piped.status, 0) << piped.err;
  const std::string powers = readfile(dir.path() / "own" / "powersignalnobase.txt");
  EXPECT_GT(powers.size(), 100u);
  EXPECT_EQ(readfile(dir.path() / "piped" / "powersignalnobase.txt"), powers);
}

TEST(Leadexport, StandardStreamsClosedFullOrBroken) {
  ScratchDir dir;
  std::vector<int> values(100000, 42);
  writerecord16(dir, values, "100000");
  const std::string data = readfile(dir.path() / "rec.dat");

  // With standard output closed nothing lands in a file the program opened.
  const Outcome closedout = leadexport(dir, {"rec", "0"}, [] { close(1); });
  EXPECT_EQ(closedout.status, 0) << closedout.err;
  EXPECT_EQ(readfile(dir.path() / "rec.dat"), data);
  // With standard error closed a failure still ends in its status, and its message stays off
  // standard output.
  const Outcome closederr = leadexport(dir, {"norecord", "0"}, [] { close(2); });
  EXPECT_EQ(closederr.status, 2);
  EXPECT_EQ(closederr.out, "");

  const auto tofull = [] {
    const int full = open("/dev/full", O_WRONLY);
    if (full < 0) _exit(99);
    dup2(full, 1);
  };
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"rec", "0"}, {"--count", "1", "rec", "0"}, {"--describe", "rec", "0"}, {"--help"}}) {
    const Outcome full = leadexport(dir, args, tofull);
    EXPECT_EQ(full.status, 6) << args[0];
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    EXPECT_EQ(std::count(full.err.begin(), full.err.end(), '\n'), 1) << full.err;
  }

  // A reader that goes away ends the program quietly, by SIGPIPE, as head expects.
  const Outcome broken = leadexport(dir, {"rec", "0"}, [] {
    int ends[2];
    if (pipe(ends) != 0) _exit(99);
    close(ends[0]);
    dup2(ends[1], 1);
    signal(SIGPIPE, SIG_DFL);
  });
  EXPECT_EQ(broken.status, 128 + SIGPIPE);
  EXPECT_EQ(broken.err, "");
  // Unless the caller ignores SIGPIPE: then the write fails, and that is a failure.
  const Outcome ignored = leadexport(dir, {"rec", "0"}, [] {
    int ends[2];
    if (pipe(ends) != 0) _exit(99);
    close(ends[0]);
    dup2(ends[1], 1);
    signal(SIGPIPE, SIG_IGN);
  });
  EXPECT_EQ(ignored.status, 6);
  EXPECT_EQ(ignored.err, "leadexport: record rec: standard output: Broken pipe\n");
}

TEST(Leadexport, RecordsOrSignalsThatCannotBeRead) {
  ScratchDir dir;
  writerecord16(dir, {1, 2, 3}, "3");
  dir.write("bad.hea", "bad 1 -5\nbad.dat 16\n");
  dir.write("nofile.hea", "nofile 1 250 3\nnofile.dat 16 200 16 0 0 0 0 ECG\n");
  dir.write("we\x1b[1mird\n.hea", "x 1 250\n");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string prefix;
  } cases[] = {
      {{"absent", "0"}, 2, "leadexport: record absent: "},
      {{"bad", "0"}, 2, "leadexport: record bad: "},
      {{"rec", "1"}, 2, "leadexport: record rec: "},
      {{"--describe", "rec", "7"}, 2, "leadexport: record rec: "},
      {{"nofile", "0"}, 3, "leadexport: record nofile: "},
      {{"we\x1b[1mird\n", "0"}, 2, "leadexport: record we\\x1b[1mird\\n: "},
  };
  for (const auto& c : cases) {
    const Outcome outcome = leadexport(dir, c.args);
    EXPECT_EQ(outcome.status, c.status) << c.args[0];
    EXPECT_EQ(outcome.out, "") << c.args[0];
    EXPECT_EQ(outcome.err.rfind(c.prefix, 0), 0u) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos) << outcome.err;
  }
}

// A multi-segment record that starts with a null segment is named once in the message.
// Memory that runs out ends in its own status and one line, not in an abort: a record of 400,000
// segments under a limit of 48 MiB.
TEST(Leadexport, MultiSegmentFailuresAndInsufficientMemory) {
  ScratchDir dir;
  writerecord16(dir, {5}, "1");
  dir.write("nullfirst.hea", "nullfirst/2 1 250 2\n~ 1\nrec 1\n");
  const Outcome nullfirst = leadexport(dir, {"nullfirst", "0"});
  EXPECT_EQ(nullfirst.status, 2);
  EXPECT_EQ(nullfirst.err, "leadexport: record nullfirst: segment 0 is a null segment\n");

#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer ends the program itself when an allocation fails";
#endif
  constexpr int ksegments = 400000;
  std::string header =
      "big/" + std::to_string(ksegments) + " 1 250 " + std::to_string(ksegments) + "\nrec 1\n";
  for (int i = 1; i < ksegments; ++i) header += "~ 1\n";
  dir.write("big.hea", header);
  const Outcome outcome = leadexport(dir, {"--describe", "big", "0"}, [] {
    const rlimit limit = {48 << 20, 48 << 20};
    setrlimit(RLIMIT_AS, &limit);
  });
  EXPECT_EQ(outcome.status, 7);
  EXPECT_EQ(outcome.err, "leadexport: record big: insufficient memory\n");
  EXPECT_EQ(outcome.out, "");
}

// --describe prints header text: no description or units, however strange, may make a line that
// a script reading the output line by line takes for another key (here a forged run of samples).
TEST(Leadexport, DescribeEscapesHeaderTextThatCouldStartALine) {
  struct Case {
    const char* description;  // as the header holds it
    const char* shown;        // as --describe prints it
  };
  const Case cases[] = {
      {"ECG\rvalid 1 5000", "ECG\\rvalid 1 5000"},
      {"ECG\fvalid 1 5000", "ECG\\x0cvalid 1 5000"},
      {"ECG\vvalid 1 5000", "ECG\\x0bvalid 1 5000"},
      {"ECG\x1c\x1d\x1evalid", "ECG\\x1c\\x1d\\x1evalid"},
      {"ECG\xc2\x85valid", "ECG\\xc2\\x85valid"},                  // U+0085, next line
      {"ECG\xe2\x80\xa8valid", "ECG\\xe2\\x80\\xa8valid"},         // U+2028, line separator
      {"ECG \xc3\xa9l\xc3\xa9ment", "ECG \xc3\xa9l\xc3\xa9ment"},  // printable UTF-8 kept
  };
  ScratchDir dir;
  const std::vector<int> values = {10, 11, kinvalid16, 12};
  dir.write("rec.dat", format16(values));
  for (const Case& c : cases) {
    dir.write("rec.hea", std::string("rec 1 250 4\nrec.dat 16 200(10)/m\x1cV 16 0 10 ") +
                             std::to_string(checksum(values)) + " 0 " + c.description + "\n");
    const Outcome describe = leadexport(dir, {"--describe", "rec", "0"});
    EXPECT_EQ(describe.status, 0) << describe.err;
    EXPECT_EQ(describe.out, std::string("description ") + c.shown +
                                "\nunits m\\x1cV\nfrequency 250\nsamples 4\ngain 200\n"
                                "baseline 10\nformat 16\nvalid 0 2\nvalid 3 1\n")
        << c.shown;
  }
}

// "--" ends the options, so that records named like options can be exported and described.
TEST(Leadexport, EndOfOptionsBeforeARecordNamedLikeAnOption) {
  ScratchDir dir;
  const std::vector<int> values = {10, 210, 410};
  dir.write("x.dat", format16(values));
  for (const std::string name : {"-dash", "--describe", "--help", "--"}) {
    dir.write(name + ".hea", name + " 1 250 3\nx.dat 16 200(10)/mV 16 0 10 " +
                                 std::to_string(checksum(values)) + " 0 ECG\n");
    const Outcome plain = leadexport(dir, {"--", name, "0"});
    EXPECT_EQ(plain.status, 0) << name << plain.err;
    EXPECT_EQ(plain.out, "0\n1\n2\n") << name;
    const Outcome described = leadexport(dir, {"--describe", "--", name, "0"});
    EXPECT_EQ(described.status, 0) << name << described.err;
    EXPECT_TRUE(described.out.ends_with("format 16\nvalid 0 3\n")) << described.out;
  }
  // Without it, a name starting with - is an option.
  EXPECT_EQ(leadexport(dir, {"-dash", "0"}).status, 1);
}

TEST(Leadexport, UsageHelpAndVersion) {
  ScratchDir dir;
  writerecord16(dir, {1, 2, 3}, "3");
  const std::string usage =
      "usage: leadexport [--describe | [--digital] [--from S] [--count N]] [--] record signal\n";
  const std::vector<std::string> wrong[] = {
      {},
      {"rec"},
      {"rec", "0", "extra"},
      {"rec", "x"},
      {"rec", "-1"},
      {"rec", "99999999999"},
      {"--from"},
      {"--from", "-1", "rec", "0"},
      {"--count", "1e3", "rec", "0"},
      {"--count", "", "rec", "0"},
      {"--from", "+1", "rec", "0"},
      {"--describe", "--digital", "rec", "0"},
      {"--describe", "--from", "1", "rec", "0"},
      {"--verbose", "rec", "0"},
      {"rec", "0", "--from"},
  };
  for (const std::vector<std::string>& args : wrong) {
    const Outcome outcome = leadexport(dir, args);
    std::string shown;
    for (const std::string& arg : args) shown += "'" + arg + "' ";
    EXPECT_EQ(outcome.status, 1) << shown;
    EXPECT_EQ(outcome.out, "") << shown;
    ASSERT_GE(outcome.err.size(), usage.size()) << shown;
    EXPECT_EQ(outcome.err.substr(outcome.err.size() - usage.size()), usage) << shown;
  }
  // Options may follow the operands, and "--" ends them.
  EXPECT_EQ(leadexport(dir, {"rec", "0", "--digital"}).out, "1\n2\n3\n");
  EXPECT_EQ(leadexport(dir, {"--digital", "--", "rec", "0"}).out, "1\n2\n3\n");

  const Outcome help = leadexport(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind(usage, 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  const Outcome version = leadexport(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("leadexport ", 0), 0u) << version.out;
  EXPECT_GT(version.out.size(), std::string("leadexport \n").size());
}

// A number longer than any count is said to be too large, in one line and with the status of
// samples past the end, not taken for a malformed argument; leading zeros do not count.
TEST(Leadexport, NumbersLongerThanAnyCountAreTooLarge) {
  ScratchDir dir;
  writerecord16(dir, {1, 2, 3}, "3");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--from", "1234567890123456789", "rec", "0"},
       1,
       "",
       "leadexport: --from: 1234567890123456789 is too large a number (the largest is "
       "999999999999999999)\n"},
      {{"--digital", "rec", "0", "--count", "99999999999999999999999999999"},
       1,
       "",
       "leadexport: --count: 99999999999999999999999999999 is too large a number (the largest is "
       "999999999999999999)\n"},
      {{"--digital", "--from", "0000000000000000002", "rec", "0"}, 0, "3\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const Outcome outcome = leadexport(dir, c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

}  // namespace

// A header is read up to 16 MiB: one of exactly that size (a comment fills it) is a record, one a
// byte larger, an endless one (/dev/zero) or a segment's that large is not, found at once and in
// bounded memory.
TEST(Leadexport, HeadersAreReadUpToSixteenMiB) {
  constexpr size_t klimit = size_t{16} << 20;
  ScratchDir dir;
  writerecord16(dir, {1, 2, 3}, "3");
  const std::string header = readfile(dir.path() / "rec.hea");
  // The record's header under another name, a comment making it size bytes.
  const auto padded = [&](const std::string& name, size_t size) {
    const std::string named = name + header.substr(3);
    return named + "#" + std::string(size - named.size() - 2, 'x') + "\n";
  };
  dir.write("full.hea", padded("full", klimit));
  dir.write("over.hea", padded("over", klimit + 1));
  ASSERT_EQ(fs::file_size(dir.path() / "over.hea"), klimit + 1);
  fs::create_symlink("/dev/zero", dir.path() / "zero.hea");
  dir.write("multi.hea", "multi/2 1 250 6\nrec 3\nbig 3\n");
  dir.write("big.hea", padded("big", klimit + 1));
  const struct {
    std::string record;
    int status;
    std::string err;
  } cases[] = {
      {"full", 0, ""},
      {"over", 2,
       "leadexport: record over: can't open header for record over: over.hea: header is larger "
       "than 16 MiB\n"},
      {"zero", 2,
       "leadexport: record zero: can't open header for record zero: zero.hea: header is larger "
       "than 16 MiB\n"},
      {"multi", 2, "leadexport: record multi: segment big: header is larger than 16 MiB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    RunOptions options{dir.path(), {}, {"WFDB"}, nullptr};
#if !defined(__SANITIZE_ADDRESS__)
    // Far more than the bound needs, far less than reading on would take.
    options.inchild = [] {
      const rlimit limit = {rlim_t{256} << 20, rlim_t{256} << 20};
      setrlimit(RLIMIT_AS, &limit);
    };
#endif
    const Outcome outcome = runprogram(LEADEXPORT_PROGRAM, {c.record, "0"}, options);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, c.status == 0 ? "-0.045\n-0.04\n-0.035\n" : "");
  }
}
