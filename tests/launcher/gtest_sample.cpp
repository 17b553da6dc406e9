// A GoogleTest program for the launcher's own test (test_cpu_limited.py): one case that passes
// and one that fails, chosen with --gtest_filter. It is no test of the product and CTest does not
// run it alone.
#include <gtest/gtest.h>

TEST(LauncherSample, Passes)
{
    EXPECT_EQ(2 + 2, 4);
}

TEST(LauncherSample, Fails)
{
    EXPECT_EQ(2 + 2, 5) << "this case fails on purpose";
}
