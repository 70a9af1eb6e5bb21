#include "movingaveragecentered.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

std::vector<float> filtered(const std::vector<float>& input, int filterlength) {
  std::vector<float> output(input.size(), -999.0f);
  movingaveragefilter(input.data(), output.data(), filterlength, static_cast<int>(input.size()));
  return output;
}

std::vector<float> ramp(int n) {
  std::vector<float> values(n);
  for (int i = 0; i < n; ++i) values[i] = static_cast<float>(i);
  return values;
}

struct FilterCase {
  std::vector<float> input;
  int filterlength;
  std::vector<float> expected;
};

TEST(MovingAverageFilter, WindowIsCutAtTheEdges) {
  const std::vector<float> ramp10 = {1, 1.5, 2, 3, 4, 5, 6, 7, 7.5, 8};
  const FilterCase cases[] = {
      {ramp(10), 4, ramp10},  // even lengths widen to an odd window
      {ramp(10), 5, ramp10},
      {ramp(5), 4, {1, 1.5, 2, 2.5, 3}},  // no sliding phase
      {ramp(3), 2, {0.5, 1, 1.5}},
      {{5, -3, 8, 2}, 0, {5, -3, 8, 2}},  // a one-sample window reproduces the input
      {{5, -3, 8, 2}, 1, {5, -3, 8, 2}},
      {{7}, 0, {7}},
      {{4, 0}, 1, {4, 0}},
  };
  for (const FilterCase& c : cases) {
    EXPECT_EQ(filtered(c.input, c.filterlength), c.expected)
        << "length " << c.input.size() << " filter " << c.filterlength;
  }
}

TEST(MovingAverageFilter, SmallIntegerConstantIsExactEverywhere) {
  for (float value : {1.0f, -3.0f, 1000.0f}) {
    for (int filterlength : {0, 1, 2, 5, 250, 251}) {
      const std::vector<float> input(600, value);
      EXPECT_EQ(filtered(input, filterlength), input) << value << " filter " << filterlength;
    }
  }
}

// The running updates multiply, add the entering sample, subtract the leaving one, then divide,
// each rounded to single precision; any other order changes these bits.
TEST(MovingAverageFilter, RunningUpdatesAreBitExact) {
  const std::vector<float> input = {0.1f, 0.7f, -0.3f, 1e3f, 2.5f, -7.25f, 3.3f, 0.01f};
  EXPECT_EQ(filtered(input, 2),
            (std::vector<float>{0x1.99999ap-2f, 0x1.555556p-3f, 0x1.4d7778p+8f, 0x1.4e1112p+8f,
                                0x1.4bc002p+8f, -0x1.eee556p-2f, -0x1.503436p+0f, 0x1.a7b1bp+0f}));
  EXPECT_EQ(filtered(input, 5),
            (std::vector<float>{0x1.555556p-3f, 0x1.f44p+7f, 0x1.913334p+7f, 0x1.8e429p+7f,
                                0x1.8f4cccp+7f, 0x1.8f6c8cp+7f, -0x1.70ap-2f, -0x1.503556p+0f}));
  // The one sliding update of a 4-sample signal: adding the difference of the entering and the
  // leaving sample instead gives -0x1.8bf26p-2.
  EXPECT_EQ(filtered({3.38f, 0.56f, 1.42f, -3.14f}, 2)[2], -0x1.8bf25ap-2f);
}

TEST(MovingAverageFilter, SignalNoLongerThanFilterEndsTheProcess) {
  const float input[3] = {1, 2, 3};
  float output[3];
  EXPECT_EXIT(movingaveragefilter(input, output, 3, 3), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(movingaveragefilter(input, output, 9, 3), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(movingaveragefilter(input, output, 0, 0), testing::ExitedWithCode(255), "");
}

// Against a mean over the exact window, computed in double: an off-by-one window or a wrong
// divisor shows up far above the rounding of the running updates.
TEST(MovingAverageFilter, AgreesWithBruteForceMean) {
  std::mt19937 random(20261217);
  std::uniform_real_distribution<float> amplitude(-1000.0f, 1000.0f);
  for (int trial = 0; trial < 2000; ++trial) {
    const int length = std::uniform_int_distribution<int>(1, 300)(random);
    const int filterlength = std::uniform_int_distribution<int>(0, length - 1)(random);
    const float offset = amplitude(random);
    std::vector<float> input(length);
    for (float& v : input) v = offset + amplitude(random);
    const std::vector<float> output = filtered(input, filterlength);

    double largest = 0;
    for (float v : input) largest = std::max(largest, std::fabs(static_cast<double>(v)));
    const double tolerance = largest * length * 4e-7;
    const int h = filterlength / 2;
    for (int i = 0; i < length; ++i) {
      const int first = std::max(0, i - h), last = std::min(length - 1, i + h);
      double sum = 0;
      for (int j = first; j <= last; ++j) sum += input[j];
      const double mean = sum / (last - first + 1);
      ASSERT_NEAR(output[i], mean, tolerance)
          << "index " << i << " length " << length << " filter " << filterlength;
    }
  }
}

}  // namespace
