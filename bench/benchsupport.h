// What the benchmarks share: running a program pinned to one processor and measuring its wall
// time and peak memory, and the median of the rounds.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct Run {
  double seconds;
  long peakkib;
  int status;  // the exit status, -1 when the program did not exit
};

// Runs command (its first word a path) in directory, pinned to processor, and waits for it.
// input, where not -1, becomes its standard input and is closed here once the program has it;
// output, where not null, is the file its standard output is written to.
Run runpinned(const std::vector<std::string>& command, const std::filesystem::path& directory,
              int processor, int input = -1, const char* output = nullptr);

double median(std::vector<double> values);
