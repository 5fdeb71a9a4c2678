#include <gtest/gtest.h>
#include "harness.h"
TEST(Smoke, Version) { auto r = quelt::test::quelt({"--version"}); EXPECT_EQ(r.status, 0); }
