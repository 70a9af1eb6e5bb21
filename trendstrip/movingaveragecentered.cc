// Centered moving average by running updates: a growing, a sliding and a shrinking phase.
#include "movingaveragecentered.h"

#include <cstdio>
#include <cstdlib>

void movingaveragefilter(const float* input, float* output, int filterlength, int length) {
  if (filterlength >= length) {
    std::printf("%s\n", ktooshortforfilter);
    std::exit(-1);
  }
  float average = 0;
  for (int i = 0; i < length; ++i) {
    average = movingaveragestep(input, average, filterlength, length, i);
    output[i] = average;
  }
}
