// The signal decoders on random signal files under random headers of every format. The first
// bytes of the input shape the header (format, signals, samples per frame, skew, byte offset,
// length, checksum, a skip, which of the optional fields are stated); the rest is the file, or
// is repeated to make it. The reader's digital
// and physical values, their count and its verdict must agree with a plain decoder written here,
// one sample at a time from the bytes. For FLAC the rest gives the values, encoded by libFLAC's
// encoder; or, when the header byte says so, it is the stream itself, and then only memory safety
// is checked.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "flacstream.h"
#include "fuzzsupport.h"
#include "wfdb/signalreader.h"

namespace {

constexpr int kformats[] = {8, 16, 24, 32, 61, 80, 160, 212, 310, 311, 508, 516, 524};

int signextend(unsigned value, int bits) {
  const unsigned sign = 1u << (bits - 1);
  value &= (sign << 1) - 1;
  return static_cast<int>(value ^ sign) - static_cast<int>(sign);
}

// Sample i of a plain format, if the bytes hold all of it.
bool plainsample(int format, const std::string& file, size_t i, int& value) {
  const auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<uint8_t>(file[k])); };
  const size_t n = file.size();
  switch (format) {
    case 8:
    case 80:
      if (i >= n) return false;
      value = format == 8 ? signextend(byte(i), 8) : static_cast<int>(byte(i)) - 128;
      return true;
    case 16:
    case 61:
    case 160: {
      if (2 * i + 1 >= n) return false;
      const unsigned lo = byte(2 * i), hi = byte(2 * i + 1);
      if (format == 16) value = signextend(lo | hi << 8, 16);
      if (format == 61) value = signextend(hi | lo << 8, 16);
      if (format == 160) value = static_cast<int>(lo | hi << 8) - 32768;
      return true;
    }
    case 24:
      if (3 * i + 2 >= n) return false;
      value = signextend(byte(3 * i) | byte(3 * i + 1) << 8 | byte(3 * i + 2) << 16, 24);
      return true;
    case 32:
      if (4 * i + 3 >= n) return false;
      value = static_cast<int>(byte(4 * i) | byte(4 * i + 1) << 8 | byte(4 * i + 2) << 16 |
                               byte(4 * i + 3) << 24);
      return true;
    case 212: {
      const size_t at = 3 * (i / 2);
      if (i % 2 == 0) {
        if (at + 1 >= n) return false;
        value = signextend(byte(at) | (byte(at + 1) & 0x0f) << 8, 12);
      } else {
        if (at + 2 >= n) return false;
        value = signextend(byte(at + 2) | (byte(at + 1) >> 4) << 8, 12);
      }
      return true;
    }
    case 310: {
      const size_t at = 4 * (i / 3);
      const size_t need = i % 3 == 0 ? at + 1 : at + 3;
      if (need >= n) return false;
      const unsigned w0 = byte(at) | byte(at + 1) << 8;
      const unsigned w1 = i % 3 == 0 ? 0 : byte(at + 2) | byte(at + 3) << 8;
      if (i % 3 == 0) value = signextend(w0 >> 1, 10);
      if (i % 3 == 1) value = signextend(w1 >> 1, 10);
      if (i % 3 == 2) value = signextend((w0 >> 11 & 0x1f) | (w1 >> 11 & 0x1f) << 5, 10);
      return true;
    }
    case 311: {
      const size_t at = 4 * (i / 3);
      const int r = static_cast<int>(i % 3);
      if (at + static_cast<size_t>(r) + 1 >= n) return false;
      uint32_t word = 0;
      for (size_t k = 0; k < 4 && at + k < n; ++k) word |= byte(at + k) << (8 * k);
      value = signextend(word >> (10 * r), 10);
      return true;
    }
  }
  return false;
}

int invalidof(int format) {
  switch (format) {
    case 8:
      return 0;  // none
    case 80:
    case 508:
      return -128;
    case 212:
      return -2048;
    case 310:
    case 311:
      return -512;
    case 24:
    case 524:
      return -8388608;
    case 32:
      return INT_MIN;
    default:
      return -32768;
  }
}

void writefile(const char* name, const std::string& content) {
  FILE* file = std::fopen(name, "wb");
  FUZZ_CHECK(file);
  FUZZ_CHECK(std::fwrite(content.data(), 1, content.size(), file) == content.size());
  FUZZ_CHECK(std::fclose(file) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enterscratchdirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const int format = kformats[data[0] % 13];
  const bool flac = format > 500;
  const int signals = 1 + data[1] % 3;
  const bool rawflac = flac && (data[1] & 0x80);
  int spf[3], skew[3], shift[3];
  for (int s = 0; s < 3; ++s) {
    spf[s] = 1 + data[2 + s] % 3;
    if (flac) spf[s] = spf[0];         // one FLAC stream holds channels of one length
    skew[s] = (data[2 + s] >> 4) % 8;  // in samples of the signal
    // The frames it moves the signal by, as the format notes give the deskew: the nearest whole
    // frame to skew / samples per frame, half a frame rounding up.
    shift[s] = static_cast<int>(std::floor(static_cast<double>(skew[s]) / spf[s] + 0.5));
  }
  // Which optional fields of the signal lines are stated, by the bits of the format's byte above
  // the format: a baseline (else it is the ADC zero), an ADC zero other than 0, and the initial
  // value with the checksum (else format 8 starts from the ADC zero, and nothing is checked).
  const int fields = data[0] / 13;
  const bool hasbaseline = fields & 1, hasinitial = !(fields & 2);
  const int adczero = fields & 4 ? static_cast<int8_t>(data[9]) * 5 + 1 : 0;
  const int baseline = hasbaseline ? static_cast<int8_t>(data[10]) * 3 - 7 : adczero;
  const int offset = data[5] % 8;
  const long long stated = data[6];  // 0: not stated
  const int checksumdelta = data[7] % 4 == 0 ? 1 : 0;
  const long long skipped = data[8] % 16 == 0 ? data[9] : 0;
  const size_t piece = 1 + data[10] % 64;
  // Or, by one bit of the skip's byte, the rest many times over: long enough for the reader to
  // look physical values up in a table.
  std::string rest(reinterpret_cast<const char*>(data) + 11, size - 11);
  if (data[8] & 0x40) {
    const std::string once = rest;
    while (rest.size() < 50000 && !once.empty()) rest += once;
  }

  int width = 0, position[3];
  for (int s = 0; s < signals; ++s) {
    position[s] = width;
    width += spf[s];
  }

  // Every stored value of the file in order, as the plain decoder sees it.
  std::vector<int> stored;
  std::string file;
  if (!flac) {
    file = rest;
    int value;
    while (plainsample(format, file, stored.size(), value)) stored.push_back(value);
  } else if (rawflac) {
    file = rest;
  } else {
    const int bits = format - 500, bytes = bits / 8;
    const size_t perchannel = rest.size() / static_cast<size_t>(bytes * signals);
    std::vector<std::vector<int>> channels(static_cast<size_t>(signals));
    for (size_t i = 0; i < perchannel; ++i) {
      for (int s = 0; s < signals; ++s) {
        unsigned value = 0;
        for (int b = 0; b < bytes; ++b) {
          value |= static_cast<unsigned>(static_cast<uint8_t>(
                       rest[(i * static_cast<size_t>(signals) + static_cast<size_t>(s)) *
                                static_cast<size_t>(bytes) +
                            static_cast<size_t>(b)]))
                   << (8 * b);
        }
        channels[static_cast<size_t>(s)].push_back(signextend(value, bits));
      }
    }
    if (perchannel > 0) {
      file = flacstream(bits, channels, 32);
      FUZZ_CHECK(!file.empty());
    }
    // The values in the order of a plain file, whole frames only, so that what follows is shared.
    const size_t frames = perchannel / static_cast<size_t>(spf[0]);
    for (size_t f = 0; f < frames; ++f) {
      for (int s = 0; s < signals; ++s) {
        for (int j = 0; j < spf[0]; ++j) {
          stored.push_back(channels[static_cast<size_t>(s)]
                                   [f * static_cast<size_t>(spf[0]) + static_cast<size_t>(j)]);
        }
      }
    }
  }
  writefile("rec.dat", std::string(static_cast<size_t>(offset), 'P') + file);

  // Format 8 stores steps: each signal's values are running sums from its initial value.
  const int initial = hasinitial ? static_cast<int>(static_cast<int8_t>(data[5])) : adczero;
  const long long fileframes = static_cast<long long>(stored.size()) / width;
  std::vector<std::vector<int>> values(static_cast<size_t>(signals));  // by stored frame
  for (int s = 0; s < signals; ++s) {
    unsigned sum = static_cast<unsigned>(initial);
    for (long long f = 0; f < fileframes; ++f) {
      for (int j = 0; j < spf[s]; ++j) {
        int v = stored[static_cast<size_t>(f * width + position[s] + j)];
        if (format == 8) {
          sum += static_cast<unsigned>(v);
          v = static_cast<int>(sum);
        }
        values[static_cast<size_t>(s)].push_back(v);
      }
    }
  }
  long long frames = LLONG_MAX;
  for (int s = 0; s < signals; ++s) frames = std::min(frames, std::max(0LL, fileframes - shift[s]));
  if (stated > 0) frames = std::min(frames, stated);
  const bool cutshort = stated > 0 && fileframes < stated;

  std::string header = "rec " + std::to_string(signals) + " 100" +
                       (stated > 0 ? " " + std::to_string(stated) : "") + "\n";
  std::vector<int> checksums(static_cast<size_t>(signals));
  for (int s = 0; s < signals; ++s) {
    unsigned sum = 0;
    const auto& own = values[static_cast<size_t>(s)];
    for (size_t i = 0; i < own.size() && static_cast<long long>(i) < stated * spf[s]; ++i) {
      sum += static_cast<unsigned>(own[i]);
    }
    checksums[static_cast<size_t>(s)] = static_cast<int16_t>(sum) + checksumdelta;
    header += "rec.dat " + std::to_string(format) + "x" + std::to_string(spf[s]) + ":" +
              std::to_string(skew[s]) + "+" + std::to_string(offset) + " 100" +
              (hasbaseline ? "(" + std::to_string(baseline) + ")" : "") + " 12 " +
              std::to_string(adczero);
    if (hasinitial) {
      header += " " + std::to_string(initial) + " " +
                std::to_string(checksums[static_cast<size_t>(s)]) + " 0 signal " +
                std::to_string(s);
    }
    header += "\n";
  }
  writefile("rec.hea", header);
  // Or the record twice, as the two segments of a multi-segment record, where no skew or cut
  // shortens it.
  // Either in a fixed layout, or in a variable one with a null segment between them, whose
  // gain and baseline differ from the segments'.
  const bool twice = (data[10] & 0x80) && stated > 0 && frames == stated && !rawflac;
  // Signals are found by description in a variable layout: the lines must go that far.
  const bool variable = twice && (data[7] & 0x40) && hasinitial;
  const double gains[] = {100, 12.5, 1.25, 250, 0, 33.3};
  const double layoutgain = gains[(data[7] >> 2) % 6];
  const int layoutbaseline = static_cast<int8_t>(data[9]);
  const long long nullframes = variable ? 1 + data[9] % 5 : 0;
  if (twice && !variable) {
    writefile("top.hea", "top/2 " + std::to_string(signals) + " 100 " + std::to_string(2 * stated) +
                             "\nrec " + std::to_string(stated) + "\nrec " + std::to_string(stated) +
                             "\n");
  }
  if (variable) {
    writefile("top.hea", "top/4 " + std::to_string(signals) + " 100 " +
                             std::to_string(2 * stated + nullframes) + "\ntop_layout 0\nrec " +
                             std::to_string(stated) + "\n~ " + std::to_string(nullframes) +
                             "\nrec " + std::to_string(stated) + "\n");
    std::string layout = "top_layout " + std::to_string(signals) + " 100 0\n";
    for (int s = 0; s < signals; ++s) {
      char gain[32];
      std::snprintf(gain, sizeof gain, "%g", layoutgain);
      layout += "~ 0x" + std::to_string(spf[s]) + " " + gain + "(" +
                std::to_string(layoutbaseline) + ")/mV 12 0 0 0 0 signal " + std::to_string(s) +
                "\n";
    }
    writefile("top_layout.hea", layout);
  }

  for (int s = 0; s < signals; ++s) {
    const auto& own = values[static_cast<size_t>(s)];
    std::vector<int> expected(own.begin() + std::min<long long>(own.size(), shift[s] * spf[s]),
                              own.end());
    expected.resize(static_cast<size_t>(frames * spf[s]));
    const long long length = static_cast<long long>(expected.size());
    if (format != 8) {
      for (int& v : expected) {
        if (v == invalidof(format)) v = wfdb::kinvalidsample;
      }
    }
    // Physical values from the segment's own gain of 100 and its baseline.
    std::vector<float> physicalexpected;
    for (int v : expected) {
      physicalexpected.push_back(
          v == wfdb::kinvalidsample
              ? NAN
              : static_cast<float>((static_cast<double>(v) - baseline) / 100.0));
    }
    if (variable) {
      // On the layout's scale, written out as the format notes give the rescale of a variable
      // layout, not taken from the reader: a segment's value d becomes
      // floor((d - segment baseline) * layout gain / segment gain + layout baseline + 0.5),
      // a gain of 0 counting as 200.
      const double gain = layoutgain == 0 ? 200 : layoutgain;
      constexpr double segmentgain = 100;
      for (int& v : expected) {
        if (v == wfdb::kinvalidsample) continue;
        const double scaled = std::floor((static_cast<double>(v) - baseline) * gain / segmentgain +
                                         layoutbaseline + 0.5);
        v = scaled >= INT_MAX         ? INT_MAX
            : scaled <= INT_MIN + 1.0 ? INT_MIN + 1
                                      : static_cast<int>(scaled);
      }
    }
    const std::vector<int> once = expected;
    if (variable) expected.insert(expected.end(), nullframes * spf[s], wfdb::kinvalidsample);
    if (twice) expected.insert(expected.end(), once.begin(), once.end());
    const std::vector<float> physicalonce = physicalexpected;
    if (variable) physicalexpected.insert(physicalexpected.end(), nullframes * spf[s], NAN);
    if (twice) {
      physicalexpected.insert(physicalexpected.end(), physicalonce.begin(), physicalonce.end());
    }

    wfdb::SignalReader reader;
    if (!reader.open(twice ? "top" : "rec", s, {"."})) {
      // Only a stream of the fuzzer's own may state fewer channels than the header's signals.
      FUZZ_CHECK(rawflac && reader.failure() == wfdb::SignalFailure::unreadable);
      continue;
    }
    const bool skips = skipped > 0;
    const long long available = static_cast<long long>(expected.size());
    if (skips) {
      const bool inside = reader.skip(skipped);
      if (!rawflac) FUZZ_CHECK(inside == (skipped <= available));
      if (!inside) continue;
    }
    std::vector<int> got;
    std::vector<float> gotphysical;
    std::vector<int> chunk(piece);
    std::vector<float> physical(piece);
    while (true) {
      const size_t n = reader.read(chunk.data(), physical.data(), piece);
      got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
      gotphysical.insert(gotphysical.end(), physical.begin(),
                         physical.begin() + static_cast<long>(n));
      if (n < piece) break;
      if (got.size() > (1u << 24)) break;
    }
    if (rawflac) continue;  // garbage streams: memory safety only

    // A segment's checksum is checked when it was read from its start: a failing one ends the
    // reading after that segment.
    wfdb::SignalFailure verdict = wfdb::SignalFailure::none;
    long long end = available;
    if (cutshort) {
      verdict = wfdb::SignalFailure::cutshort;
    } else if (checksumdelta != 0 && stated > 0 && hasinitial) {
      if (!skips) {
        verdict = wfdb::SignalFailure::checksum;
        end = length;
      } else if (twice && skipped <= length + nullframes * spf[s]) {
        verdict = wfdb::SignalFailure::checksum;
      }
    }
    const long long from = skips ? skipped : 0;
    FUZZ_CHECK(static_cast<long long>(got.size()) == end - from);
    for (size_t i = 0; i < got.size(); ++i) {
      FUZZ_CHECK(got[i] == expected[static_cast<size_t>(from) + i]);
      const float want = physicalexpected[static_cast<size_t>(from) + i];
      FUZZ_CHECK(std::isnan(want) ? std::isnan(gotphysical[i]) : gotphysical[i] == want);
    }
    FUZZ_CHECK(reader.failure() == verdict);
  }
  std::remove("top.hea");
  std::remove("top_layout.hea");
  std::remove("rec.dat");
  std::remove("rec.hea");
  return 0;
}
