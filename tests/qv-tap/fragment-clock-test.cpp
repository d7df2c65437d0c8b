// The fragment clock: smooth times from the running count, readings that correct it, and
// times that never step back, even when a reading or a new start says the count ran ahead.
#include "qv-tap/fragment-clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qv_tap::FragmentClock;

constexpr double kFragment = 0.02;
constexpr double kNear = 1e-9;

// Times of `count` fragments from the running count.
std::vector<double> runOn(FragmentClock& clock, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) times.push_back(clock.next());
  return times;
}

TEST(FragmentClock, CountsFragmentsAndTakesReadingsThatAreLate) {
  FragmentClock clock(kFragment);
  EXPECT_FALSE(clock.running());
  EXPECT_DOUBLE_EQ(clock.start(100.0), 100.0);
  EXPECT_TRUE(clock.running());
  const auto times = runOn(clock, 3);
  EXPECT_NEAR(times[0], 100.02, kNear);
  EXPECT_NEAR(times[2], 100.06, kNear);

  // A reading within the tolerance keeps the smooth count.
  EXPECT_NEAR(clock.next(100.08 + 0.019), 100.08, kNear);
  EXPECT_NEAR(clock.next(100.10 - 0.019), 100.10, kNear);
  // One that finds the count behind jumps forward at once.
  EXPECT_NEAR(clock.next(100.5), 100.5, kNear);
  EXPECT_NEAR(clock.next(), 100.52, kNear);
}

struct AheadCase {
  const char* name;
  double ahead;  // how far the count is ahead of the truth, in seconds
  bool atHole;   // found at a new start after a hole, else by a reading
};

class FragmentClockAhead : public testing::TestWithParam<AheadCase> {};

// A count found ahead of the truth (the data arrived earlier than the count said) never
// steps back: each step shrinks to no less than half a fragment until the times agree
// with the truth, and from then on they run on from it.
TEST_P(FragmentClockAhead, NeverStepsBackAndCatchesUp) {
  const AheadCase& c = GetParam();
  FragmentClock clock(kFragment);
  clock.start(10.0);
  runOn(clock, 9);                      // the count says fragment 10 starts at 10.2
  const double truth = 10.2 - c.ahead;  // where it truly starts
  double first = 0.0;
  if (c.atHole) {
    clock.restart();
    EXPECT_FALSE(clock.running());
    first = clock.start(truth);
  } else {
    first = clock.next(truth);
  }
  EXPECT_NEAR(first, 10.2, kNear);

  std::vector<double> times{first};
  for (const double t : runOn(clock, 40)) times.push_back(t);
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double step = times[i] - times[i - 1];
    EXPECT_GE(step, kFragment / 2 - kNear) << i;
    EXPECT_LE(step, kFragment + kNear) << i;
  }
  // Caught up: the last fragments sit where the truth puts them.
  EXPECT_NEAR(times.back(), truth + 40 * kFragment, kNear);
}

INSTANTIATE_TEST_SUITE_P(Cases, FragmentClockAhead,
                         testing::Values(AheadCase{"ByAReadingJustBeyondTheTolerance", 0.021, false},
                                         AheadCase{"ByAReading", 0.047, false},
                                         AheadCase{"ByAReadingOfAQuarterSecond", 0.25, false},
                                         AheadCase{"AtANewStartAfterAHole", 0.047, true},
                                         AheadCase{"AtANewStartJustBeforeTheLastEnd", 0.001, true}),
                         [](const testing::TestParamInfo<AheadCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(FragmentClock, ANewStartAfterAHoleTakesALaterTime) {
  FragmentClock clock(kFragment);
  clock.start(10.0);
  runOn(clock, 4);
  clock.restart();
  EXPECT_NEAR(clock.start(12.5), 12.5, kNear);
  EXPECT_NEAR(clock.next(), 12.52, kNear);
}

}  // namespace
