// The signal decoders on records written by the test: the files come from a small encoder of its
// own (libFLAC's encoder for FLAC), so every expected value is the one the test put in.
#include "wfdb/signalreader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "flacstream.h"
#include "runprogram.h"
#include "wfdb/header.h"

namespace {

using wfdb::kinvalidsample;
using wfdb::SignalFailure;
using wfdb::SignalReader;

void put(std::string& out, uint32_t value, int bytes, bool bigendian = false) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = bigendian ? 8 * (bytes - 1 - i) : 8 * i;
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

// Writes stored values in a format's byte layout; format 8 as steps from initial.
std::string encode(int format, const std::vector<int>& values, int initial = 0) {
  std::string out;
  const size_t n = values.size();
  switch (format) {
    case 8:
      for (int v : values) {
        const int step = v - initial;
        EXPECT_TRUE(step >= -128 && step <= 127) << "the test's values step too far";
        out.push_back(static_cast<char>(step));
        initial = v;
      }
      break;
    case 16:
    case 24:
    case 32:
      for (int v : values) put(out, static_cast<uint32_t>(v), format / 8);
      break;
    case 61:
      for (int v : values) put(out, static_cast<uint32_t>(v), 2, true);
      break;
    case 80:
      for (int v : values) put(out, static_cast<uint32_t>(v + 128), 1);
      break;
    case 160:
      for (int v : values) put(out, static_cast<uint32_t>(v + 32768), 2);
      break;
    case 212:
      for (size_t i = 0; i < n; i += 2) {
        const uint32_t a = static_cast<uint32_t>(values[i]) & 0xfff;
        const uint32_t b = i + 1 < n ? static_cast<uint32_t>(values[i + 1]) & 0xfff : 0;
        out.push_back(static_cast<char>(a & 0xff));
        out.push_back(static_cast<char>((a >> 8) | (b >> 8) << 4));
        if (i + 1 < n) out.push_back(static_cast<char>(b & 0xff));
      }
      break;
    case 310:
      for (size_t i = 0; i < n; i += 3) {
        const auto at = [&](size_t k) {
          return k < n ? static_cast<uint32_t>(values[k]) & 0x3ff : 0u;
        };
        put(out, at(i) << 1 | (at(i + 2) & 0x1f) << 11, 2);
        if (i + 1 < n) put(out, at(i + 1) << 1 | (at(i + 2) >> 5) << 11, 2);
      }
      break;
    case 311:
      for (size_t i = 0; i < n; i += 3) {
        const auto at = [&](size_t k) {
          return k < n ? static_cast<uint32_t>(values[k]) & 0x3ff : 0u;
        };
        const uint32_t word = at(i) | at(i + 1) << 10 | at(i + 2) << 20;
        put(out, word, i + 2 < n ? 4 : i + 1 < n ? 3 : 2);
      }
      break;
    default:
      ADD_FAILURE() << "no encoder for format " << format;
  }
  return out;
}

// A FLAC stream holding one channel per signal, all of the same length, in blocks of 16 so that
// even a small fixture holds several.
std::string encodeflac(int bits, const std::vector<std::vector<int>>& channels) {
  const std::string stream = flacstream(bits, channels, 16);
  EXPECT_FALSE(stream.empty()) << "libFLAC's encoder refused the test's values";
  return stream;
}

int checksum(const std::vector<int>& values) {
  uint16_t sum = 0;
  for (int v : values) sum = static_cast<uint16_t>(sum + static_cast<uint16_t>(v));
  return static_cast<int16_t>(sum);
}

// Frames of several signals, signal s holding spf[s] values per frame, in the order of a file.
std::vector<int> interleave(const std::vector<std::vector<int>>& signals,
                            const std::vector<int>& spf) {
  std::vector<int> out;
  const size_t frames = signals[0].size() / static_cast<size_t>(spf[0]);
  for (size_t f = 0; f < frames; ++f) {
    for (size_t s = 0; s < signals.size(); ++s) {
      for (int j = 0; j < spf[s]; ++j) out.push_back(signals[s][f * spf[s] + j]);
    }
  }
  return out;
}

struct Decoded {
  bool opened = false;
  std::vector<int> digital;
  std::vector<float> physical;
  SignalFailure failure = SignalFailure::none;
  std::string error;
  wfdb::SignalDescription description;
};

// Reads the whole signal in uneven pieces, so that reads end anywhere in a frame or a block.
Decoded decode(const ScratchDir& dir, const std::string& record, int signal) {
  Decoded result;
  SignalReader reader;
  result.opened = reader.open(record, signal, {dir.path().string()});
  result.description = reader.description();
  if (result.opened) {
    const size_t pieces[] = {1, 7, 4096, 3, 10000};
    for (size_t i = 0;; ++i) {
      const size_t want = pieces[i % 5];
      std::vector<int> digital(want);
      std::vector<float> physical(want);
      const size_t got = reader.read(digital.data(), physical.data(), want);
      result.digital.insert(result.digital.end(), digital.begin(), digital.begin() + got);
      result.physical.insert(result.physical.end(), physical.begin(), physical.begin() + got);
      if (got < want) break;
    }
  }
  result.failure = reader.failure();
  result.error = reader.error();
  return result;
}

// Decodes signal 0 (or signal) of a record under header whose signal file rec.dat is a pipe, into
// which feed writes from another thread.
Decoded decodepiped(const std::string& header, const std::function<void(int fd)>& feed,
                    int signal = 0) {
  ScratchDir piped;
  piped.write("rec.hea", header);
  const std::string fifo = (piped.path() / "rec.dat").string();
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    feed(fd);
    ::close(fd);
  });
  Decoded decoded = decode(piped, "rec", signal);
  writer.join();
  return decoded;
}

std::vector<int> withinvalid(std::vector<int> values, int marker) {
  for (int& v : values) {
    if (v == marker) v = kinvalidsample;
  }
  return values;
}

struct FormatCase {
  int format;
  int low, high;  // the range of values the format stores
  bool hasinvalid;
  int invalid;
};

const FormatCase kformats[] = {
    {8, -300, 300, false, 0},
    {16, -32768, 32767, true, -32768},
    {24, -8388608, 8388607, true, -8388608},
    {32, INT_MIN, INT_MAX, true, INT_MIN},
    {61, -32768, 32767, true, -32768},
    {80, -128, 127, true, -128},
    {160, -32768, 32767, true, -32768},
    {212, -2048, 2047, true, -2048},
    {310, -512, 511, true, -512},
    {311, -512, 511, true, -512},
    {508, -128, 127, true, -128},
    {516, -32768, 32767, true, -32768},
    {524, -8388608, 8388607, true, -8388608},
};

// Values spread over the format's range, its ends (the invalid marker among them) included. For
// format 8, small steps that wander far from the start.
std::vector<int> samplevalues(const FormatCase& c, size_t count, uint32_t seed) {
  std::vector<int> values;
  int64_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1664525u + 1013904223u;
    if (c.format == 8) {
      v += static_cast<int>(seed >> 24) - 128;
      values.push_back(static_cast<int>(v));
      continue;
    }
    const int64_t span = static_cast<int64_t>(c.high) - c.low + 1;
    int64_t value = c.low + static_cast<int64_t>(seed % static_cast<uint64_t>(span));
    if (i % 5 == 1) value = c.high;
    if (i % 7 == 2) value = c.low;
    values.push_back(static_cast<int>(value));
  }
  return values;
}

// Two signals in one file, the second with three samples per frame; frame counts that leave a
// block of 212, 310 and 311 part-filled at the end.
TEST(SignalReader, EveryFormatDecodesInterleavedSignalsWithSamplesPerFrame) {
  for (const FormatCase& c : kformats) {
    SCOPED_TRACE("format " + std::to_string(c.format));
    const bool flac = c.format > 500;
    const int spf = 3, frames = flac ? 41 : 37;  // FLAC streams hold equal channels
    const std::vector<int> first =
        samplevalues(c, static_cast<size_t>(flac ? frames * spf : frames), 7);
    const std::vector<int> second = samplevalues(c, static_cast<size_t>(frames * spf), 99);
    const int initial0 = c.format == 8 ? first[0] - 5 : 0;
    const int initial1 = c.format == 8 ? second[0] + 3 : 0;
    ScratchDir dir;
    std::string data;
    if (flac) {
      data = encodeflac((c.format - 500), {first, second});
    } else {
      const std::vector<int> stored = interleave({first, second}, {1, spf});
      if (c.format == 8) {
        // Steps are taken within each signal: encode each signal's steps, then interleave them.
        std::string a = encode(8, first, initial0), b = encode(8, second, initial1);
        for (int f = 0; f < frames; ++f) {
          data += a[static_cast<size_t>(f)];
          data += b.substr(static_cast<size_t>(f * spf), spf);
        }
      } else {
        data = encode(c.format, stored);
      }
    }
    dir.write("rec.dat", data);
    const std::string x0 = flac ? "x3" : "";
    dir.write("rec.hea", "rec 2 100 " + std::to_string(frames) + "\n" + "rec.dat " +
                             std::to_string(c.format) + x0 + " 12.5(-3)/uV 12 0 " +
                             std::to_string(initial0) + " " + std::to_string(checksum(first)) +
                             " 0 first\n" + "rec.dat " + std::to_string(c.format) + "x3 8 12 0 " +
                             std::to_string(initial1) + " " + std::to_string(checksum(second)) +
                             " 0 second\n");
    const std::vector<int> want0 = c.hasinvalid ? withinvalid(first, c.invalid) : first;
    const std::vector<int> want1 = c.hasinvalid ? withinvalid(second, c.invalid) : second;

    const Decoded a = decode(dir, "rec", 0);
    ASSERT_TRUE(a.opened) << a.error;
    EXPECT_EQ(a.digital, want0);
    EXPECT_EQ(a.failure, SignalFailure::none) << a.error;
    ASSERT_EQ(a.physical.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) {
      if (want0[i] == kinvalidsample) {
        EXPECT_TRUE(std::isnan(a.physical[i]));
      } else {
        EXPECT_EQ(a.physical[i], static_cast<float>((first[i] + 3.0) / 12.5)) << i;
      }
    }
    const Decoded b = decode(dir, "rec", 1);
    EXPECT_EQ(b.digital, want1);
    EXPECT_EQ(b.failure, SignalFailure::none) << b.error;
    EXPECT_EQ(b.description.frequency, 300);
    EXPECT_EQ(b.description.samples, frames * spf);
    EXPECT_EQ(b.description.readable, frames * spf);
  }
}

// The odd tail of the bit-packed formats holds whole samples only, and padding is not one.
TEST(SignalReader, PackedFormatsEndOnTheLastWholeSample) {
  for (int format : {212, 310, 311}) {
    for (int count = 1; count <= 7; ++count) {
      SCOPED_TRACE("format " + std::to_string(format) + ", " + std::to_string(count));
      std::vector<int> values;
      for (int i = 0; i < count; ++i) values.push_back(i % 2 ? -(i * 37 % 500) : i * 53 % 500);
      ScratchDir dir;
      dir.write("rec.dat", encode(format, values));
      dir.write("rec.hea", "rec 1 250 " + std::to_string(count) + "\nrec.dat " +
                               std::to_string(format) + " 200 12 0 0 " +
                               std::to_string(checksum(values)) + " 0 s\n");
      const Decoded d = decode(dir, "rec", 0);
      EXPECT_EQ(d.digital, values);
      EXPECT_EQ(d.failure, SignalFailure::none) << d.error;
    }
  }
}

std::vector<int> ramp(int start, int count, int step = 1) {
  std::vector<int> values;
  for (int i = 0; i < count; ++i) values.push_back(start + i * step);
  return values;
}

std::vector<int> slice(const std::vector<int>& values, size_t from, size_t count) {
  return std::vector<int>(values.begin() + from, values.begin() + from + count);
}

// Files longer than one chunk of reading, from disk and from a pipe that hands out odd pieces, so
// that blocks of 212 and frames are split between reads.
TEST(SignalReader, LongFilesAndPipesSplitBlocksAndFrames) {
  std::vector<int> a, b, c;
  uint32_t seed = 1;
  const auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>((seed >> 20) % 4095) - 2047;  // -2048 would be the invalid marker
  };
  for (int f = 0; f < 30001; ++f) {
    a.push_back(next());
    b.push_back(next());
    b.push_back(next());
    c.push_back(next());
  }
  const std::string data = encode(212, interleave({a, b, c}, {1, 2, 1}));
  ScratchDir dir;
  dir.write("rec.dat", data);
  const std::string header =
      "rec 3 250\nrec.dat 212 200 12 0 0 0 0 a\n"
      "rec.dat 212x2 200 12 0 0 0 0 b\nrec.dat 212 200 12 0 0 0 0 c\n";
  dir.write("rec.hea", header);
  EXPECT_EQ(decode(dir, "rec", 1).digital, b);
  EXPECT_EQ(decode(dir, "rec", 2).digital, c);

  const Decoded d = decodepiped(
      header,
      [&](int fd) {
        for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece % 4099 + 7) {
          const size_t n = std::min(piece, data.size() - at);
          if (::write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) break;
        }
      },
      1);
  EXPECT_EQ(d.digital, b);
  EXPECT_EQ(d.failure, SignalFailure::none) << d.error;
  EXPECT_EQ(d.description.readable, -1);
}

// Skew 2 on the second signal: its sample t is stored in frame t + 2, and both signals end
// where its stored data does. The checksum counts the stored values before sample 0 too.
TEST(SignalReader, SkewShiftsTheSignalAndEndsTheRecordEarly) {
  const std::vector<int> a = ramp(100, 10), b = ramp(-50, 10, 3);
  ScratchDir dir;
  dir.write("rec.dat", encode(16, interleave({a, b}, {1, 1})));
  dir.write("rec.hea", "rec 2 250 10\nrec.dat 16 200 16 0 0 " + std::to_string(checksum(a)) +
                           " 0 a\nrec.dat 16:2 200 16 0 0 " + std::to_string(checksum(b)) +
                           " 0 b\n");
  const Decoded first = decode(dir, "rec", 0), second = decode(dir, "rec", 1);
  EXPECT_EQ(first.digital, slice(a, 0, 8));
  EXPECT_EQ(second.digital, slice(b, 2, 8));
  EXPECT_EQ(first.failure, SignalFailure::none) << first.error;
  EXPECT_EQ(second.failure, SignalFailure::none) << second.error;
  EXPECT_EQ(second.description.readable, 8);

  // A wrong checksum on either signal is still found, past the skewed end.
  dir.write("rec.hea", "rec 2 250 10\nrec.dat 16 200 16 0 0 " + std::to_string(checksum(a) + 1) +
                           " 0 a\nrec.dat 16:2 200 16 0 0 " + std::to_string(checksum(b) - 1) +
                           " 0 b\n");
  EXPECT_EQ(decode(dir, "rec", 0).failure, SignalFailure::checksum);
  EXPECT_EQ(decode(dir, "rec", 1).failure, SignalFailure::checksum);
}

// Skew is counted in the signal's own samples and the signal moves by whole frames, the nearest
// (half a frame up): its first sample is the stored one given here. The other signal, and the
// record, end where the skewed signal's stored data does.
TEST(SignalReader, SkewOfSeveralSamplesPerFrameMovesWholeFrames) {
  const struct {
    const char* format;
    int spf;
    size_t firststored;  // the stored sample that is the signal's first
  } cases[] = {
      {"16x2:4", 2, 4}, {"16x2:3", 2, 4}, {"16x3:4", 3, 3}, {"16x2:1", 2, 2},
      {"16x4:1", 4, 0}, {"16x4:2", 4, 4}, {"16:3", 1, 3},   {"16x2:0", 2, 0},
  };
  constexpr size_t kframes = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::vector<int> a = ramp(100, kframes), b = ramp(-50, kframes * c.spf, 3);
    const size_t shift = c.firststored / c.spf;  // frames
    ScratchDir dir;
    dir.write("rec.dat", encode(16, interleave({a, b}, {1, c.spf})));
    dir.write("rec.hea", "rec 2 250 " + std::to_string(kframes) + "\nrec.dat 16 200 16 0 0 " +
                             std::to_string(checksum(a)) + " 0 a\nrec.dat " + c.format +
                             " 200 16 0 0 " + std::to_string(checksum(b)) + " 0 b\n");
    const Decoded first = decode(dir, "rec", 0), second = decode(dir, "rec", 1);
    EXPECT_EQ(first.digital, slice(a, 0, kframes - shift));
    EXPECT_EQ(second.digital, slice(b, c.firststored, (kframes - shift) * c.spf));
    EXPECT_EQ(second.description.readable, static_cast<long long>((kframes - shift) * c.spf));
    EXPECT_EQ(first.failure, SignalFailure::none) << first.error;
    EXPECT_EQ(second.failure, SignalFailure::none) << second.error;
  }
}

TEST(SignalReader, ByteOffsetSkipsThePreamble) {
  const std::vector<int> values = ramp(-7, 9, 5);
  ScratchDir dir;
  dir.write("rec.dat", "PREAMBLE!" + encode(212, values));
  dir.write("rec.hea",
            "rec 1 250 9\nrec.dat 212+9 200 12 0 0 " + std::to_string(checksum(values)) + " 0 s\n");
  const Decoded d = decode(dir, "rec", 0);
  EXPECT_EQ(d.digital, values);
  EXPECT_EQ(d.failure, SignalFailure::none) << d.error;
}

// Two signal files: the record's frames end where the shorter one's data ends.
TEST(SignalReader, ASecondSignalFileEndsTheRecord) {
  const std::vector<int> a = ramp(0, 12);
  ScratchDir dir;
  dir.write("a.dat", encode(16, a));
  dir.write("b.dat", encode(80, slice(ramp(0, 9), 0, 9)));
  dir.write("nolength.hea",
            "nolength 2 250\na.dat 16 200 16 0 0 0 0 a\nb.dat 80 200 8 0 0 0 0 b\n");
  const Decoded unstated = decode(dir, "nolength", 0);
  EXPECT_EQ(unstated.digital, slice(a, 0, 9));
  EXPECT_EQ(unstated.failure, SignalFailure::none) << unstated.error;
  EXPECT_EQ(unstated.description.samples, -1);
  EXPECT_EQ(unstated.description.readable, 9);

  // With a stated length of 12 the shorter file is data lost: the samples before it, then a
  // failure that names that file.
  dir.write("stated.hea", "stated 2 250 12\na.dat 16 200 16 0 0 " + std::to_string(checksum(a)) +
                              " 0 a\nb.dat 80 200 8 0 0 0 0 b\n");
  const Decoded cut = decode(dir, "stated", 0);
  EXPECT_EQ(cut.digital, slice(a, 0, 9));
  EXPECT_EQ(cut.failure, SignalFailure::cutshort);
  EXPECT_NE(cut.error.find("b.dat"), std::string::npos) << cut.error;
}

// The stated length stops the reading; a file that ends before it is cut short; a sum that
// differs from the header is a checksum failure, reported after every sample was handed out.
TEST(SignalReader, StatedLengthCutShortAndChecksum) {
  const std::vector<int> values = ramp(-1000, 20, 97);
  struct Case {
    const char* name;
    int length;
    int checksumdelta;
    size_t expected;
    SignalFailure failure;
  } cases[] = {
      {"shorter than the file", 15, 0, 15, SignalFailure::none},
      {"cut short", 25, 0, 20, SignalFailure::cutshort},
      {"checksum mismatch", 20, 1, 20, SignalFailure::checksum},
      {"exact", 20, 0, 20, SignalFailure::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("rec.dat", encode(212, values));
    const int sum = checksum(slice(values, 0, std::min<size_t>(values.size(), c.length)));
    dir.write("rec.hea", "rec 1 250 " + std::to_string(c.length) + "\nrec.dat 212 200 12 0 0 " +
                             std::to_string(sum + c.checksumdelta) + " 0 s\n");
    const Decoded d = decode(dir, "rec", 0);
    EXPECT_EQ(d.digital, slice(values, 0, c.expected));
    EXPECT_EQ(d.failure, c.failure) << d.error;
  }
}

// A FLAC stream cut in the middle, or damaged there, is data lost: the samples before, then the
// failure.
TEST(SignalReader, DamagedFlacStreamIsReported) {
  const std::vector<int> values = ramp(-3000, 400, 17);
  const std::string stream = encodeflac(16, {values});
  const std::string header =
      "rec 1 250 400\nrec.dat 516 200 16 0 0 " + std::to_string(checksum(values)) + " 0 s\n";
  std::string damaged = stream;
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 40; ++i) damaged[i] = '\x55';
  for (const std::string& data : {stream.substr(0, stream.size() / 2), damaged}) {
    ScratchDir dir;
    dir.write("rec.hea", header);
    dir.write("rec.dat", data);
    const Decoded d = decode(dir, "rec", 0);
    EXPECT_EQ(d.failure, SignalFailure::cutshort) << d.error;
    EXPECT_LT(d.digital.size(), values.size());
    EXPECT_GT(d.digital.size(), 16u);
    EXPECT_EQ(d.digital, slice(values, 0, d.digital.size()));
  }
}

// A header checksum written past 16 bits (65135 for -401) is the same 16-bit number.
TEST(SignalReader, ChecksumIsComparedAsSixteenBits) {
  const std::vector<int> values = {-400, -1};
  ScratchDir dir;
  dir.write("rec.dat", encode(16, values));
  dir.write("rec.hea", "rec 1 250 2\nrec.dat 16 200 16 0 0 65135 0 s\n");
  EXPECT_EQ(decode(dir, "rec", 0).failure, SignalFailure::none);
}

// A signal line that stops before the checksum field states no checksum: the data, whose sum is
// not 0, is read to its stated end without a failure, in a record and in a segment.
TEST(SignalReader, AbsentChecksumIsNotChecked) {
  const std::vector<int> values = {-400, 7, 1023};
  ASSERT_NE(checksum(values), 0);
  for (const char* fields : {"16", "16 200", "16 200 16", "16 200 16 0", "16 200 16 0 5"}) {
    SCOPED_TRACE(fields);
    ScratchDir dir;
    dir.write("rec.dat", encode(16, values));
    dir.write("rec.hea", std::string("rec 1 250 3\nrec.dat ") + fields + "\n");
    const Decoded d = decode(dir, "rec", 0);
    EXPECT_EQ(d.digital, values);
    EXPECT_EQ(d.failure, SignalFailure::none) << d.error;
    dir.write("multi.hea", "multi/2 1 250 6\nrec 3\nrec 3\n");
    const Decoded m = decode(dir, "multi", 0);
    EXPECT_EQ(m.digital.size(), 6u);
    EXPECT_EQ(m.failure, SignalFailure::none) << m.error;
  }
}

// A fixed layout: the segments' samples one after another, each segment's physical values with
// its own gain and baseline; a segment's header and files are found beside the record's.
TEST(SignalReader, FixedLayoutSegmentsFollowOneAnother) {
  const std::vector<int> one = ramp(10, 6), two = ramp(-20, 4, -3);
  ScratchDir dir;
  dir.write("db/s1.dat", encode(16, one));
  dir.write("db/s1.hea",
            "s1 1 250 6\ns1.dat 16 100(10) 16 0 0 " + std::to_string(checksum(one)) + " 0 ecg\n");
  dir.write("db/s2.dat", encode(212, two));
  dir.write("db/s2.hea",
            "s2 1 250 4\ns2.dat 212 0 12 0 0 " + std::to_string(checksum(two)) + " 0 ecg\n");
  dir.write("db/rec.hea", "rec/2 1 250 10\ns1 6\ns2 4\n");
  const Decoded d = decode(dir, "db/rec", 0);
  ASSERT_TRUE(d.opened) << d.error;
  std::vector<int> expected = one;
  expected.insert(expected.end(), two.begin(), two.end());
  EXPECT_EQ(d.digital, expected);
  EXPECT_EQ(d.failure, SignalFailure::none) << d.error;
  ASSERT_EQ(d.physical.size(), 10u);
  EXPECT_EQ(d.physical[0], 0.0f);
  EXPECT_EQ(d.physical[5], static_cast<float>(5 / 100.0));
  EXPECT_EQ(d.physical[6], static_cast<float>(-20 / 200.0));  // gain 0 is 200
  EXPECT_EQ(d.description.samples, 10);

  // A checksum wrong in the second segment is found there, after the first segment's samples.
  dir.write("db/s2.hea", "s2 1 250 4\ns2.dat 212 0 12 0 0 0 0 ecg\n");
  const Decoded wrong = decode(dir, "db/rec", 0);
  EXPECT_EQ(wrong.digital, expected);
  EXPECT_EQ(wrong.failure, SignalFailure::checksum);
}

// The physical value of a stored value v: (v - baseline) / gain in double, rounded to float.
float physicalof(int v, int baseline, double gain) {
  return static_cast<float>((static_cast<double>(v) - baseline) / gain);
}

// Long signals in every format of at most 16 bits, each stored value many times over (where the
// reader may look physical values up rather than compute each one): every sample's float is the
// expression's, the invalid marker nan. Then segments of other gains and baselines in turn, and
// a FLAC stream wider than its format says.
TEST(SignalReader, PhysicalValuesOfLongSignalsAreTheExpressionsFloats) {
  const auto check = [](const Decoded& d, const std::vector<int>& values, size_t from, size_t to,
                        int invalid, int baseline, double gain) {
    ASSERT_EQ(d.physical.size(), values.size());
    size_t wrong = 0;
    for (size_t i = from; i < to; ++i) {
      const bool ok = values[i] == invalid ? std::isnan(d.physical[i])
                                           : d.physical[i] == physicalof(values[i], baseline, gain);
      if (!ok && wrong++ < 3) ADD_FAILURE() << "sample " << i << " of value " << values[i];
    }
    EXPECT_EQ(wrong, 0u);
  };
  for (const FormatCase& c : kformats) {
    if (!c.hasinvalid || c.low < -32768) continue;
    SCOPED_TRACE("format " + std::to_string(c.format));
    const std::vector<int> values =
        samplevalues(c, 9 * static_cast<size_t>(c.high - c.low + 1) + 11, 5);
    ScratchDir dir;
    dir.write("rec.dat",
              c.format > 500 ? encodeflac(c.format - 500, {values}) : encode(c.format, values));
    dir.write("rec.hea", "rec 1 250 " + std::to_string(values.size()) + "\nrec.dat " +
                             std::to_string(c.format) + " 3.7(-41)/mV 16 0 0 " +
                             std::to_string(checksum(values)) + " 0 s\n");
    const Decoded d = decode(dir, "rec", 0);
    EXPECT_EQ(d.failure, SignalFailure::none) << d.error;
    check(d, values, 0, values.size(), c.invalid, -41, 3.7);
  }

  // Format 212 in four segments: the first's gain and baseline again in the third, the fourth's
  // baseline alone differs.
  const std::pair<const char*, std::pair<int, double>> gains[] = {
      {"3.7(-41)", {-41, 3.7}}, {"200", {0, 200}}, {"3.7(-41)", {-41, 3.7}}, {"3.7(5)", {5, 3.7}}};
  const FormatCase& c212 = kformats[7];
  ASSERT_EQ(c212.format, 212);
  constexpr size_t kpart = 40000;
  const std::vector<int> values = samplevalues(c212, 4 * kpart, 11);
  ScratchDir dir;
  std::string top = "rec/4 1 250 " + std::to_string(4 * kpart) + "\n";
  for (size_t k = 0; k < 4; ++k) {
    const std::vector<int> part = slice(values, k * kpart, kpart);
    const std::string name = "s" + std::to_string(k);
    dir.write(name + ".dat", encode(212, part));
    dir.write(name + ".hea", name + " 1 250 " + std::to_string(kpart) + "\n" + name + ".dat 212 " +
                                 gains[k].first + " 12 0 0 " + std::to_string(checksum(part)) +
                                 " 0 s\n");
    top += name + " " + std::to_string(kpart) + "\n";
  }
  dir.write("rec.hea", top);
  const Decoded d = decode(dir, "rec", 0);
  EXPECT_EQ(d.failure, SignalFailure::none) << d.error;
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE("segment " + std::to_string(k));
    check(d, values, k * kpart, (k + 1) * kpart, -2048, gains[k].second.first,
          gains[k].second.second);
  }

  // 24-bit samples under format 516, held in the table's neighbours, are refused (below).
}

// A FLAC stream with samples wider than its format holds is refused, at open from a file and
// while reading from a pipe: its values would leave the format's range, and in 508 a 16-bit -128
// would be taken for the invalid marker.
TEST(SignalReader, FlacStreamWiderThanItsFormatIsRefused) {
  const struct { int format, bits; } cases[] = {{508, 16}, {516, 24}, {508, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.format) + ", " + std::to_string(c.bits) + " bits");
    const std::vector<int> values = {-128, 5, 300, -129, 7, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::string stream = encodeflac(c.bits, {values});
    const std::string header =
        "rec 1 250\nrec.dat " + std::to_string(c.format) + " 200 16 0 0 0 0 s\n";
    ScratchDir dir;
    dir.write("rec.hea", header);
    dir.write("rec.dat", stream);
    SignalReader reader;
    EXPECT_FALSE(reader.open("rec", 0, {dir.path().string()}));
    EXPECT_EQ(reader.failure(), SignalFailure::unreadable);
    EXPECT_NE(reader.error().find(std::to_string(c.bits) + " bits per sample"), std::string::npos)
        << reader.error();

    const Decoded d = decodepiped(header, [&](int fd) {
      const ssize_t written = ::write(fd, stream.data(), stream.size());
      EXPECT_EQ(written, static_cast<ssize_t>(stream.size()));
    });
    EXPECT_TRUE(d.digital.empty());
    EXPECT_EQ(d.failure, SignalFailure::cutshort);
    EXPECT_NE(d.error.find(std::to_string(c.bits) + " bits per sample"), std::string::npos)
        << d.error;
  }
  // A narrower stream holds values the format holds.
  ScratchDir dir;
  const std::vector<int> values = {-127, 127, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  dir.write("rec.hea", "rec 1 250\nrec.dat 524 200 16 0 0 0 0 s\n");
  dir.write("rec.dat", encodeflac(8, {values}));
  const Decoded narrow = decode(dir, "rec", 0);
  EXPECT_EQ(narrow.digital, values);
  EXPECT_EQ(narrow.failure, SignalFailure::none) << narrow.error;
}

// The stream's own count of samples per channel (STREAMINFO), set to total.
std::string withstatedtotal(std::string stream, uint64_t total) {
  // "fLaC", a block header, then 13 bytes into STREAMINFO the count's top 4 bits, low 32 after.
  unsigned char* info = reinterpret_cast<unsigned char*>(stream.data()) + 8;
  info[13] = static_cast<unsigned char>((info[13] & 0xf0) | ((total >> 32) & 0x0f));
  for (int k = 0; k < 4; ++k) info[14 + k] = static_cast<unsigned char>(total >> (24 - 8 * k));
  return stream;
}

// What a FLAC stream holds is read, whatever its stream information counts: a count short of the
// data, with and without a stated length; a stream that holds fewer samples than it states is
// cut short; damage after the first blocks of a stream that states no count is a failure, not
// the end of the signal.
TEST(SignalReader, FlacStreamIsReadForWhatItHolds) {
  std::vector<int> values;
  for (int i = 0; i < 20000; ++i) values.push_back((i * 7919) % 60001 - 30000);
  const std::string stream = encodeflac(16, {values});
  const std::string sum = std::to_string(checksum(values));
  const struct {
    const char* name;
    uint64_t total;  // the stream information's count
    const char* length;
    size_t samples;
    SignalFailure failure;
  } cases[] = {
      {"as stated", 20000, "", 20000, SignalFailure::none},
      {"undercounted", 100, "", 20000, SignalFailure::none},
      {"undercounted, stated length", 100, "20000", 20000, SignalFailure::none},
      {"not counted", 0, "", 20000, SignalFailure::none},
      {"overcounted", 20001, "", 20000, SignalFailure::cutshort},
      {"overcounted, stated length", 30000, "20000", 20000, SignalFailure::none},
  };
  for (const auto& c : cases) {
    for (const int preamble : {0, 11}) {
      SCOPED_TRACE(std::string(c.name) + ", preamble " + std::to_string(preamble));
      ScratchDir dir;
      dir.write("rec.hea", std::string("rec 1 250 ") + c.length + "\nrec.dat 516+" +
                               std::to_string(preamble) + " 200 16 0 0 " + (*c.length ? sum : "") +
                               "\n");
      dir.write("rec.dat",
                std::string(static_cast<size_t>(preamble), 'P') + withstatedtotal(stream, c.total));
      const Decoded d = decode(dir, "rec", 0);
      EXPECT_EQ(d.digital, slice(values, 0, c.samples));
      EXPECT_EQ(d.failure, c.failure) << d.error;
      if (c.failure == SignalFailure::none) {
        EXPECT_EQ(d.description.readable, 20000);
      }
    }
  }

  // Damage past the first 4096 samples of a stream that states no count: cut in a block, or
  // overwritten there.
  const std::string uncounted = withstatedtotal(stream, 0);
  std::string overwritten = uncounted;
  for (size_t i = uncounted.size() / 4; i < uncounted.size() / 4 + 40; ++i) overwritten[i] = 'U';
  for (const std::string& data : {uncounted.substr(0, uncounted.size() / 4 + 7), overwritten}) {
    ScratchDir dir;
    dir.write("rec.hea", "rec 1 250\nrec.dat 516 200 16 0 0\n");
    dir.write("rec.dat", data);
    const Decoded d = decode(dir, "rec", 0);
    EXPECT_EQ(d.failure, SignalFailure::cutshort) << d.error;
    EXPECT_GE(d.digital.size(), 4096u);
    EXPECT_LT(d.digital.size(), values.size());
    EXPECT_EQ(d.digital, slice(values, 0, d.digital.size()));
  }
}

// Bytes that are not a FLAC stream at all, named as one: a failure, and from an endless supply of
// zeros (a pipe here, /dev/zero by name) within a bounded number of bytes.
TEST(SignalReader, DataThatIsNotFlacFailsSoon) {
  ScratchDir dir;
  dir.write("rec.hea", "rec 1 250\nrec.dat 516 200 16 0 0\n");
  dir.write("rec.dat", std::string(100000, '\0'));
  const Decoded zeros = decode(dir, "rec", 0);
  EXPECT_TRUE(zeros.digital.empty());
  EXPECT_EQ(zeros.failure, SignalFailure::cutshort) << zeros.error;

  constexpr size_t klimit = 256 << 20;
  size_t written = 0;
  const Decoded endless = decodepiped("rec 1 250\nrec.dat 516 200 16 0 0\n", [&](int fd) {
    // Writing on once the reader has gone fails with EPIPE, not the signal.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const std::string block(65536, '\0');
    while (written < klimit) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
  });
  EXPECT_EQ(endless.failure, SignalFailure::cutshort) << endless.error;
  EXPECT_LT(written, size_t{4} << 20);
}

// A preamble on a signal file that is a pipe is read past, in the plain formats and in FLAC; a pipe
// that ends within it holds no sample.
TEST(SignalReader, PreambleOfAPipeIsReadPast) {
  const std::vector<int> values = ramp(-5, 40, 3);
  for (const int format : {16, 212, 516}) {
    for (const size_t preamble : {size_t{1}, size_t{4096}, size_t{70001}}) {
      SCOPED_TRACE(std::to_string(format) + "+" + std::to_string(preamble));
      const std::string data = std::string(preamble, 'P') +
                               (format == 516 ? encodeflac(16, {values}) : encode(format, values));
      const std::string header = "rec 1 250 40\nrec.dat " + std::to_string(format) + "+" +
                                 std::to_string(preamble) + " 200 16 0 0 " +
                                 std::to_string(checksum(values)) + " 0 s\n";
      const auto feed = [](const std::string& bytes) {
        return [bytes](int fd) {
          for (size_t at = 0; at < bytes.size();) {
            const ssize_t n =
                ::write(fd, bytes.data() + at, std::min<size_t>(bytes.size() - at, 999));
            if (n <= 0) break;
            at += static_cast<size_t>(n);
          }
        };
      };
      const Decoded d = decodepiped(header, feed(data));
      EXPECT_EQ(d.digital, values);
      EXPECT_EQ(d.failure, SignalFailure::none) << d.error;
      const Decoded cut = decodepiped(header, feed(data.substr(0, preamble - 1)));
      EXPECT_TRUE(cut.digital.empty());
      EXPECT_EQ(cut.failure, SignalFailure::cutshort) << cut.error;
    }
  }
}

// A signal file whose preamble reaches past its end holds no sample: data lost, with any offset up
// to the largest.
TEST(SignalReader, ByteOffsetPastTheEndIsCutShort) {
  for (const int format : {16, 212, 516}) {
    for (const char* offset : {"40", "1000000", "9223372036854775807"}) {
      SCOPED_TRACE(std::to_string(format) + "+" + offset);
      const std::vector<int> values = ramp(-5, 17);
      ScratchDir dir;
      dir.write("rec.dat", format == 516 ? encodeflac(16, {values}) : encode(format, values));
      dir.write("rec.hea", "rec 1 250 17\nrec.dat " + std::to_string(format) + "+" + offset +
                               " 200 16 0 0 " + std::to_string(checksum(values)) + " 0 s\n");
      const Decoded d = decode(dir, "rec", 0);
      ASSERT_TRUE(d.opened) << d.error;
      EXPECT_TRUE(d.digital.empty());
      EXPECT_EQ(d.failure, SignalFailure::cutshort) << d.error;
    }
  }
}

// Skew that ends a segment's data early ends the record there, as it would a record of one
// segment: the later segments are not read, and that is no failure.
TEST(SignalReader, SkewInASegmentEndsTheRecord) {
  const std::vector<int> a = ramp(1, 5), b = ramp(40, 5);
  ScratchDir dir;
  dir.write("s1.dat", encode(16, interleave({a, b}, {1, 1})));
  dir.write("s1.hea", "s1 2 250 5\ns1.dat 16 200 16 0 0 " + std::to_string(checksum(a)) +
                          " 0 a\ns1.dat 16:1 200 16 0 0 " + std::to_string(checksum(b)) + " 0 b\n");
  dir.write("s2.dat", encode(16, interleave({a, b}, {1, 1})));
  dir.write("s2.hea", "s2 2 250 5\ns2.dat 16 200 16 0 0 0 0 a\ns2.dat 16 200 16 0 0 0 0 b\n");
  dir.write("rec.hea", "rec/2 2 250 10\ns1 5\ns2 5\n");
  const Decoded d = decode(dir, "rec", 0);
  EXPECT_EQ(d.digital, slice(a, 0, 4));
  EXPECT_EQ(d.failure, SignalFailure::none) << d.error;
  EXPECT_EQ(d.description.readable, 4);
  SignalReader reader;
  ASSERT_TRUE(reader.open("rec", 1, {dir.path().string()}));
  EXPECT_FALSE(reader.skip(6));
  EXPECT_EQ(reader.failure(), SignalFailure::none);
}

// A variable layout: the signal is found by description in each segment; a segment without it
// and a null segment are invalid samples; values come onto the layout's scale, rounded half up.
TEST(SignalReader, VariableLayoutMatchesDescriptionsAndRescales) {
  ScratchDir dir;
  dir.write("rec.hea", "rec/4 2 125 9\nrec_layout 0\nseg1 3\n~ 2\nseg2 4\n");
  dir.write("rec_layout.hea",
            "rec_layout 2 125 0\n~ 0 1.25(-100)/mV 12 0 0 0 0 II\n~ 0 10/mmHg 12 0 0 0 0 ABP\n");
  const std::vector<int> seg1 = {-78, -82, 3};
  dir.write("seg1.dat", encode(80, interleave({ramp(1, 3), seg1}, {1, 1})));
  dir.write("seg1.hea", "seg1 2 125 3\nseg1.dat 80 10 8 0 0 6 0 ABP\nseg1.dat 80 1 8 0 0 " +
                            std::to_string(checksum(seg1)) + " 0 II\n");
  const std::vector<int> seg2 = {7, 8, 9, -128};
  dir.write("seg2.dat", encode(80, seg2));
  dir.write("seg2.hea", "seg2 1 125 4\nseg2.dat 80 10 8 0 0 -104 0 ABP\n");

  const Decoded ii = decode(dir, "rec", 0);
  ASSERT_TRUE(ii.opened) << ii.error;
  const int n = kinvalidsample;
  EXPECT_EQ(ii.digital, (std::vector<int>{-197, -202, -96, n, n, n, n, n, n}));
  EXPECT_EQ(ii.failure, SignalFailure::none) << ii.error;
  EXPECT_EQ(ii.physical[0], -78.0f);  // the segment's own gain of 1
  EXPECT_TRUE(std::isnan(ii.physical[3]));

  const Decoded abp = decode(dir, "rec", 1);
  EXPECT_EQ(abp.digital, (std::vector<int>{1, 2, 3, n, n, 7, 8, 9, n}));
  EXPECT_EQ(abp.physical[5], 0.7f);
  EXPECT_EQ(abp.failure, SignalFailure::none) << abp.error;
}

// A later segment's signal file missing is found at open, before any sample is handed out.
TEST(SignalReader, MissingFileOfALaterSegmentFailsTheOpen) {
  ScratchDir dir;
  dir.write("rec.hea", "rec/2 1 250 4\ns1 2\ns2 2\n");
  dir.write("s1.hea", "s1 1 250 2\ns1.dat 16 200 16 0 0 0 0 x\n");
  dir.write("s1.dat", encode(16, {1, 2}));
  dir.write("s2.hea", "s2 1 250 2\ns2.dat 16 200 16 0 0 0 0 x\n");
  SignalReader reader;
  EXPECT_FALSE(reader.open("rec", 0, {dir.path().string()}));
  EXPECT_EQ(reader.failure(), SignalFailure::missingfile);
  EXPECT_NE(reader.error().find("s2.dat"), std::string::npos) << reader.error();

  SignalReader absent;
  EXPECT_FALSE(absent.open("rec", 1, {dir.path().string()}));
  EXPECT_EQ(absent.failure(), SignalFailure::unreadable);
}

// Skipping lands on the same samples that reading through would: within a block of 212, in a
// format-8 file whose values are running sums, across a null segment and into a later segment.
TEST(SignalReader, SkipLandsWhereReadingWould) {
  ScratchDir dir;
  const std::vector<int> a = ramp(0, 50, 7), b = ramp(5, 50, -2);
  dir.write("p.dat", encode(212, interleave({a, b}, {1, 1})));
  dir.write("p.hea", "p 2 250 50\np.dat 212 200 12 0 0 " + std::to_string(checksum(a)) +
                         " 0 a\np.dat 212 200 12 0 0 " + std::to_string(checksum(b)) + " 0 b\n");
  dir.write("d.dat", encode(8, b, 3));
  dir.write("d.hea", "d 1 250 50\nd.dat 8 200 12 0 3 " + std::to_string(checksum(b)) + " 0 b\n");
  dir.write("m.hea", "m/4 1 250 100\nm_layout 0\np 50\n~ 10\nd 40\n");
  dir.write("m_layout.hea", "m_layout 1 250 0\n~ 0 200 12 0 0 0 0 b\n");
  std::vector<int> m = b;
  m.insert(m.end(), 10, kinvalidsample);
  m.insert(m.end(), b.begin(), b.begin() + 40);

  struct Case {
    std::string record;
    int signal;
    std::vector<int> all;
  } cases[] = {{"p", 1, b}, {"d", 0, b}, {"m", 0, m}};
  for (const Case& c : cases) {
    for (long long from : {0, 1, 2, 3, 17, 49, 55, 61, 99}) {
      if (from >= static_cast<long long>(c.all.size())) continue;
      SCOPED_TRACE(c.record + " from " + std::to_string(from));
      SignalReader reader;
      ASSERT_TRUE(reader.open(c.record, c.signal, {dir.path().string()})) << reader.error();
      ASSERT_TRUE(reader.skip(from));
      std::vector<int> got(200);
      got.resize(reader.read(got.data(), nullptr, got.size()));
      EXPECT_EQ(got, slice(c.all, static_cast<size_t>(from), c.all.size() - from));
      EXPECT_EQ(reader.failure(), SignalFailure::none) << reader.error();
    }
  }
  SignalReader past;
  ASSERT_TRUE(past.open("m", 0, {dir.path().string()}));
  EXPECT_FALSE(past.skip(101));
}

// Skipping S samples lands on the samples that follow the first S when reading from the start,
// in files whose frames sit inside blocks (212, 310, 311 with one and three signals), behind a
// preamble, with several samples per frame and with skew on such a signal; S from 0 to 7 and
// around the places where the reading of a 64 KiB part of the file ends.
TEST(SignalReader, SkipLandsWhereReadingFromTheStartWould) {
  struct Signal {
    int spf = 1, skew = 0;
    size_t shift = 0;  // the frames skew moves the signal by
  };
  const struct {
    const char* name;
    int format;
    int offset;
    std::vector<Signal> signals;
    size_t wanted;
  } cases[] = {
      {"212", 212, 0, {{}}, 0},
      {"212, three signals", 212, 0, {{}, {}, {}}, 2},
      {"310", 310, 0, {{}}, 0},
      {"310, three signals", 310, 0, {{}, {}, {}}, 1},
      {"311", 311, 0, {{}}, 0},
      {"311, three signals", 311, 0, {{}, {}, {}}, 2},
      {"311, three signals, preamble", 311, 13, {{}, {}, {}}, 1},
      {"212, x2", 212, 0, {{}, {2, 0, 0}, {}}, 1},
      {"310, x3", 310, 0, {{3, 0, 0}, {}}, 0},
      {"212, x2 with skew", 212, 0, {{}, {2, 3, 2}, {}}, 1},
      {"212, beside x2 with skew", 212, 0, {{}, {2, 3, 2}, {}}, 2},
  };
  constexpr size_t kframes = 50000;
  const std::vector<long long> starts = {0,     1,     2,     3,     4,     5,     6,     7,
                                         4095,  4096,  4097,  14561, 14562, 14563, 16382, 16383,
                                         16384, 21843, 21844, 21845, 24574, 24575, 32766, 32767,
                                         43687, 43688, 43689, 49148, 49149, 49150, 99999};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<int>> values;
    std::vector<int> spf;
    size_t longest = 0;
    uint32_t seed = 17;
    for (const Signal& signal : c.signals) {
      std::vector<int> v;
      for (size_t i = 0; i < kframes * static_cast<size_t>(signal.spf); ++i) {
        seed = seed * 1664525u + 1013904223u;
        v.push_back(static_cast<int>((seed >> 22) % 1023) - 511);  // never -512, the invalid marker
      }
      values.push_back(std::move(v));
      spf.push_back(signal.spf);
      longest = std::max(longest, signal.shift);
    }
    std::string header =
        "rec " + std::to_string(c.signals.size()) + " 250 " + std::to_string(kframes) + "\n";
    for (size_t k = 0; k < c.signals.size(); ++k) {
      header += "rec.dat " + std::to_string(c.format) + "x" + std::to_string(spf[k]) + ":" +
                std::to_string(c.signals[k].skew) + "+" + std::to_string(c.offset) +
                " 200 10 0 0 " + std::to_string(checksum(values[k])) + " 0 s\n";
    }
    ScratchDir dir;
    dir.write("rec.hea", header);
    dir.write("rec.dat", std::string(static_cast<size_t>(c.offset), 'P') +
                             encode(c.format, interleave(values, spf)));
    const Signal& wanted = c.signals[c.wanted];
    const size_t from = wanted.shift * static_cast<size_t>(wanted.spf);
    const std::vector<int> all =
        slice(values[c.wanted], from, (kframes - longest) * static_cast<size_t>(wanted.spf));
    for (const long long start : starts) {
      if (start > static_cast<long long>(all.size())) continue;
      SCOPED_TRACE("from " + std::to_string(start));
      SignalReader reader;
      ASSERT_TRUE(reader.open("rec", static_cast<int>(c.wanted), {dir.path().string()}))
          << reader.error();
      ASSERT_TRUE(reader.skip(start)) << reader.error();
      // To the end from the first few starts, where the checksum is verified from 0; 40 samples
      // from the others.
      const size_t left = all.size() - static_cast<size_t>(start);
      std::vector<int> got(start < 8 ? left + 1 : std::min<size_t>(left, 40));
      got.resize(reader.read(got.data(), nullptr, got.size()));
      EXPECT_EQ(got, slice(all, static_cast<size_t>(start), got.size()));
      EXPECT_EQ(got.size(), start < 8 ? left : std::min<size_t>(left, 40));
      EXPECT_EQ(reader.failure(), SignalFailure::none) << reader.error();
    }
  }
}

// Defaults of a signal line that leaves fields out: with no baseline the baseline is the ADC
// zero (record 100's line: gain 200, ADC zero 1024, 995 stored is -0.145); format 8 with no initial
// value starts its sums from the ADC zero.
TEST(SignalReader, BaselineAndInitialValueDefaultToTheAdcZero) {
  const struct {
    const char* fields;  // after the file name
    std::string data;
    std::vector<int> digital;
    std::vector<float> physical;
    int baseline;
  } cases[] = {
      {"16 200 11 1024",
       encode(16, {995, 995, 1024, 1224}),
       {995, 995, 1024, 1224},
       {-0.145f, -0.145f, 0.0f, 1.0f},
       1024},
      {"212 200 11 1024 995",
       encode(212, {995, 995, 1011}),
       {995, 995, 1011},
       {-0.145f, -0.145f, -0.065f},
       1024},
      {"16 200(0) 11 1024", encode(16, {995, 0}), {995, 0}, {4.975f, 0.0f}, 0},
      {"16 100/mV 16 -7", encode(16, {-7, 93}), {-7, 93}, {0.0f, 1.0f}, -7},
      {"8 200 12 1024",
       std::string("\x01\xfe\x00", 3),
       {1025, 1023, 1023},
       {0.005f, -0.005f, -0.005f},
       1024},
      {"8 200(0) 12 1024", std::string("\x01\xfe", 2), {1025, 1023}, {5.125f, 5.115f}, 0},
      {"8 200 12 1024 1000", std::string("\x01\xfe", 2), {1001, 999}, {-0.115f, -0.125f}, 1024},
      {"8 200(10) 12 -3", std::string("\x05\x0f", 2), {2, 17}, {-0.04f, 0.035f}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    ScratchDir dir;
    dir.write("rec.dat", c.data);
    dir.write("rec.hea",
              "rec 1 360 " + std::to_string(c.digital.size()) + "\nrec.dat " + c.fields + "\n");
    const Decoded d = decode(dir, "rec", 0);
    ASSERT_TRUE(d.opened) << d.error;
    EXPECT_EQ(d.digital, c.digital);
    EXPECT_EQ(d.physical, c.physical);
    EXPECT_EQ(d.description.baseline, c.baseline);
    EXPECT_EQ(d.failure, SignalFailure::none) << d.error;
  }
}

// A file exactly one frame short of the stated length is data lost, whether or not the header
// states a checksum; every sample before the cut is handed out.
TEST(SignalReader, FileOneFrameShortIsCutShort) {
  const struct {
    int format;
    std::vector<int> spf;
    size_t frames;  // stated; the file holds one fewer
  } cases[] = {
      {16, {1}, 9},      {16, {1, 2}, 9},     {212, {1}, 9},   {212, {1, 1}, 9},
      {212, {1, 1}, 10}, {310, {1, 1, 1}, 7}, {310, {1}, 8},   {311, {1, 1, 1}, 7},
      {311, {1}, 8},     {311, {1}, 9},       {80, {1, 1}, 9}, {8, {1}, 9},
      {24, {2}, 5},
  };
  for (const auto& c : cases) {
    for (const bool withchecksum : {true, false}) {
      SCOPED_TRACE(std::to_string(c.format) + " with " + std::to_string(c.spf.size()) +
                   " signals, " + std::to_string(c.frames) + " frames" +
                   (withchecksum ? ", checksum" : ""));
      std::vector<std::vector<int>> values;
      for (size_t k = 0; k < c.spf.size(); ++k) {
        values.push_back(ramp(static_cast<int>(k) * 10 - 9, (c.frames - 1) * c.spf[k], 3));
      }
      std::string header =
          "rec " + std::to_string(c.spf.size()) + " 250 " + std::to_string(c.frames) + "\n";
      for (size_t k = 0; k < c.spf.size(); ++k) {
        header += "rec.dat " + std::to_string(c.format) + "x" + std::to_string(c.spf[k]) +
                  " 200 12 0" + (withchecksum ? " 0 7 0 s" : "") + "\n";
      }
      ScratchDir dir;
      dir.write("rec.hea", header);
      if (c.format == 8) {
        dir.write("rec.dat", encode(8, values[0]));
      } else {
        dir.write("rec.dat", encode(c.format, interleave(values, c.spf)));
      }
      const Decoded d = decode(dir, "rec", 0);
      EXPECT_EQ(d.digital, values[0]);
      EXPECT_EQ(d.failure, SignalFailure::cutshort) << d.error;
    }
  }
}

// Formats 310 and 311 cut after any number of bytes, with no stated length: whole blocks of four
// bytes hold three samples each. In 310 the first sample of a block lies in its first two bytes
// and the second and third need all four, so a tail of 2 or 3 bytes holds one sample; in 311 the
// samples take bits 0-9, 10-19 and 20-29 of the block, so a tail of 1 byte holds none, of 2 one
// and of 3 two.
TEST(SignalReader, PackedFormatsCutAtEveryByte) {
  const struct {
    int format;
    size_t tail[4];  // the samples a last block of 0 to 3 bytes holds
  } cases[] = {{310, {0, 0, 1, 1}}, {311, {0, 0, 1, 2}}};
  const std::vector<int> values = {-511, 511, -1, 0, 1, 300, -300, 17, 100, 256, -256, 5};
  for (const auto& c : cases) {
    const std::string whole = encode(c.format, values);
    ASSERT_EQ(whole.size(), 16u);
    for (size_t bytes = 0; bytes <= whole.size(); ++bytes) {
      SCOPED_TRACE(std::to_string(c.format) + " cut after " + std::to_string(bytes) + " bytes");
      const size_t count = bytes / 4 * 3 + c.tail[bytes % 4];
      ScratchDir dir;
      dir.write("rec.dat", whole.substr(0, bytes));
      dir.write("rec.hea", "rec 1 250\nrec.dat " + std::to_string(c.format) + " 200 10 0 0\n");
      const Decoded d = decode(dir, "rec", 0);
      EXPECT_EQ(d.digital, slice(values, 0, count));
      EXPECT_EQ(d.description.readable, static_cast<long long>(count));
      EXPECT_EQ(d.failure, SignalFailure::none) << d.error;
    }
  }
}

}  // namespace

// The public sample records, where a copy of them sits beside the project: every signal whose
// files are there decodes to its end with the header's checksum verified, the records made for
// every format start at the initial values their headers state, and a few signals begin with
// the physical values worked out by hand from their bytes and headers (record 100: 995 stored,
// no baseline so the ADC zero 1024, gain 200).
TEST(SignalReader, PublicSampleRecords) {
  const std::filesystem::path samples = WFDB_SAMPLES_DIRECTORY;
  if (!std::filesystem::is_directory(samples)) {
    GTEST_SKIP() << "skipped: the public sample records are not at " << samples;
  }
  const struct {
    const char* record;
    int signal;
    std::vector<float> physical;
  } firstvalues[] = {
      {"100", 0, {-0.145f, -0.145f, -0.145f}},
      {"100", 1, {-0.065f, -0.065f, -0.065f}},
      {"test01_00s", 1, {-0.08f, -0.06f, -0.06f, -0.07f}},
      {"test01_00s", 3, {-0.66f, -0.66f, -0.67f, -0.68f}},
      {"flac_3_constant", 1, {0.25f, 0.25f, 0.25f}},  // constant 50: checksum 30208 over 5600000
  };
  int decoded = 0, checkedphysical = 0;
  for (const auto& entry : std::filesystem::directory_iterator(samples)) {
    if (entry.path().extension() != ".hea") continue;
    const std::string record = entry.path().stem().string();
    wfdb::Header header;
    std::string error;
    ASSERT_TRUE(wfdb::parseheader(readfile(entry.path()), record, header, error)) << error;
    if (header.segmentcount) continue;
    // The frames the most skewed signal moves by: its skew in its own samples, to whole frames.
    long long maxskew = 0;
    for (const wfdb::SignalLine& line : header.signals) {
      maxskew = std::max(
          maxskew, static_cast<long long>(
                       std::floor(line.skew / static_cast<double>(line.samplesperframe) + 0.5)));
    }
    for (int signal = 0; signal < header.signalcount; ++signal) {
      SCOPED_TRACE(record + " signal " + std::to_string(signal));
      const wfdb::SignalLine& line = header.signals[static_cast<size_t>(signal)];
      SignalReader reader;
      if (!reader.open(record, signal, {samples.string()})) {
        EXPECT_EQ(reader.failure(), SignalFailure::missingfile) << reader.error();
        continue;
      }
      std::vector<int> digital(1 << 16);
      std::vector<float> physical(1 << 16);
      std::vector<float> firstphysical;
      long long count = 0;
      int first = 0;
      size_t got;
      while ((got = reader.read(digital.data(), physical.data(), digital.size())) > 0) {
        if (count == 0) {
          first = digital[0];
          firstphysical.assign(physical.begin(), physical.begin() + std::min<size_t>(got, 4));
        }
        count += static_cast<long long>(got);
      }
      EXPECT_EQ(reader.failure(), SignalFailure::none) << reader.error();
      if (header.length > 0) {
        EXPECT_EQ(count, (header.length - maxskew) * line.samplesperframe);
      }
      if (record == "binformats" || record == "flacformats") {
        EXPECT_EQ(first, line.initialvalue);
      }
      for (const auto& expected : firstvalues) {
        if (record != expected.record || signal != expected.signal) continue;
        firstphysical.resize(std::min(firstphysical.size(), expected.physical.size()));
        EXPECT_EQ(firstphysical, expected.physical);
        ++checkedphysical;
      }
      ++decoded;
    }
  }
  EXPECT_GT(decoded, 0);
  EXPECT_EQ(checkedphysical, static_cast<int>(std::size(firstvalues)));
}

// A skewed signal whose file holds frames past the stated length: the checksum sums the stated
// frames only (stored values 0 to length - 1), not the ones the skew brings into the signal's end.
TEST(SignalReader, ChecksumOfASkewedSignalStopsAtTheStatedLength) {
  const std::vector<int> a = ramp(100, 13), b = ramp(-50, 13, 3);
  ScratchDir dir;
  dir.write("rec.dat", encode(16, interleave({a, b}, {1, 1})));
  dir.write("rec.hea", "rec 2 250 10\nrec.dat 16 200 16 0 0 " +
                           std::to_string(checksum(slice(a, 0, 10))) + " 0 a\nrec.dat 16:2 200 " +
                           "16 0 0 " + std::to_string(checksum(slice(b, 0, 10))) + " 0 b\n");
  const Decoded second = decode(dir, "rec", 1);
  EXPECT_EQ(second.digital, slice(b, 2, 10));
  EXPECT_EQ(second.failure, SignalFailure::none) << second.error;
}

// A start near the largest count on a skewed signal of unknown length (a pipe): the position in
// the file is held at the largest value, past the data, so nothing is handed out.
TEST(SignalReader, SkipNearTheLargestCountOnASkewedPipeReadsNothing) {
  const std::vector<int> a = ramp(100, 40), b = ramp(-50, 40, 3);
  const std::string data = encode(16, interleave({a, b}, {1, 1}));
  ScratchDir piped;
  piped.write("rec.hea", "rec 2 250\nrec.dat 16 200 16 0 0 0 0 a\nrec.dat 16:2 200 16 0 0 0 0 b\n");
  const std::string fifo = (piped.path() / "rec.dat").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader may let the pipe go before all of it is written.
  const sighandler_t before = signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    static_cast<void>(::write(fd, data.data(), data.size()));
    ::close(fd);
  });
  SignalReader reader;
  ASSERT_TRUE(reader.open("rec", 1, {piped.path().string()})) << reader.error();
  reader.skip(LLONG_MAX - 1);
  std::vector<int> got(100);
  got.resize(reader.read(got.data(), nullptr, got.size()));
  writer.join();
  signal(SIGPIPE, before);
  EXPECT_TRUE(got.empty()) << got.size() << " samples";
}

// A layout whose scale brings a segment's lowest valid value below the smallest int: it is held
// at the smallest valid value, one above the invalid marker, never taken for an invalid sample.
TEST(SignalReader, VariableLayoutRescaleIsHeldAboveTheInvalidMarker) {
  ScratchDir dir;
  dir.write("rec.hea", "rec/2 1 125 3\nrec_layout 0\nseg 3\n");
  dir.write("rec_layout.hea", "rec_layout 1 125 0\n~ 0 100000000/mV 16 0 0 0 0 II\n");
  const std::vector<int> seg = {-32767, 0, 32767};
  dir.write("seg.dat", encode(16, seg));
  dir.write("seg.hea",
            "seg 1 125 3\nseg.dat 16 1 16 0 0 " + std::to_string(checksum(seg)) + " 0 II\n");
  const Decoded ii = decode(dir, "rec", 0);
  ASSERT_TRUE(ii.opened) << ii.error;
  EXPECT_EQ(ii.digital, (std::vector<int>{INT_MIN + 1, 0, INT_MAX}));
  EXPECT_EQ(ii.failure, SignalFailure::none) << ii.error;
}

// A FLAC stream whose only metadata block is its STREAMINFO (the block marked last) is checked at
// open like any other: too wide a stream for its format, or fewer channels than the file's
// signals, is refused.
TEST(SignalReader, FlacStreamWithOnlyItsStreamInfoIsCheckedAtOpen) {
  // Drops the metadata blocks after STREAMINFO and marks STREAMINFO the last.
  const auto streaminfoonly = [](const std::string& stream) {
    size_t at = 4;
    bool last = false;
    while (!last && at + 4 <= stream.size()) {
      last = (static_cast<unsigned char>(stream[at]) & 0x80) != 0;
      at += 4 + (static_cast<size_t>(static_cast<unsigned char>(stream[at + 1])) << 16 |
                 static_cast<size_t>(static_cast<unsigned char>(stream[at + 2])) << 8 |
                 static_cast<unsigned char>(stream[at + 3]));
    }
    std::string out = stream.substr(0, 4 + 4 + 34) + stream.substr(at);
    out[4] = static_cast<char>(0x80);
    return out;
  };
  const std::vector<int> values = ramp(-300, 40, 17);
  const struct {
    std::string stream;
    std::string signals;
    std::string why;
  } cases[] = {
      {streaminfoonly(encodeflac(16, {values})), "1 250\nrec.dat 508 200 16 0 0 0 0 s\n",
       "16 bits per sample"},
      {streaminfoonly(encodeflac(16, {values})),
       "2 250\nrec.dat 516 200 16 0 0 0 0 s\nrec.dat 516 200 16 0 0 0 0 t\n",
       "1 channels for 2 signals"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(static_cast<unsigned char>(c.stream[4]), 0x80);
    ScratchDir dir;
    dir.write("rec.hea", "rec " + c.signals);
    dir.write("rec.dat", c.stream);
    SignalReader reader;
    EXPECT_FALSE(reader.open("rec", 0, {dir.path().string()}));
    EXPECT_EQ(reader.failure(), SignalFailure::unreadable);
    EXPECT_NE(reader.error().find(c.why), std::string::npos) << reader.error();
  }
  // The same stream with a format it fits is read.
  ScratchDir dir;
  dir.write("rec.hea", "rec 1 250\nrec.dat 516 200 16 0 0 0 0 s\n");
  dir.write("rec.dat", streaminfoonly(encodeflac(16, {values})));
  const Decoded d = decode(dir, "rec", 0);
  EXPECT_EQ(d.digital, values);
  EXPECT_EQ(d.failure, SignalFailure::none) << d.error;
}

// A signal caught while the reader waits for a named pipe's writer (by a handler that does not ask
// for restarts, as Python's do) is waited through: the pipe is read, not taken for a missing file.
TEST(SignalReader, ASignalCaughtWhileOpeningAPipeIsWaitedThrough) {
  struct sigaction caught = {}, before = {};
  caught.sa_handler = [](int) {};
  sigemptyset(&caught.sa_mask);
  caught.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(sigaction(SIGUSR1, &caught, &before), 0);
  const std::vector<int> values = ramp(-20, 30, 3);
  const std::string data = encode(16, values);
  ScratchDir dir;
  dir.write("rec.hea", "rec 1 250\nrec.dat 16 200 16 0 0 0 0 s\n");
  const std::string fifo = (dir.path() / "rec.dat").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  Decoded decoded;
  std::thread reader([&] {
    tid = gettid();
    decoded = decode(dir, "rec", 0);
    done = true;
  });
  const pthread_t handle = reader.native_handle();
  // Once the reader waits in openat for the pipe's writer (system call 257 on x86-64, 56
  // elsewhere; the kernel's wait_for_partner where it shows where a task waits), interrupt it.
  for (int i = 0; i < 10000 && !done; ++i) {
    if (tid != 0) {
      const std::filesystem::path task =
          std::filesystem::path("/proc/self/task") / std::to_string(tid.load());
      const std::string call = readfile(task / "syscall"), where = readfile(task / "wchan");
      if ((call.rfind("257 ", 0) == 0 || call.rfind("56 ", 0) == 0) &&
          (where == "wait_for_partner" || where == "0" || where.empty())) {
        break;
      }
    }
    usleep(1000);
  }
  pthread_kill(handle, SIGUSR1);
  // The writer comes only once the signal was delivered (the open returned to run the handler):
  // a writer that came first would end the wait before the signal did.
  const std::filesystem::path status =
      std::filesystem::path("/proc/self/task") / std::to_string(tid.load()) / "status";
  for (int i = 0; i < 10000 && !done; ++i) {
    const std::string text = readfile(status);
    const size_t pending = text.find("\nSigPnd:\t");
    if (pending == std::string::npos || text.compare(pending + 9, 16, "0000000000000000") == 0) {
      break;
    }
    usleep(1000);
  }
  while (!done) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      ::close(fd);
      break;
    }
    usleep(1000);
  }
  reader.join();
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(decoded.digital, values);
  EXPECT_EQ(decoded.failure, SignalFailure::none) << decoded.error;
}
