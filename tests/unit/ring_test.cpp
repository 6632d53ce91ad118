#include "threads/ring.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

TEST(Ring, FillsToCapacityAndWrapsWithoutLosingOrder)
{
    sample_ring ring;
    ASSERT_TRUE(ring.allocate(7));
    std::vector<float> out(7);
    float next = 0, expect = 0;
    // Odd sizes against an odd capacity: every split of a copy at the ring's end comes up.
    for (int round = 0; round < 50; round++) {
        size_t want = 1 + round % 5;
        std::vector<float> in(want);
        for (float &v : in)
            v = next++;
        size_t put = ring.write(in.data(), want);
        next -= static_cast<float>(want - put);
        EXPECT_EQ(ring.readable() + ring.writable(), 7u);
        size_t got = ring.read(out.data(), 1 + round % 3);
        for (size_t i = 0; i < got; i++)
            EXPECT_EQ(out[i], expect++);
    }
    EXPECT_EQ(ring.write_position() - ring.read_position(), ring.readable());
}

TEST(Ring, FullIsNotEmpty)
{
    sample_ring ring;
    ASSERT_TRUE(ring.allocate(4));
    float four[4] = {1, 2, 3, 4};
    EXPECT_EQ(ring.write(four, 4), 4u);
    EXPECT_EQ(ring.writable(), 0u);
    EXPECT_EQ(ring.readable(), 4u);
    EXPECT_EQ(ring.write(four, 1), 0u);
    float out[4];
    EXPECT_EQ(ring.read(out, 4), 4u);
    EXPECT_EQ(ring.readable(), 0u);
    EXPECT_EQ(ring.read(out, 1), 0u);
}

TEST(Ring, FramesGoInWholeOrNotAtAll)
{
    sample_ring ring;
    ASSERT_TRUE(ring.allocate(10)); // not a multiple of the frame: frames straddle the end
    float left[3] = {1, 2, 3}, right[3] = {-1, -2, -3};
    const float *in[2] = {left, right};
    ASSERT_TRUE(ring.write_frames(in, 2, 3));
    EXPECT_FALSE(ring.write_frames(in, 2, 3)); // 4 samples of room for 6
    EXPECT_EQ(ring.readable(), 6u);

    float a[3] = {}, b[3] = {};
    float *out[2] = {a, b};
    EXPECT_EQ(ring.read_frames(out, 2, 2), 2);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(b[1], -2);
    ASSERT_TRUE(ring.write_frames(in, 2, 3)); // wraps inside a frame
    EXPECT_EQ(ring.read_frames(out, 2, 3), 3);
    EXPECT_EQ(a[0], 3);
    EXPECT_EQ(b[0], -3);
    EXPECT_EQ(a[1], 1);
    EXPECT_EQ(b[2], -2);
    // Only whole frames come out, and what is not there is not pretended.
    a[1] = 99;
    EXPECT_EQ(ring.read_frames(out, 2, 3), 1);
    EXPECT_EQ(a[0], 3);
    EXPECT_EQ(a[1], 99);
    EXPECT_EQ(ring.readable(), 0u);
}

TEST(Ring, FramesKeepTheirOrderForEveryLayoutAndCapacity)
{
    // Channel counts with and without a copy of their own, against capacities that are and
    // are not a multiple of the frame, with frame counts that split at the end in every way.
    for (int channels = 1; channels <= 5; channels++)
        for (size_t capacity : {static_cast<size_t>(channels) * 8, static_cast<size_t>(37)}) {
            sample_ring ring;
            ASSERT_TRUE(ring.allocate(capacity));
            float next = 0, expect = 0;
            for (int round = 0; round < 200; round++) {
                int put = 1 + round % 7, get = 1 + (round * 5) % 6;
                std::vector<std::vector<float>> in(channels, std::vector<float>(put));
                std::vector<const float *> ins;
                for (int f = 0; f < put; f++)
                    for (int c = 0; c < channels; c++)
                        in[c][f] = next + f * channels + c;
                for (auto &v : in)
                    ins.push_back(v.data());
                if (ring.write_frames(ins.data(), channels, put))
                    next += static_cast<float>(put * channels);
                std::vector<std::vector<float>> out(channels, std::vector<float>(get, -1));
                std::vector<float *> outs;
                for (auto &v : out)
                    outs.push_back(v.data());
                int got = ring.read_frames(outs.data(), channels, get);
                for (int f = 0; f < got; f++)
                    for (int c = 0; c < channels; c++)
                        ASSERT_EQ(out[c][f], expect + f * channels + c)
                            << channels << " channels, capacity " << capacity;
                for (int f = got; f < get; f++)
                    ASSERT_EQ(out[0][f], -1); // what was not read is left alone
                expect += static_cast<float>(got * channels);
            }
            EXPECT_GT(expect, 100.0f);
        }
}

TEST(Ring, InPlaceAreasCoverTheRoomInTwoPieces)
{
    sample_ring ring;
    ASSERT_TRUE(ring.allocate(8));
    float five[5] = {0, 1, 2, 3, 4};
    ring.write(five, 5);
    float out[5];
    ring.read(out, 5);
    size_t n;
    float *area = ring.write_area(&n);
    EXPECT_EQ(n, 3u); // up to the end
    for (size_t i = 0; i < n; i++)
        area[i] = 10.0f + i;
    ring.written(n);
    area = ring.write_area(&n);
    EXPECT_EQ(n, 5u); // from the start up to the reader
    ring.written(2);
    const float *ready = ring.read_area(&n);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(ready[2], 12.0f);
    ring.consumed(3);
    EXPECT_EQ(ring.readable(), 2u);
}

TEST(Ring, SkipDropsUpToAPositionButNoFurtherThanWritten)
{
    sample_ring ring;
    ASSERT_TRUE(ring.allocate(16));
    float ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ring.write(ten, 10);
    ring.skip_to(4);
    float out[1];
    ring.read(out, 1);
    EXPECT_EQ(out[0], 4.0f);
    ring.skip_to(2); // behind the reader: nothing happens
    EXPECT_EQ(ring.read_position(), 5u);
    ring.skip_to(100);
    EXPECT_EQ(ring.read_position(), 10u);
    EXPECT_EQ(ring.readable(), 0u);
}

TEST(Ring, WithoutRoomNothingMoves)
{
    sample_ring ring;
    ASSERT_TRUE(ring.allocate(0));
    float v[1] = {1};
    const float *in[1] = {v};
    float *out[1] = {v};
    EXPECT_EQ(ring.write(v, 1), 0u);
    EXPECT_FALSE(ring.write_frames(in, 1, 1));
    EXPECT_TRUE(ring.write_frames(in, 1, 0));
    EXPECT_EQ(ring.read_frames(out, 1, 1), 0);
    size_t n;
    ring.write_area(&n);
    EXPECT_EQ(n, 0u);
}

// One thread writes a counting sequence in frames, another reads it in other sizes: every
// sample arrives once, in order (run under TSan, this also checks the memory ordering).
TEST(Ring, TwoThreadsHandOverEverySampleInOrder)
{
    sample_ring ring;
    ASSERT_TRUE(ring.allocate(1000));
    constexpr int total_frames = 200000;
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        float l[64], r[64];
        const float *in[2] = {l, r};
        int frame = 0;
        while (frame < total_frames) {
            int n = std::min(64, total_frames - frame);
            for (int i = 0; i < n; i++) {
                l[i] = static_cast<float>(2 * (frame + i));
                r[i] = l[i] + 1;
            }
            if (ring.write_frames(in, 2, n))
                frame += n;
            else
                std::this_thread::yield();
        }
    });
    std::vector<float> buffer(333);
    long expect = 0;
    while (expect < 2L * total_frames && !failed) {
        size_t got = ring.read(buffer.data(), buffer.size());
        if (got == 0)
            std::this_thread::yield();
        for (size_t i = 0; i < got; i++, expect++)
            if (buffer[i] != static_cast<float>(expect))
                failed = true;
    }
    writer.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(expect, 2L * total_frames);
}

// The pages of the ring's memory that are resident, counted with mincore().
static size_t resident_pages(const float *data, size_t samples)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
    uintptr_t end = reinterpret_cast<uintptr_t>(data + samples);
    std::vector<unsigned char> in((end - begin + page - 1) / page);
    if (mincore(reinterpret_cast<void *>(begin), end - begin, in.data()) != 0)
        return 0;
    size_t n = 0;
    for (unsigned char c : in)
        n += c & 1;
    return n;
}

TEST(Ring, ResidentAtSetUpUnlessTheWriterFaultsItsPagesIn)
{
    // 16 MiB, after a ring as large was freed: calloc would then serve it from its heap.
    const size_t samples = 4u << 20;
    const size_t pages = samples * sizeof(float) / static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (bool lazy : {false, true}) {
        sample_ring ring;
        ASSERT_TRUE(ring.allocate(samples, lazy));
        size_t count = 0;
        const float *data = ring.read_area(&count);
        size_t resident = resident_pages(data, samples);
        if (lazy) {
#ifndef __SANITIZE_THREAD__ // not checked where ThreadSanitizer's interceptors may touch them
            EXPECT_LT(resident, pages / 16) << "a lazy ring is resident at set-up";
#endif
        }
        else
            EXPECT_GE(resident, pages) << "a signal routine writing this ring would fault";
        // Zero either way.
        float *area = ring.write_area(&count);
        EXPECT_EQ(count, samples);
        EXPECT_EQ(area[0], 0.0f);
        EXPECT_EQ(area[samples - 1], 0.0f);
    }
}
