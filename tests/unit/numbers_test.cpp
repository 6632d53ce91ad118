/*
 * Checks truncate_int on a table of floats: fractions drop toward zero, values beyond int stop at
 * INT_MAX or INT_MIN, NAN gives 0.
 */
#include "pd/numbers.h"

#include <climits>
#include <cmath>
#include <gtest/gtest.h>

TEST(Numbers, TruncationTowardZeroHeldInsideTheIntRange)
{
    struct Case { float value; int expected; };
    const Case cases[] = {
        {1.9f, 1}, {-1.9f, -1}, {0.0f, 0}, {44100.7f, 44100}, {1e20f, INT_MAX},
        {-1e20f, INT_MIN}, {INFINITY, INT_MAX}, {-INFINITY, INT_MIN}, {NAN, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(truncate_int(c.value), c.expected) << c.value;
}
