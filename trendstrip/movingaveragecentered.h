// Centered moving average: the baseline of a signal, averaged over a window of
// 2 * (filterlength / 2) + 1 samples that is cut at the signal's edges.
#pragma once

// Writes the mean of input over the window around each index into output (length samples, a
// separate buffer). Running updates in single precision, in a fixed order of operations, so the
// result is reproducible to the bit. filterlength must not be negative.
//
// What the filter says of a signal no longer than its length, without the line break.
inline constexpr const char* ktooshortforfilter = "signal length is too small for filter length!";

// When filterlength >= length it prints ktooshortforfilter and a line break on standard output
// and ends the process with status 255, leaving output untouched.
void movingaveragefilter(const float* input, float* output, int filterlength, int length);

// The sliding update, where the window is full on both sides (h < i <= length - h - 1):
// input[i + h] enters, input[i - h - 1] leaves. window is 2 * h + 1 as a float.
inline float movingaverageslide(float previous, float window, float entering, float leaving) {
  return ((previous * window + entering) - leaving) / window;
}
inline float movingaverageslide(const float* input, float previous, int h, float window, int i) {
  return movingaverageslide(previous, window, input[i + h], input[i - h - 1]);
}

// One running update: the output at index i of a signal longer than the filter
// (0 <= filterlength < length), from previous, the output at i - 1 (ignored for i = 0), and the
// inputs up to index min(length - 1, i + filterlength / 2). movingaveragefilter takes these steps
// for i = 0 to length - 1; a caller that is still reading the signal may take them as the inputs
// arrive, with the same result.
inline float movingaveragestep(const float* input, float previous, int filterlength, int length,
                               int i) {
  const int h = filterlength / 2;
  if (i <= h) {
    // Growing: the window gains one sample on the right at each step until it is full at h.
    if (i == 0) {
      float sum = 0;
      for (int j = 0; j <= h; ++j) sum = sum + input[j];
      return sum / static_cast<float>(h + 1);
    }
    return (previous * static_cast<float>(h + i) + input[h + i]) / static_cast<float>(h + i + 1);
  }
  if (i <= length - h - 1) {
    return movingaverageslide(input, previous, h, static_cast<float>(2 * h + 1), i);
  }
  // Shrinking: the window loses its leftmost sample and gains none; c samples remain.
  const int c = length - i + h;
  return (static_cast<float>(c + 1) * previous - input[i - h - 1]) / static_cast<float>(c);
}
