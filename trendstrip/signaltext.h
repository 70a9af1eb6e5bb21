// The signal text file: white-space separated numbers, each converted exactly as the C library's
// strtof (the scanf "%f" conversion) converts it, read in chunks without holding the whole file.
#pragma once

#include <string>

// Converts the number at the start of [begin, end), a run without white space, as strtof would.
// Returns the end of what was converted, or begin when the run does not start with a number.
const char* parsesample(const char* begin, const char* end, float& value);

// Reads the first count values of the file at path into samples. Anything after them is never
// looked at. On failure returns false with error set to "path: reason".
bool readsignaltext(const char* path, float* samples, int count, std::string& error);
