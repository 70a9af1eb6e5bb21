// The interval power tool: baseline removal by a centered moving average, then the mean power of
// half-overlapping intervals, written to "powersignalnobase.txt" in the current directory.
#pragma once

#include <string>

// Writes into power[k] the mean of the squared samples input[k * step] to
// input[k * step + width - 1], for k = 0 to count - 1, in single precision.
void powersignalintervals(const float* input, float* power, int width, int count, int step);

// The counts the tool works with, derived from its command line.
struct PowerRun {
  int samplingfreq = 0;
  int numsecsinterval = 0;
  int numsamples = 0;
  int intervallength = 0;  // L = samplingfreq * numsecsinterval
  int hop = 0;             // L / 2
  int intervalcount = 0;   // whole intervals that fit in numsamples
};

// Checks the three counts and derives the others; on failure returns false with error set to
// "what: why". The command line's arguments and the Python module's come through here alike.
bool makepowerrun(long long samplingfreq, long long numsecsinterval, long long numsamples,
                  PowerRun& run, std::string& error);

// Converts and checks arguments 2 to 4 (strtol base 10); on failure returns false with error set
// to "what: why".
bool parsepowerrun(const char* samplingfreq, const char* numsecsinterval, const char* numsamples,
                   PowerRun& run, std::string& error);

// The whole program: returns the exit status (0, or 255 after a message).
int trendstrip(int argc, char** argv);
