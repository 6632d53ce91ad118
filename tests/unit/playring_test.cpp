#include "playring.h"

#include <gtest/gtest.h>

#include <vector>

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

TEST(Playring, UsualBlocksKeepTheUsualRingAndOneReadPerBlock)
{
    for (int block : {1, 64, 256, 1024, 4096}) {
        EXPECT_EQ(playring_refill_limit(block), FILEPLAY_REFILL_LIMIT) << block;
        EXPECT_EQ(playring_capacity(block), FILEPLAY_BUFFER_SAMPLES) << block;
    }
    EXPECT_EQ(playring_passes(64), 1);
    EXPECT_EQ(playring_passes(1), 1);
    EXPECT_EQ(playring_passes(1024), 16);
}

// After a refill the ring must hold the held-back block plus the next block, and one more
// read on top of the limit must still fit: otherwise long blocks would underrun or overwrite.
TEST(Playring, LongBlocksGetARingThatHoldsTwoBlocksAndARead)
{
    for (int block : {1, 64, 6144, 8192, 16384, 65536, 1 << 20, 1 << 24, 1 << 30}) {
        long long limit = playring_refill_limit(block);
        long long size = playring_capacity(block);
        long long n = block > (1 << 24) ? (1 << 24) : block;
        long long read = PLAYRING_SLOTS * FILEPLAY_READ_FRAMES;
        EXPECT_GE(limit - read, 2 * PLAYRING_SLOTS * n) << block;
        EXPECT_GE(size, limit + read) << block;
        EXPECT_EQ(size & (size - 1), 0) << block;
        EXPECT_GE(playring_passes(block), 1);
    }
}

TEST(Playring, RoomNeverExceedsTheFreeSlots)
{
    struct Case { int size, fill, frames; };
    const Case cases[] = {
        {65536, 0, FILEPLAY_READ_FRAMES}, {65536, 65536 - 100, 50}, {65536, 65536 - 101, 50},
        {65536, 65536, 0}, {65536, 65535, 0}, {65536, 32767, FILEPLAY_READ_FRAMES},
    };
    for (const Case &c : cases)
        EXPECT_EQ(playring_room(c.size, c.fill), c.frames) << c.fill;
}

TEST(Playring, StoreInterleavesThePairAndWraps)
{
    const int channels = 6, frames = 5, size = 8;
    std::vector<std::vector<float>> data(channels, std::vector<float>(frames));
    std::vector<float *> pcm(channels);
    for (int c = 0; c < channels; c++) {
        for (int i = 0; i < frames; i++)
            data[c][i] = 10.0f * c + i;
        pcm[c] = data[c].data();
    }
    std::vector<float> ring(size + 1, -1.0f); // one guard slot past the end
    int w = 6;
    int stored = playring_store(ring.data(), size, &w, pcm.data(), 3, playring_front_pair(6));
    EXPECT_EQ(stored, 6);
    EXPECT_EQ(w, 4);
    const float want[] = {1, 21, 2, 22, -1, -1, 0, 20};
    for (int i = 0; i < size; i++)
        EXPECT_EQ(ring[i], want[i]) << i;
    EXPECT_EQ(ring[size], -1.0f);

    std::vector<float> mono(4, -1.0f);
    int m = 0;
    EXPECT_EQ(playring_store(mono.data(), 4, &m, pcm.data(), 2, playring_front_pair(1)), 4);
    EXPECT_EQ(mono, (std::vector<float>{0, 0, 1, 1}));
    EXPECT_EQ(m, 0);
}
