// Centered moving average by running updates: a growing, a sliding and a shrinking phase.
#include "movingaveragecentered.h"

#include <cstdio>
#include <cstdlib>

void movingaveragefilter(const float* input, float* output, int filterlength, int length) {
  if (filterlength >= length) {
    std::fputs("signal length is too small for filter length!\n", stdout);
    std::exit(-1);
  }
  const int h = filterlength / 2;

  // Growing: the window gains one sample on the right at each step until it is full at index h.
  float sum = 0;
  for (int j = 0; j <= h; ++j) sum = sum + input[j];
  output[0] = sum / static_cast<float>(h + 1);
  for (int i = 1; i <= h; ++i) {
    output[i] =
        (output[i - 1] * static_cast<float>(h + i) + input[h + i]) / static_cast<float>(h + i + 1);
  }

  // Sliding: input[i + h] enters, input[i - h - 1] leaves.
  const float window = static_cast<float>(2 * h + 1);
  for (int i = h + 1; i <= length - h - 1; ++i) {
    output[i] = ((output[i - 1] * window + input[i + h]) - input[i - h - 1]) / window;
  }

  // Shrinking: the window loses its leftmost sample and gains none; c samples remain.
  for (int i = length - h; i <= length - 1; ++i) {
    const int c = length - i + h;
    output[i] =
        (static_cast<float>(c + 1) * output[i - 1] - input[i - h - 1]) / static_cast<float>(c);
  }
}
