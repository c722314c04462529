// A program whose suites the label check is tried on: one for each way a suite can stand to the filters.
#include <gtest/gtest.h>

TEST(Covered, Runs) {}
TEST(Covered, RunsToo) {}
TEST(Twice, Runs) {}
TEST(Forgotten, Runs) {}

class Sized : public testing::TestWithParam<int>
{};
TEST_P(Sized, Runs) {}
INSTANTIATE_TEST_SUITE_P(Small, Sized, testing::Values(1, 2));
