// What the fuzz targets share: a scratch directory of their own, files that live in memory, and
// the comparison of floats by their bits.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Moves into a new directory under the system's temporary directory, so that nothing a target
// writes lands anywhere else. Called once per process; libFuzzer ends without running exit
// handlers, so each target leaves the directory empty after every input.
void enterscratchdirectory();

// A file in memory with a path that open() accepts; its content is replaced on each call.
class MemoryFile {
 public:
  MemoryFile();
  void assign(const std::string& content);
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

inline uint32_t bitsof(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A failed check: the fuzzer reports the input that led here.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
