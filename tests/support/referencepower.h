// The power file as the power tool's documented arithmetic defines it, written apart from the
// program's routines, for the tests and the fuzz target to compare the whole program with.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Each sample's centered moving average over its window cut at the signal's edges, by running
// updates that multiply, add the entering sample, subtract the leaving one and divide, in single
// precision; the average minus the sample; and the mean of the squares of every interval of width
// samples, every hop samples, summed in order from its first sample and printed as "%f \n".
inline std::string referencepowerfile(const std::vector<float>& raw, int samplingfreq, int width,
                                      int hop) {
  const int n = static_cast<int>(raw.size()), h = samplingfreq / 2;
  std::vector<float> baselinefree(n);
  float average = 0;
  for (int j = 0; j <= h; ++j) average = average + raw[j];
  average = average / static_cast<float>(h + 1);
  for (int i = 0; i < n; ++i) {
    if (i > 0 && i <= h) {
      const float grown = average * static_cast<float>(h + i) + raw[h + i];
      average = grown / static_cast<float>(h + i + 1);
    } else if (i > h && i + h < n) {
      const float window = static_cast<float>(2 * h + 1);
      const float product = average * window;
      const float entered = product + raw[i + h];
      const float left = entered - raw[i - h - 1];
      average = left / window;
    } else if (i > h) {
      const int remaining = n - i + h;
      const float shrunk = static_cast<float>(remaining + 1) * average - raw[i - h - 1];
      average = shrunk / static_cast<float>(remaining);
    }
    baselinefree[i] = average - raw[i];
  }
  std::string text;
  for (int start = 0; start + width <= n; start += hop) {
    float sum = 0;
    for (int j = start; j < start + width; ++j) {
      const float square = baselinefree[j] * baselinefree[j];
      sum = sum + square;
    }
    char line[64];
    std::snprintf(line, sizeof line, "%f \n", static_cast<double>(sum / static_cast<float>(width)));
    text += line;
  }
  return text;
}
