// One small function per format, each turning whole blocks of bytes into stored values.
#include "decoders.h"

#include <climits>
#include <cstdint>

namespace wfdb {
namespace {

// Sign extension of the low `bits` bits.
template <int bits>
inline int signextend(uint32_t value) {
  const uint32_t sign = 1u << (bits - 1);
  value &= (sign << 1) - 1;
  return static_cast<int>(value ^ sign) - static_cast<int>(sign);
}

void decode8(const unsigned char* bytes, size_t blocks, int* samples) {
  for (size_t i = 0; i < blocks; ++i) samples[i] = static_cast<signed char>(bytes[i]);
}

void decode16(const unsigned char* bytes, size_t blocks, int* samples) {
  for (size_t i = 0; i < blocks; ++i, bytes += 2) {
    samples[i] = static_cast<int16_t>(bytes[0] | bytes[1] << 8);
  }
}

void decode24(const unsigned char* bytes, size_t blocks, int* samples) {
  for (size_t i = 0; i < blocks; ++i, bytes += 3) {
    samples[i] = signextend<24>(bytes[0] | bytes[1] << 8 | static_cast<uint32_t>(bytes[2]) << 16);
  }
}

void decode32(const unsigned char* bytes, size_t blocks, int* samples) {
  for (size_t i = 0; i < blocks; ++i, bytes += 4) {
    samples[i] = static_cast<int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                      static_cast<uint32_t>(bytes[3]) << 24);
  }
}

void decode61(const unsigned char* bytes, size_t blocks, int* samples) {
  for (size_t i = 0; i < blocks; ++i, bytes += 2) {
    samples[i] = static_cast<int16_t>(bytes[0] << 8 | bytes[1]);
  }
}

void decode80(const unsigned char* bytes, size_t blocks, int* samples) {
  for (size_t i = 0; i < blocks; ++i) samples[i] = bytes[i] - 128;
}

void decode160(const unsigned char* bytes, size_t blocks, int* samples) {
  for (size_t i = 0; i < blocks; ++i, bytes += 2) samples[i] = (bytes[0] | bytes[1] << 8) - 32768;
}

// Two 12-bit samples in three bytes; the middle byte holds the high nibbles of both.
void decode212(const unsigned char* bytes, size_t blocks, int* samples) {
  for (size_t i = 0; i < blocks; ++i, bytes += 3, samples += 2) {
    samples[0] = signextend<12>(bytes[0] | (bytes[1] & 0x0fu) << 8);
    samples[1] = signextend<12>(bytes[2] | (bytes[1] & 0xf0u) << 4);
  }
}

// Three 10-bit samples in two little-endian words: bits 1-10 of each word, then the top five bits
// of both (the first word's are the low ones).
void decode310(const unsigned char* bytes, size_t blocks, int* samples) {
  for (size_t i = 0; i < blocks; ++i, bytes += 4, samples += 3) {
    const uint32_t first = bytes[0] | bytes[1] << 8;
    const uint32_t second = bytes[2] | bytes[3] << 8;
    samples[0] = signextend<10>(first >> 1);
    samples[1] = signextend<10>(second >> 1);
    samples[2] = signextend<10>(first >> 11 | (second >> 11) << 5);
  }
}

// Three 10-bit samples in one little-endian 32-bit word, from the low end; the top two bits unused.
void decode311(const unsigned char* bytes, size_t blocks, int* samples) {
  for (size_t i = 0; i < blocks; ++i, bytes += 4, samples += 3) {
    const uint32_t word =
        bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    samples[0] = signextend<10>(word);
    samples[1] = signextend<10>(word >> 10);
    samples[2] = signextend<10>(word >> 20);
  }
}

constexpr SampleFormat kformats[] = {
    {8, 1, 1, {0}, true, false, 0, decode8},
    {16, 1, 2, {0}, false, true, -32768, decode16},
    {24, 1, 3, {0}, false, true, -8388608, decode24},
    {32, 1, 4, {0}, false, true, INT_MIN, decode32},
    {61, 1, 2, {0}, false, true, -32768, decode61},
    {80, 1, 1, {0}, false, true, -128, decode80},
    {160, 1, 2, {0}, false, true, -32768, decode160},
    {212, 2, 3, {0, 0, 1}, false, true, -2048, decode212},
    {310, 3, 4, {0, 0, 1, 1}, false, true, -512, decode310},
    {311, 3, 4, {0, 0, 1, 2}, false, true, -512, decode311},
    {kedfformat, 1, 2, {0}, false, false, 0, decode16},
    {kbdfformat, 1, 3, {0}, false, false, 0, decode24},
};

}  // namespace

const SampleFormat* sampleformat(int number) {
  for (const SampleFormat& format : kformats) {
    if (format.number == number) return &format;
  }
  return nullptr;
}

bool isflacformat(int number) { return number == 508 || number == 516 || number == 524; }

int flacinvalid(int number) { return number == 508 ? -128 : number == 516 ? -32768 : -8388608; }

long long samplesinbytes(const SampleFormat& format, long long bytes) {
  if (bytes <= 0) return 0;
  return bytes / format.blockbytes * format.blocksamples +
         format.tailsamples[bytes % format.blockbytes];
}

}  // namespace wfdb
