// Writes a FLAC stream for records.py, which has no encoder of its own (the records of the Python
// tests and benchmark): interleaved little-endian 32-bit samples on standard input, the stream on
// standard output.
//   flacwrite BITS CHANNELS BLOCKSIZE < samples > file
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flacstream.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: flacwrite BITS CHANNELS BLOCKSIZE < samples > file\n", stderr);
    return 1;
  }
  const int bits = std::atoi(argv[1]);
  const int channels = std::atoi(argv[2]);
  const unsigned blocksize = static_cast<unsigned>(std::atoi(argv[3]));
  std::vector<std::vector<int>> columns(static_cast<size_t>(channels));
  int32_t value;
  for (size_t i = 0; std::fread(&value, sizeof value, 1, stdin) == 1; ++i) {
    columns[i % columns.size()].push_back(value);
  }
  const std::string stream = flacstream(bits, columns, blocksize);
  if (stream.empty() || std::fwrite(stream.data(), 1, stream.size(), stdout) != stream.size()) {
    std::fputs("flacwrite: the encoder refused the samples\n", stderr);
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
