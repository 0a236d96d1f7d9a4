// QB_ASSERT: with assertions on, a false condition stops the program with
// the condition named; with them off, the condition is not even evaluated.
#include "common/qb_assert.h"

#include <gtest/gtest.h>

namespace {

int gEvaluated = 0;
bool Counted(bool value) {
  ++gEvaluated;
  return value;
}

#ifdef NDEBUG
TEST(QbAssert, OffInReleaseBuilds) {
  gEvaluated = 0;
  QB_ASSERT(Counted(false));
  EXPECT_EQ(gEvaluated, 0);
}
#else
TEST(QbAssert, TrueConditionIsEvaluatedOnceAndPasses) {
  gEvaluated = 0;
  QB_ASSERT(Counted(true));
  EXPECT_EQ(gEvaluated, 1);
}

#if GTEST_HAS_DEATH_TEST
TEST(QbAssertDeathTest, FalseConditionStopsTheProgramNamingIt) {
  int pins = 2;
  EXPECT_DEATH(QB_ASSERT(pins == 3), "qb_assert_test.cpp:[0-9]+: assertion failed: pins == 3");
}
#endif
#endif

}  // namespace
