// The straightforward exporter that leadexport is measured against: reads a format-212 signal
// file with one fread per pair of samples and prints the chosen signal's values with
// printf("%d\n"), as a plain decode-and-print loop does. It reads the file to its end and knows
// nothing of headers, invalid samples or checksums.
//
// usage: baseline212 file.dat signals signal
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: baseline212 file.dat signals signal\n", stderr);
    return 1;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (!in) {
    std::perror(argv[1]);
    return 1;
  }
  const long signals = std::atol(argv[2]);
  const long signal = std::atol(argv[3]);
  long sample = 0;
  unsigned char pair[3];
  while (std::fread(pair, 1, 3, in) == 3) {
    int first = pair[0] | (pair[1] & 0x0f) << 8;
    int second = pair[2] | (pair[1] & 0xf0) << 4;
    if (first >= 2048) first -= 4096;
    if (second >= 2048) second -= 4096;
    if (sample++ % signals == signal) std::printf("%d\n", first);
    if (sample++ % signals == signal) std::printf("%d\n", second);
  }
  std::fclose(in);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
