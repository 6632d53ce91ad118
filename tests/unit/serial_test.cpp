#include "codec/serial.h"

#include <climits>
#include <gtest/gtest.h>

TEST(Serial, RepeatedDrawsStillGiveDistinctConsecutiveSerials)
{
    serial_memory memory{};
    struct Step { int draw; int expected; };
    const Step steps[] = {
        {0, 0},          // the first draw is taken as it is, also 0
        {0, 1},          {0, 2},  // the same second: counting on
        {77, 77},        // a new second: a new draw
        {5, 5},          {77, 77}, // an older draw again differs from the previous one
        {77, 78},        {78, 79}, // a new draw that equals the serial counted on to
        {INT_MAX, INT_MAX}, {INT_MAX, INT_MIN}, {INT_MAX, INT_MIN + 1},
    };
    for (const Step &s : steps)
        EXPECT_EQ(serial_next(memory, s.draw), s.expected) << s.draw;
}
