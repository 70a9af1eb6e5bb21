// The signal text file: white-space separated numbers, each converted exactly as the C library's
// strtof (the scanf "%f" conversion) converts it, read in chunks without holding the whole file.
#pragma once

#include <string>

// Converts the number at begin, a character that is not white space, exactly as strtof would,
// looking no further than limit (the end of the text, or anywhere past the next white space).
// Returns the end of what was converted, or begin when no number starts there.
const char* parsesample(const char* begin, const char* limit, float& value);

// Reads the first count values of the file at path into samples. Anything after them is never
// looked at. On failure returns false with error set to "path: reason".
bool readsignaltext(const char* path, float* samples, int count, std::string& error);
