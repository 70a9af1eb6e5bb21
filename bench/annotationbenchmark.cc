// The annotation reader's benchmark: leadexport --annotations on generated MIT annotation files of
// 1 and 10 million annotations (SKIPs, NUM changes and AUX texts among them), pinned to one
// processor, writing to /dev/null: time per annotation, and peak memory at both lengths, which
// stays the same.
//
// usage: annotationbenchmark LEADEXPORT WORKDIRECTORY
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchsupport.h"

namespace {

void word(std::string& out, int code, int number) {
  out += static_cast<char>(number & 0xff);
  out += static_cast<char>(code << 2 | number >> 8);
}

// count annotations: beats 100 to 400 samples apart, a NUM change every 97, an AUX text of 1 to
// 40 bytes every 50, a SKIP of a minute every 1000.
bool writeannotations(const std::filesystem::path& path, long long count) {
  std::ofstream file(path, std::ios::binary);
  std::string block;
  unsigned state = 1;
  for (long long i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    if (i % 1000 == 999) {
      word(block, 59, 0);
      const unsigned skip = 60 * 250;
      word(block, static_cast<int>(skip >> 26), static_cast<int>(skip >> 16 & 0x3ff));
      word(block, static_cast<int>(skip >> 10 & 0x3f), static_cast<int>(skip & 0x3ff));
    }
    word(block, i % 7 == 0 ? 5 : 1, 100 + static_cast<int>(state >> 8) % 300);
    if (i % 97 == 0) word(block, 60, static_cast<int>(i / 97 % 1024));
    if (i % 50 == 0) {
      const int length = 1 + static_cast<int>(state >> 20) % 40;
      word(block, 63, length);
      for (int k = 0; k < length + (length & 1); ++k) block += static_cast<char>('a' + k % 26);
    }
    if (block.size() > (1 << 20)) {
      file.write(block.data(), static_cast<std::streamsize>(block.size()));
      block.clear();
    }
  }
  word(block, 0, 0);
  file.write(block.data(), static_cast<std::streamsize>(block.size()));
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: annotationbenchmark LEADEXPORT WORKDIRECTORY\n", stderr);
    return 1;
  }
  const std::string leadexport = std::filesystem::absolute(argv[1]).string();
  const std::filesystem::path work = argv[2];
  std::filesystem::create_directories(work);
  const int processor = std::max(sched_getcpu(), 0);
  std::printf("leadexport --annotations > /dev/null, pinned to processor %d, median of 3 rounds\n",
              processor);
  for (const long long count : {1000000LL, 10000000LL}) {
    const std::string name = "rec" + std::to_string(count);
    {
      std::ofstream header(work / (name + ".hea"));
      header << name << " 1 250\n" << name << ".dat 16 200 16 0 0 0 0 ECG\n";
    }
    if (!writeannotations(work / (name + ".atr"), count)) {
      std::fprintf(stderr, "annotationbenchmark: %s: cannot write\n", work.c_str());
      return 1;
    }
    std::vector<double> times;
    long peak = 0;
    for (int round = 0; round < 3; ++round) {
      const Run run =
          runpinned({leadexport, "--annotations", "atr", name}, work, processor, -1, "/dev/null");
      if (run.status != 0) {
        std::fprintf(stderr, "annotationbenchmark: leadexport ended with status %d\n", run.status);
        return 1;
      }
      times.push_back(run.seconds);
      peak = std::max(peak, run.peakkib);
    }
    const double seconds = median(times);
    std::printf("%9lld annotations (%lld MB file): %.3f s, %.0f ns per annotation, peak %ld KiB\n",
                count,
                static_cast<long long>(std::filesystem::file_size(work / (name + ".atr")) >> 20),
                seconds, seconds * 1e9 / static_cast<double>(count), peak);
  }
  return 0;
}
