// The test runner: GoogleTest's own, except that a run whose filter selects
// no test fails instead of passing with nothing done.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (!testing::GTEST_FLAG(list_tests) &&
      testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    fprintf(stderr, "no test matches the filter \"%s\"\n", testing::GTEST_FLAG(filter).c_str());
    return 1;
  }
  return status;
}
