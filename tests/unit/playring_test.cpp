#include "objects/fileplay/playring.h"

#include <gtest/gtest.h>

#include <algorithm>

TEST(Playring, FrontPairFollowsTheVorbisChannelOrder)
{
    struct Case { int channels, left, right; };
    const Case cases[] = {
        {1, 0, 0}, {2, 0, 1}, {3, 0, 2}, {4, 0, 1}, {5, 0, 2}, {6, 0, 2},
        {7, 0, 2}, {8, 0, 2}, {9, 0, 1}, {255, 0, 1},
    };
    for (const Case &c : cases) {
        playring_pair p = playring_front_pair(c.channels);
        EXPECT_EQ(p.left, c.left) << c.channels;
        EXPECT_EQ(p.right, c.right) << c.channels;
    }
}

// The worker reads on below `low` and stops at `high`: in real time at least a second and a
// block must lie ahead whenever it looks (once every wake period), and the ring must hold the
// high level and one more read. The batch levels stay a few blocks.
TEST(Playring, LevelsKeepASecondAheadInRealTimeAndAFewBlocksInBatch)
{
    for (int rate : {8000, 44100, 48000, 96000, 192000})
        for (int block : {1, 64, 1024, 16384, 65536, 1 << 20}) {
            playring_levels rt = playring_ahead(rate, block, false);
            playring_levels batch = playring_ahead(rate, block, true);
            long long period = static_cast<long long>(rate) * FILEPLAY_WAKE_MS / 1000;
            EXPECT_GE(rt.low, rate + block + period) << rate << " " << block;
            EXPECT_GE(rt.high - rt.low, rate) << rate << " " << block;
            EXPECT_GE(batch.low, 2 * block);
            EXPECT_GE(batch.high - batch.low, FILEPLAY_READ_FRAMES);
            size_t ring = playring_capacity(rate, block);
            for (const playring_levels &l : {rt, batch})
                EXPECT_GE(ring, static_cast<size_t>(PLAYRING_SLOTS) * (l.high + FILEPLAY_READ_FRAMES))
                    << rate << " " << block;
            int start = playring_start_frames(rate, block);
            EXPECT_GE(start, std::min(2 * block, rt.low)) << rate << " " << block;
            EXPECT_GE(start, block) << rate << " " << block;
            EXPECT_LE(start, rt.low) << rate << " " << block;
        }
}

// Absurd blocks and rates are sized as the largest usable ones, without overflow.
TEST(Playring, HugeBlocksAndRatesAreBounded)
{
    for (int value : {1 << 24, 1 << 28, 1 << 30, 0x7fffffff}) {
        playring_levels rt = playring_ahead(value, value, false);
        EXPECT_GT(rt.low, 0);
        EXPECT_GT(rt.high, rt.low);
        EXPECT_LE(playring_capacity(value, value), static_cast<size_t>(1) << 28);
        EXPECT_GT(playring_start_frames(value, value), 0);
    }
    playring_levels tiny = playring_ahead(0, 0, false);
    EXPECT_GT(tiny.low, 0);
}

// The worker sleeps until what lies ahead plays down to `low`, so that it wakes a few times a
// second, never so long that it looks too late, and not at all long in batch mode.
TEST(Playring, SleepsUntilTheLowLevelWithinBounds)
{
    playring_levels rt = playring_ahead(44100, 64, false);
    playring_levels batch = playring_ahead(44100, 64, true);
    struct Case { const playring_levels &levels; long long ahead; int ms; };
    const Case cases[] = {
        {rt, rt.high, FILEPLAY_SLEEP_MAX_MS}, // a refill's seconds ahead of low
        {rt, rt.low + 4410, 100},           // 100 ms above low
        {rt, rt.low + 100, FILEPLAY_WAKE_MS}, // about to need a read: the shortest sleep
        {rt, rt.low - 1, FILEPLAY_WAKE_MS},
        {rt, 100LL * 44100, FILEPLAY_SLEEP_MAX_MS}, // far ahead: never longer than the bound
        {batch, batch.high, FILEPLAY_WAKE_MS},
    };
    for (const Case &c : cases)
        EXPECT_EQ(playring_sleep_ms(c.levels, c.ahead), c.ms) << c.ahead;
}
