// The power tool built the straightforward way, each value read with fscanf("%f"): the yardstick
// for trendstrip's speed and memory, and a second opinion on its output. Not for real use: it
// checks nothing.
#include <cstdio>
#include <cstdlib>

#include "movingaveragecentered.h"
#include "trendstrip.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::puts("usage: signal-txt-filename samplingfreq numsecsinterval numsamples");
    return 255;
  }
  const int samplingfreq = static_cast<int>(std::strtol(argv[2], nullptr, 10));
  const int numsecsinterval = static_cast<int>(std::strtol(argv[3], nullptr, 10));
  const int numsamples = static_cast<int>(std::strtol(argv[4], nullptr, 10));
  float* raw = static_cast<float*>(std::malloc(sizeof(float) * numsamples));
  FILE* in = std::fopen(argv[1], "r");
  if (!raw || !in) return 1;
  for (int i = 0; i < numsamples; ++i) {
    if (std::fscanf(in, "%f", &raw[i]) != 1) return 1;
  }
  std::fclose(in);

  const int width = samplingfreq * numsecsinterval, step = width / 2;
  const int count = numsamples >= width ? (numsamples - width) / step + 1 : 0;
  float* baselinefree = static_cast<float*>(std::malloc(sizeof(float) * numsamples));
  movingaveragefilter(raw, baselinefree, samplingfreq, numsamples);
  for (int i = 0; i < numsamples; ++i) baselinefree[i] = baselinefree[i] - raw[i];
  float* power = static_cast<float*>(std::malloc(sizeof(float) * (count > 0 ? count : 1)));
  powersignalintervals(baselinefree, power, width, count, step);

  FILE* out = std::fopen("powersignalnobase.txt", "w");
  if (!out) return 1;
  for (int k = 0; k < count; ++k) std::fprintf(out, "%f \n", static_cast<double>(power[k]));
  std::fclose(out);
  std::free(raw);
  std::free(baselinefree);
  std::free(power);
  return 0;
}
