// The sample formats of WFDB signal files that are plain byte layouts, one decoder each: bytes in
// whole blocks to stored values, in the order the file holds them (all signals of the file).
#pragma once

#include <cstddef>

namespace wfdb {

struct SampleFormat {
  int number;
  int blocksamples;  // samples in one block: 1, or 2 (212), or 3 (310, 311)
  int blockbytes;
  // Samples complete in a final block cut after r bytes (r < blockbytes): the odd tail of 212
  // holds one sample in two bytes.
  int tailsamples[4];
  bool differences;  // format 8: each stored value is the step from the signal's previous sample
  bool hasinvalid;
  int invalid;  // the stored value that marks a missing sample, where hasinvalid
  void (*decode)(const unsigned char* bytes, size_t blocks, int* samples);
};

// EDF's 16-bit and BDF's 24-bit samples: little-endian like formats 16 and 24, but every value is
// a sample (EDF has no invalid marker). Numbers no WFDB header can state.
constexpr int kedfformat = -16;
constexpr int kbdfformat = -24;

// The format's decoder; null for the FLAC formats and for numbers that are no format.
const SampleFormat* sampleformat(int number);

bool isflacformat(int number);

// The stored value that marks a missing sample in a FLAC format, by its number.
int flacinvalid(int number);

// How many whole samples bytes of a file in the format hold.
long long samplesinbytes(const SampleFormat& format, long long bytes);

}  // namespace wfdb
