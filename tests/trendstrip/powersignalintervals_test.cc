#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "trendstrip.h"

namespace {

struct IntervalCase {
  std::vector<float> input;
  int width, count, step;
  std::vector<float> expected;
};

TEST(PowerSignalIntervals, MeanOfSquaresPerInterval) {
  const IntervalCase cases[] = {
      {{1, 2, 3, 4}, 2, 3, 1, {2.5f, 6.5f, 12.5f}},
      {{3, -4}, 2, 1, 1, {12.5f}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 5, 3, 2, {11, 27, 51}},  // L = 5, H = 2: starts 0, 2, 4
      {{2, 2, 2, 2, 2, 2, 2, 2}, 8, 1, 4, {4}},
  };
  for (const IntervalCase& c : cases) {
    std::vector<float> power(c.expected.size(), -1.0f);
    powersignalintervals(c.input.data(), power.data(), c.width, c.count, c.step);
    EXPECT_EQ(power, c.expected) << "width " << c.width << " count " << c.count;
  }
}

TEST(PowerSignalIntervals, NoIntervalsLeavesPowerUntouched) {
  const float input[] = {1, 2, 3};
  for (int count : {0, -3}) {
    float power[2] = {-7, -7};
    powersignalintervals(input, power, 2, count, 1);
    EXPECT_EQ(power[0], -7);
    EXPECT_EQ(power[1], -7);
  }
}

// Squares are rounded to single precision before they are added: summing in double precision or
// fusing the multiply-add gives other bits for these values.
TEST(PowerSignalIntervals, SumsRoundedSquaresInOrder) {
  const float input[] = {1e4f, 0.1f, 0.3f, -1e-3f, 7.77f, 3.0e3f, -0.7f};
  float power[1];
  powersignalintervals(input, power, 7, 1, 1);
  EXPECT_EQ(power[0], 0x1.db33dcp+23f);
}

// Intervals are summed several at a time; each must come out as if it were summed alone.
TEST(PowerSignalIntervals, ManyIntervalsEqualEachAlone) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> sample(-50.0f, 50.0f);
  for (const auto& [width, step] : {std::pair{7, 3}, {2500, 1250}, {5, 2}, {2, 1}}) {
    for (int count : {1, 3, 4, 5, 8, 11, 17}) {
      std::vector<float> input((count - 1) * step + width);
      for (float& v : input) v = sample(random);
      std::vector<float> power(count);
      powersignalintervals(input.data(), power.data(), width, count, step);
      for (int k = 0; k < count; ++k) {
        float alone;
        powersignalintervals(input.data() + k * step, &alone, width, 1, step);
        EXPECT_EQ(power[k], alone) << "interval " << k << " of " << count << ", width " << width;
      }
    }
  }
}

}  // namespace
