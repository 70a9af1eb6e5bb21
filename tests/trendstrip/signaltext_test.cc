#include "signaltext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runprogram.h"

namespace {

// What strtof makes of a run of non-blank text: the value's bits and how much it converted.
struct Conversion {
  uint32_t bits;
  size_t used;
  bool operator==(const Conversion&) const = default;
};

uint32_t bitsof(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

Conversion bystrtof(const std::string& run) {
  char* stop;
  const float value = std::strtof(run.c_str(), &stop);
  const size_t used = static_cast<size_t>(stop - run.c_str());
  return {used ? bitsof(value) : 0, used};
}

Conversion byparsesample(const std::string& run) {
  float value = 0;
  const char* stop = parsesample(run.data(), run.data() + run.size(), value);
  const size_t used = static_cast<size_t>(stop - run.data());
  return {used ? bitsof(value) : 0, used};
}

TEST(ParseSample, ConvertsAndStopsAsStrtofDoes) {
  const char* runs[] = {
      "0",
      "-0",
      "+0",
      "1",
      "-1.5",
      "+2.25",
      ".5",
      "5.",
      "-.5e1",
      "1e10",
      "1E-10",
      "1e+3",
      "123.456",
      "3.4028235e38",
      "3.4028236e38",
      "1e39",
      "-1e39",
      "1e-38",
      "1.4e-45",
      "7e-46",
      "1e-50",
      "inf",
      "-INF",
      "Infinity",
      "infinit",
      "nan",
      "NaN",
      "-nan",
      "nan(123)",
      "nan(",
      "0x1p3",
      "0X1.8P-1",
      "-0x.8",
      "0x",
      "0xg",
      "1.5abc",
      "1e",
      "1e+",
      "1e-x",
      "1.5-2",
      "--1",
      "+-1",
      "-",
      "+",
      ".",
      "e5",
      "abc",
      "x1",
      "0.000000000000000000000000000000000000000000001",
      "16777217",
      "0.1000000000000000055511151231257827",
      "1.00000005960464477539062",
      "1.000000059604644775390625",
      "1.0000000596046447753906251",
      "00000000000000000000001",
  };
  for (const char* run : runs) EXPECT_EQ(byparsesample(run), bystrtof(run)) << run;
}

TEST(ParseSample, AgreesWithStrtofOnGeneratedDecimals) {
  std::mt19937_64 random(7);
  char text[64];
  for (int i = 0; i < 200000; ++i) {
    const double magnitude = std::ldexp(static_cast<double>(random() >> 11), -53);
    const int exponent = static_cast<int>(random() % 90) - 50;
    const int digits = static_cast<int>(random() % 12) + 1;
    std::snprintf(text, sizeof text, "%s%.*e", (random() & 1) ? "-" : "", digits,
                  magnitude * std::pow(10.0, exponent));
    ASSERT_EQ(byparsesample(text), bystrtof(text)) << text;
  }
}

struct ReadResult {
  bool ok;
  std::vector<float> samples;
  std::string error;
};

ReadResult readtext(const std::string& content, int count) {
  ScratchDir dir;
  const std::string path = dir.write("signal.txt", content).string();
  ReadResult result{false, std::vector<float>(count > 0 ? count : 1), ""};
  result.ok = readsignaltext(path.c_str(), result.samples.data(), count, result.error);
  result.samples.resize(count);
  if (!result.ok) {
    // Name the file the way the tests do, whatever the scratch directory is called.
    const size_t at = result.error.find(path);
    if (at != std::string::npos) result.error.replace(at, path.size(), "signal.txt");
  }
  return result;
}

TEST(ReadSignalText, AnyWhiteSpaceSeparatesValues) {
  const std::vector<float> expected = {1, -2.5, 3, 40, 0.5};
  for (const char* content : {"1 -2.5 3 40 .5", "1\n-2.5\n3\n40\n.5\n", "\t1\r\n-2.5\r\n3\v40\f.5",
                              "   1    -2.5\t\t3\n\n\n40 0.5   \n", "1 -2.5 3 4e1 5e-1"}) {
    const ReadResult result = readtext(content, 5);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.samples, expected) << content;
  }
}

TEST(ReadSignalText, OnlyTheFirstValuesAreRead) {
  for (const std::string& content :
       {std::string("1 2 3"), std::string("1 2 3 4 5"), std::string("1 2 3 not a number"),
        std::string("1 2 3abc"), std::string("1 2 3\0x", 7)}) {
    const ReadResult result = readtext(content, 3);
    ASSERT_TRUE(result.ok) << content << ": " << result.error;
    EXPECT_EQ(result.samples, (std::vector<float>{1, 2, 3})) << content;
  }
  EXPECT_TRUE(readtext("", 0).ok);
  EXPECT_TRUE(readtext("garbage", 0).ok);
}

TEST(ReadSignalText, ConversionContinuesWhereTheLastOneStopped) {
  const ReadResult result = readtext("1.5-2 3e1e2", 4);
  EXPECT_FALSE(result.ok);
  const ReadResult three = readtext("1.5-2 3e1", 3);
  ASSERT_TRUE(three.ok) << three.error;
  EXPECT_EQ(three.samples, (std::vector<float>{1.5, -2, 30}));
}

TEST(ReadSignalText, ShortOrBadFilesSayHowManyValuesWereRead) {
  const struct {
    const char* content;
    int count;
    const char* error;
  } cases[] = {
      {"", 1, "signal.txt: read 0 values, numsamples asked for 1"},
      {"1 2 3\n", 4, "signal.txt: read 3 values, numsamples asked for 4"},
      {"1 2 x 4", 4, "signal.txt: value 3 is not a number; read 2 values, numsamples asked for 4"},
      {"1,5 2", 2, "signal.txt: value 2 is not a number; read 1 values, numsamples asked for 2"},
      {"1 2 3abc", 4, "signal.txt: value 4 is not a number; read 3 values, numsamples asked for 4"},
  };
  for (const auto& c : cases) {
    const ReadResult result = readtext(c.content, c.count);
    EXPECT_FALSE(result.ok) << c.content;
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(ReadSignalText, MissingFileOrDirectoryIsAnError) {
  ScratchDir dir;
  float sample;
  std::string error;
  const std::string missing = (dir.path() / "absent.txt").string();
  EXPECT_FALSE(readsignaltext(missing.c_str(), &sample, 1, error));
  EXPECT_EQ(error, missing + ": No such file or directory");
  EXPECT_FALSE(readsignaltext(dir.path().c_str(), &sample, 1, error));
  EXPECT_EQ(error, dir.path().string() + ": Is a directory");
}

// Values straddle the boundaries between chunks, and one value is longer than a whole chunk.
TEST(ReadSignalText, ValuesAcrossChunksAndVeryLongValues) {
  std::mt19937 random(3);
  std::vector<std::string> tokens;
  std::string content;
  for (int i = 0; i < 400000; ++i) {
    const int millis = static_cast<int>(random() % 2000000) - 1000000;
    std::string token = (millis < 0 ? "-" : "") + std::to_string(std::abs(millis) / 1000) + "." +
                        std::to_string(1000 + std::abs(millis) % 1000).substr(1);
    if (i == 123456) token = "0." + std::string(3 << 20, '0') + "17e3145700";
    tokens.push_back(token);
    content += token;
    content += (i % 7 == 0) ? "\r\n" : " ";
  }
  const ReadResult result = readtext(content, static_cast<int>(tokens.size()));
  ASSERT_TRUE(result.ok) << result.error;
  for (size_t i = 0; i < tokens.size(); ++i) {
    ASSERT_EQ(bitsof(result.samples[i]), bystrtof(tokens[i]).bits) << "value " << i;
  }
}

}  // namespace
