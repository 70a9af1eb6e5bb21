#include "signaltext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runprogram.h"

namespace {

// Appends the parts in order. (Built up with + instead, GCC 12 at -O3 warns falsely of
// overlapping copies inside std::string.)
void append(std::string& text, std::initializer_list<std::string> parts) {
  for (const std::string& part : parts) text += part;
}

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

// Tokens of every kind strtof knows, and text that only starts like a number.
class TokenMaker {
 public:
  explicit TokenMaker(uint64_t seed) : random_(seed) {}

  std::string next() {
    std::string token;
    switch (below(10)) {
      case 0:
      case 1:
        token = shortdecimal();
        break;
      case 2:
        token = digitstring();
        break;
      case 3:
        token = floatprinted();
        break;
      case 4:
        token = halfway();
        break;
      case 5:
        token = special();
        break;
      case 6:
        token = hexadecimal();
        break;
      case 7:
        token = longmantissa();
        break;
      default:
        token = pick({"", "-", "+"}) + digitstring();
        break;
    }
    if (below(8) == 0) token += pick({"e", "E", "e+", "e-", ".", "x", "p3", "abc", "-1", "+", "0"});
    return token;
  }

 private:
  uint64_t below(uint64_t n) { return random_() % n; }
  std::string pick(std::initializer_list<const char*> choices) {
    return *(choices.begin() + below(choices.size()));
  }
  std::string digits(int n, const char* alphabet = "0123456789") {
    const size_t size = std::strlen(alphabet);
    std::string text;
    for (int i = 0; i < n; ++i) text += alphabet[below(size)];
    return text;
  }
  std::string printf(const char* format, double value, int precision = 0) {
    char text[512];
    std::snprintf(text, sizeof text, format, precision, value);
    return text;
  }
  float randomfloat() {
    const uint32_t bits = static_cast<uint32_t>(random_());
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return std::isfinite(value) ? value : 1.0f;
  }

  // The signal files' usual form: a few digits and decimals.
  std::string shortdecimal() {
    const double value = (static_cast<double>(below(2000000001)) - 1e9) / std::pow(10.0, below(9));
    return printf("%.*f", value, static_cast<int>(below(7)));
  }
  std::string digitstring() {
    std::string text = digits(static_cast<int>(below(12)));
    if (below(2)) append(text, {".", digits(static_cast<int>(below(12)))});
    if (below(2)) {
      append(text, {pick({"e", "E"}), pick({"", "+", "-"})});
      append(text, {digits(1 + static_cast<int>(below(3)))});
    }
    return text.empty() ? "0" : text;
  }
  // Any float, printed to as many digits as round trip or fewer, so that rounding is at stake.
  std::string floatprinted() {
    return printf(below(2) ? "%.*e" : "%.*g", randomfloat(), static_cast<int>(below(12)));
  }
  // Exactly between two neighbouring floats, or just beside it.
  std::string halfway() {
    const float low = std::fabs(randomfloat());
    const double middle =
        (static_cast<double>(low) + static_cast<double>(std::nextafter(low, INFINITY))) / 2;
    std::string text = printf("%.*e", middle, 120);
    const size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    while (mantissa.back() == '0') mantissa.pop_back();
    if (below(3) == 0) mantissa += "0000001";
    if (below(3) == 0 && mantissa.back() > '1') --mantissa.back();
    return mantissa + text.substr(e);
  }
  std::string special() {
    std::string word = pick({"inf", "infinity", "nan", "nan(123)", "nan()", "nan(abc_9)", "infinit",
                             "na", "nan(", "in"});
    for (char& c : word) {
      if (below(2)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return pick({"", "-", "+"}) + word;
  }
  std::string hexadecimal() {
    if (below(2)) return printf("%.*a", randomfloat(), static_cast<int>(below(8)));
    std::string text = pick({"0x", "0X", "-0x", "+0X"});
    append(text, {digits(static_cast<int>(below(10)), "0123456789abcdefABCDEF")});
    if (below(2)) append(text, {".", digits(static_cast<int>(below(8)), "0123456789abcdef")});
    if (below(2)) {
      append(text, {pick({"p", "P"}), pick({"", "+", "-"})});
      append(text, {digits(1 + static_cast<int>(below(3)))});
    }
    return text;
  }
  std::string longmantissa() {
    std::string text = digits(1 + static_cast<int>(below(60)));
    append(text, {".", digits(static_cast<int>(below(800)))});
    if (below(2)) append(text, {"e", pick({"", "-"}), digits(1 + static_cast<int>(below(2)))});
    return text;
  }

  std::mt19937_64 random_;
};

TEST(ParseSample, AgreesWithStrtofOnGeneratedTokens) {
  TokenMaker tokens(20261217);
  for (int i = 0; i < 300000; ++i) {
    const std::string token = tokens.next();
    ASSERT_EQ(byparsesample(token), bystrtof(token)) << "'" << token << "'";
  }
}

// Conversion stops at white space even when more text follows within the limit.
TEST(ParseSample, StopsAtWhiteSpace) {
  for (const std::string text : {"1.5 2", "-3e2\n4", "0x1p1\t7", "inf\r\n", "12\v", "1e 5"}) {
    const std::string first = text.substr(0, text.find_first_of(" \t\n\v\r"));
    float value;
    const char* stop = parsesample(text.data(), text.data() + text.size(), value);
    EXPECT_EQ((Conversion{bitsof(value), static_cast<size_t>(stop - text.data())}), bystrtof(first))
        << text;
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
    std::string content;
    int count;
    const char* error;
  } cases[] = {
      {"", 1, "signal.txt: read 0 values, numsamples asked for 1"},
      {"1 2 3\n", 4, "signal.txt: read 3 values, numsamples asked for 4"},
      {"1 2 x 4", 4,
       "signal.txt: line 1: 'x' is not a number; read 2 values, numsamples asked for 4"},
      {"1,5 2", 2,
       "signal.txt: line 1: '1,5' is not a number; read 1 values, numsamples asked for 2"},
      {"1\n2\n\n3abc", 4,
       "signal.txt: line 4: '3abc' is not a number; read 3 values, numsamples asked for 4"},
      // A sign or a point alone, and a minus sign inside a number.
      {"1.5 . 2", 3,
       "signal.txt: line 1: '.' is not a number; read 1 values, numsamples asked for 3"},
      {"1.5\n-\n2", 3,
       "signal.txt: line 2: '-' is not a number; read 1 values, numsamples asked for 3"},
      {"-1.5 -. 2", 3,
       "signal.txt: line 1: '-.' is not a number; read 1 values, numsamples asked for 3"},
      {"1.5 -1- 2", 3,
       "signal.txt: line 1: '-1-' is not a number; read 2 values, numsamples asked for 3"},
      // One value may be long, but not without bound.
      {"1 " + std::string(17 << 20, '7'), 2,
       "signal.txt: line 1: value 2 is longer than 16 MiB; read 1 values, numsamples asked for 2"},
  };
  for (const auto& c : cases) {
    const ReadResult result = readtext(c.content, c.count);
    EXPECT_FALSE(result.ok) << c.content.substr(0, 40);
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
    std::string token = millis < 0 ? "-" : "";
    append(token, {std::to_string(std::abs(millis) / 1000), ".",
                   std::to_string(1000 + std::abs(millis) % 1000).substr(1)});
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

// The reader's own conversion loop, on every kind of token that is a whole number.
TEST(ReadSignalText, AgreesWithStrtofOnGeneratedTokens) {
  TokenMaker tokens(4242);
  std::vector<std::string> whole;
  std::string content;
  const char* blanks[] = {" ", "\n", "\t", "\r\n", "  \v", "\f"};
  while (whole.size() < 200000) {
    const std::string token = tokens.next();
    if (token.empty() || bystrtof(token).used != token.size()) continue;
    content += token + blanks[whole.size() % 6];
    whole.push_back(token);
  }
  const ReadResult result = readtext(content, static_cast<int>(whole.size()));
  ASSERT_TRUE(result.ok) << result.error;
  for (size_t i = 0; i < whole.size(); ++i) {
    ASSERT_EQ(bitsof(result.samples[i]), bystrtof(whole[i]).bits) << "'" << whole[i] << "'";
  }
}

// Signal files write every value alike, and the reader converts a number laid out as the one
// before it by a shortcut: runs of alike numbers of every layout, broken by numbers of another
// layout, by forms only the general conversion knows and by text that is not a number, agree with
// strtof value for value.
TEST(ReadSignalText, RunsOfAlikeNumbersAgreeWithStrtof) {
  std::mt19937 random(1500);
  const char* blanks[] = {" ", "\n", "\t", "\r\n", "  "};
  const char* others[] = {"+1.234", "-.5",    "5.", "12345678", "1.5e3",    "16777217",
                          "007.50", "0x1p-2", "-0", "1.234",    "99999.99", "-1234567"};
  std::vector<std::string> tokens;
  std::string content;
  while (tokens.size() < 300000) {
    const int digits = 1 + static_cast<int>(random() % 7);
    const int fraction = static_cast<int>(random() % digits);  // digits after the point
    const char* blank = blanks[random() % 5];
    for (int length = 1 + static_cast<int>(random() % 60); length > 0; --length) {
      std::string token = random() % 3 == 0 ? "-" : "";
      for (int i = 0; i < digits; ++i) {
        if (i == digits - fraction) token += '.';
        token += static_cast<char>('0' + random() % 10);
      }
      append(content, {token, blank});
      tokens.push_back(token);
    }
    if (random() % 4 == 0) {
      tokens.push_back(others[random() % 12]);
      append(content, {tokens.back(), blanks[random() % 5]});
    } else if (random() % 3 == 0) {  // the run's layout and one digit more
      tokens.push_back(tokens.back() + static_cast<char>('0' + random() % 10));
      append(content, {tokens.back(), blank});
    }
  }
  content.pop_back();  // the last number ends the file, with no white space after it
  if (content.back() == '\r') content.pop_back();
  const ReadResult result = readtext(content, static_cast<int>(tokens.size()));
  ASSERT_TRUE(result.ok) << result.error;
  for (size_t i = 0; i < tokens.size(); ++i) {
    ASSERT_EQ(bitsof(result.samples[i]), bystrtof(tokens[i]).bits) << "'" << tokens[i] << "'";
  }

  // A run broken by text that only starts like a number in its layout: as with strtof, the
  // number it starts with is read, and the rest is not a number.
  const struct {
    std::string content;
    const char* error;
  } broken[] = {
      {"1.234 1.234 1.234x 1.234", "line 1: '1.234x' is not a number; read 3 values"},
      {"1.234\n1.234\n1.2345\n1.2e+\n", "line 4: '1.2e+' is not a number; read 4 values"},
      {std::string("1.234 1.234 1.234\0 1", 20), "line 1: '1.234\\x00' is not a number; read 3"},
      {"-12.5 -12.5 -12,5 -12.5", "line 1: '-12,5' is not a number; read 3 values"},
  };
  for (const auto& c : broken) {
    const ReadResult failed = readtext(c.content, 5);
    EXPECT_FALSE(failed.ok) << c.content;
    EXPECT_NE(failed.error.find(c.error), std::string::npos) << failed.error;
  }
  // The same after runs long enough for the reader to take them for runs, and past its first
  // 64 bytes.
  const auto repeated = [](const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
  };
  const struct {
    std::string content;
    const char* error;
  } brokenlong[] = {
      {repeated("1.234 ", 20) + "1.234x 1.234", "line 1: '1.234x' is not a number; read 21 values"},
      {repeated("1.234\n", 30) + "1.2345\n1.2e+\n",
       "line 32: '1.2e+' is not a number; read 32 values"},
      {repeated("-12.5 ", 25) + "-12,5 -12.5", "line 1: '-12,5' is not a number; read 26 values"},
      {repeated("7\n-7\n", 20) + "7.\n-7e\n", "line 42: '-7e' is not a number; read 42 values"},
  };
  for (const auto& c : brokenlong) {
    const ReadResult failed = readtext(c.content, 60);
    EXPECT_FALSE(failed.ok) << c.content;
    EXPECT_NE(failed.error.find(c.error), std::string::npos) << failed.error;
  }
}

// Every layout of a short number, and those just too long for the reader's shortcut: lengths 1 to
// 12, with no sign, a minus or a plus, the point at every place or none, digits that are zeros,
// nines or mixed (leading zeros among them), some with an exponent. Tokens that are not whole
// numbers (".", "-", "+.") are left out; the error tests cover them.
std::vector<std::string> everylayout() {
  std::mt19937 random(22);
  std::vector<std::string> tokens;
  for (int length = 1; length <= 12; ++length) {
    for (const std::string sign : {"", "-", "+"}) {
      const int body = length - static_cast<int>(sign.size());
      for (int point = -1; point < body; ++point) {  // -1: no point
        for (const char* exponent : {"", "e2", "E-7", "e+1"}) {
          for (int kind = 0; kind < 4; ++kind) {
            std::string token = sign;
            for (int i = 0; i < body; ++i) {
              if (i == point) {
                token += '.';
                continue;
              }
              const char digit = kind == 0   ? '0'
                                 : kind == 1 ? '9'
                                 : kind == 2 && i < body / 2
                                     ? '0'
                                     : static_cast<char>('0' + random() % 10);
              token += digit;
            }
            token += exponent;
            if (!token.empty() && bystrtof(token).used == token.size()) tokens.push_back(token);
          }
        }
      }
    }
  }
  // Beyond 2^24 the mantissa alone is no longer exact.
  for (const char* token :
       {"16777216", "16777217", "99999999", "-9999999", "1677721.7", "-16777217"})
    tokens.push_back(token);
  return tokens;
}

// Each layout followed by each kind of white space, at every offset within the reader's 64-byte
// view of the text, and as the last number of a file with nothing after it.
TEST(ReadSignalText, EveryLayoutAgreesWithStrtof) {
  const std::vector<std::string> layouts = everylayout();
  const char* blanks[] = {" ", "\t", "\n", "\v", "\f", "\r", "\r\n"};
  std::vector<std::string> tokens;
  std::string content;
  for (int offset = 0; offset < 64; ++offset) {
    content += std::string(static_cast<size_t>(offset % 7 + 1), ' ');
    for (size_t i = 0; i < layouts.size(); ++i) {
      append(content, {layouts[i], blanks[(i + static_cast<size_t>(offset)) % 7]});
      tokens.push_back(layouts[i]);
    }
  }
  const ReadResult result = readtext(content, static_cast<int>(tokens.size()));
  ASSERT_TRUE(result.ok) << result.error;
  for (size_t i = 0; i < tokens.size(); ++i) {
    ASSERT_EQ(bitsof(result.samples[i]), bystrtof(tokens[i]).bits) << "'" << tokens[i] << "'";
  }
  for (const std::string& last : layouts) {
    if (last.find_first_of("eE") != std::string::npos) continue;  // the same path as without
    const ReadResult ending = readtext("0.5 -1.25\n" + last, 3);
    ASSERT_TRUE(ending.ok) << last << ": " << ending.error;
    EXPECT_EQ(bitsof(ending.samples[2]), bystrtof(last).bits) << "'" << last << "' at the end";
  }
}

// The conversion scales a mantissa by a negative power of ten with a multiplication in double
// precision. For every mantissa the shortcut takes (up to 2^24) and every power it uses, the
// product rounded to float is the correctly rounded quotient, which the float division gives.
TEST(ParseSample, ScalingByMultiplicationIsCorrectlyRounded) {
  float power = 1;
  for (int k = 1; k <= 10; ++k) {
    power = power * 10;
    const double scale = signaltext::kscales[10 - k];
    int wrong = 0;
    for (uint32_t m = 0; m <= (1u << 24); ++m) {
      const float quotient = static_cast<float>(m) / power;
      wrong += static_cast<float>(static_cast<double>(m) * scale) != quotient;
    }
    EXPECT_EQ(wrong, 0) << "10^-" << k;
  }
}

// The reader's calls for each value: how many, and whether each was for the next value in order
// from samples. The reader works on copies of it: what it counts must still add up.
struct Tally {
  const float* samples;
  int calls = 0;
  bool inorder = true;
  void operator()(const float* at) { inorder = inorder && at == samples + calls++; }
};

// However small the chunks the file is read in, numbers cut by a chunk's end come out whole, and
// the per-value function object sees every value once, in order, with its state carried through
// the changes between plain decimals, rarer forms and refills.
TEST(SignalText, ChunksOfAnySize) {
  ScratchDir dir;
  const std::string text =
      "  -1.246\n12.5\t0x1.8p3 inf 1e-3 0.000000000000000000000000012345678901 -0 .5\r\n7 ";
  const std::vector<std::string> tokens = {
      "-1.246", "12.5", "0x1.8p3", "inf", "1e-3", "0.000000000000000000000000012345678901",
      "-0",     ".5",   "7"};
  const std::string path = dir.write("signal.txt", text).string();
  for (size_t chunk = 1; chunk <= text.size() + 1; ++chunk) {
    SignalText reader(path.c_str(), chunk);
    std::vector<float> samples(tokens.size() + 1);
    int read = 0;
    Tally tally{samples.data()};
    EXPECT_EQ(reader.readsamples(samples.data(), static_cast<int>(samples.size()), read, tally),
              SignalText::Outcome::end);
    ASSERT_EQ(read, static_cast<int>(tokens.size())) << "chunk " << chunk;
    EXPECT_EQ(tally.calls, read) << "chunk " << chunk;
    EXPECT_TRUE(tally.inorder) << "chunk " << chunk;
    for (size_t i = 0; i < tokens.size(); ++i) {
      EXPECT_EQ(bitsof(samples[i]), bystrtof(tokens[i]).bits) << tokens[i] << ", chunk " << chunk;
    }
  }
}

// The reader takes a short decimal in a single step only after it has checked the 64 bytes
// around it for anything such a number cannot hold. Text it must leave to the general conversion
// (two points, a point first, a sign inside, 9 bytes, 8 digits, exponents, a plus sign), and the
// edge cases it takes ("-.25", "5.", "-1234567"), sit at every place among numbers it takes, and
// the reading asks for pieces of every size up to those 64 bytes' worth and more: each piece ends
// where it was asked to, the function object sees each value once, and the values are strtof's,
// conversion after conversion, as scanf's "%f" reads them ("1.2.3" is 1.2, then .3).
TEST(SignalText, TextTheShortcutMustLeaveAmongNumbersItTakes) {
  const char* odd[] = {"1.2.3",     ".5",       "-.25",      "1-2",   "123456789",
                       "-12345678", "-1234567", "12345678",  "1.5e3", "+5",
                       "-0.5.5",    "9..9",     "0.0000001", "5.",    "-5."};
  const char* take[] = {"0.03", "-1.5", "0.115", "4", "-0.915", "12.5", "-7"};
  std::string text;
  for (const char* token : odd) {
    for (int before = 0; before < 24; ++before) {
      for (int i = 0; i < before; ++i) append(text, {take[(i + before) % 7], i % 2 ? "\n" : " "});
      append(text, {token, "\n"});
    }
  }
  std::vector<uint32_t> expected;
  for (const char* p = text.c_str(); *p != '\0';) {
    char* stop;
    const float value = std::strtof(p, &stop);
    ASSERT_NE(stop, p) << "no number at '" << std::string(p, 10) << "'";
    expected.push_back(bitsof(value));
    for (p = stop; std::isspace(static_cast<unsigned char>(*p));) ++p;
  }

  ScratchDir dir;
  const std::string path = dir.write("signal.txt", text).string();
  SignalText reader(path.c_str());
  std::vector<float> samples(expected.size());
  const int pieces[] = {1, 2, 3, 5, 8, 13, 31, 32, 33, 63, 64, 65, 100};
  size_t done = 0;
  for (int k = 0; done < expected.size(); ++k) {
    const int asked = static_cast<int>(
        std::min<size_t>(static_cast<size_t>(pieces[k % 13]), expected.size() - done));
    Tally tally{samples.data() + done};
    int read = 0;
    ASSERT_EQ(reader.readsamples(samples.data() + done, asked, read, tally),
              SignalText::Outcome::complete)
        << "after " << done << " values";
    ASSERT_EQ(read, asked);
    EXPECT_EQ(tally.calls, asked);
    EXPECT_TRUE(tally.inorder);
    done += static_cast<size_t>(read);
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(bitsof(samples[i]), expected[i]) << "value " << i;
  }
  int read = -1;
  EXPECT_EQ(reader.readsamples(samples.data(), 1, read, [](const float*) {}),
            SignalText::Outcome::end);
  EXPECT_EQ(read, 0);
}

// A file smaller than a chunk is read into a buffer its own size, from the heap and uncleared:
// memory that last held white space must not be taken for text before anything is read.
TEST(SignalText, ReadsFromMemoryThatHeldWhiteSpace) {
  ScratchDir dir;
  std::string text;
  for (int i = 0; i < 300; ++i) text += "1.5 -2.25\n";
  const std::string path = dir.write("signal.txt", text).string();
  for (int round = 0; round < 20; ++round) {
    {
      // Freed, a block at the heap's end goes back to it, and the reader's buffer is carved from
      // the same memory.
      char* const block = static_cast<char*>(::operator new (size_t{64} << 10));
      std::memset(block, ' ', size_t{64} << 10);
      asm volatile("" : : "r"(block) : "memory");
      ::operator delete(block);
    }
    SignalText reader(path.c_str());
    float samples[2] = {0, 0};
    int read = 0;
    ASSERT_EQ(reader.readsamples(samples, 2, read, [](const float*) {}),
              SignalText::Outcome::complete);
    EXPECT_EQ(read, 2);
    EXPECT_EQ(samples[0], 1.5f);
    EXPECT_EQ(samples[1], -2.25f);
  }
}

}  // namespace
