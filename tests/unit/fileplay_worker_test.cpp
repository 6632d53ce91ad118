/*
 * Plays a half-second stereo tone, encoded in memory, through the worker's ring and counts the
 * frames that come out. The test thread stands in for the signal routine: it puts a command in the
 * session under the worker's mutex, then follows that run by its generation number through the
 * session's atomics and reads the ring until the run's end position.
 */
#include "objects/fileplay/fileplay_worker.h"
#include "outbox_lines.h"
#include "vorbis_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

namespace {

constexpr int RATE = 44100;
constexpr long FRAMES = 22050;

// fileplay~'s session as fileplay.cpp sets it up, for a short stereo tone, its worker started.
struct Player {
    std::shared_ptr<fileplay_session> s = std::make_shared<fileplay_session>();
    std::shared_ptr<outbox> out = std::make_shared<outbox>("fileplay~");

    Player()
    {
        // Channel 0 gets 300 Hz and channel 1 gets 500 Hz.
        encoded e = vorbis_encode(2, RATE, FRAMES, 7, 0.1f, [](int c, long f) {
            return 0.4f * static_cast<float>(std::sin(2 * M_PI * (300 + 200 * c) * f / RATE));
        });
        auto ring = std::make_shared<sample_ring>();
        EXPECT_TRUE(ring->allocate(playring_capacity(RATE, 64), true));
        EXPECT_TRUE(filedecoder_open(s->decoder, memory_file(e.file)));
        s->facts = filedecoder_facts_of(s->decoder);
        s->ring = ring;
        s->worker_ring = ring;
        s->out = out;
        s->levels = playring_ahead(RATE, 64, true);
    }
    ~Player()
    {
        {
            // The worker may be running still, so the session's outbox is dropped under the mutex,
            // which is free again before worker_quit.
            worker_lock lock(s->worker.mutex);
            s->out = nullptr;
        }
        worker_quit(s->worker);
    }
    void ask(fileplay_command c)
    {
        // Command and request change under one lock, so the worker cannot find the request without
        // its command.
        worker_lock lock(s->worker.mutex);
        s->command = c;
        worker_request_locked(s->worker, lock, vk_request::run);
    }
    // The thread's function holds its own shared_ptr to the session, which keeps it alive as long
    // as the thread needs it.
    void start() { ASSERT_TRUE(worker_start(s->worker, "fileplay_test", [p = s] { fileplay_work(*p); })); }

    // The signal routine's reading of run `generation`, from its beginning to its end: the
    // frames it holds (bounded by a timeout, in case the end never comes).
    long play_to_end(uint32_t generation)
    {
        sample_ring &ring = *s->ring;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (s->begin_generation.load(std::memory_order_acquire) != generation) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The acquire load that saw this generation makes the relaxed read of its position valid.
        ring.skip_to(s->begin_position.load(std::memory_order_relaxed));
        long got = 0;
        float left[64], right[64];
        float *vectors[PLAYRING_SLOTS] = {left, right};
        for (;;) {
            // Loaded before end_position, which counts for nothing until the generation matches.
            // An ended run may still have frames in the ring, so reading goes on up to that
            // position: 22050 frames take at least 345 reads of 64.
            bool ended = s->end_generation.load(std::memory_order_acquire) == generation;
            uint64_t end = s->end_position.load(std::memory_order_relaxed);
            got += ring.read_frames(vectors, PLAYRING_SLOTS, 64);
            if (ended && ring.read_position() >= end)
                return got;
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
};

} // namespace

TEST(FileplayWorker, ARunPlaysTheFileToItsEndThroughTheRing)
{
    Player p;
    ASSERT_TRUE(p.s->facts.seekable);
    fileplay_command c;
    c.generation = 1;
    c.from = fileplay_from::seconds;
    p.ask(c);
    p.start();
    EXPECT_EQ(p.play_to_end(1), FRAMES);
    EXPECT_FALSE(p.s->end_failed.load());
    EXPECT_FALSE(p.s->closed.load());
    EXPECT_TRUE(outbox_take(*p.out).lines.empty());
}

// A run asked for while one plays begins where it says: from a frame, the file's rest.
TEST(FileplayWorker, ANewRunFromAFramePlaysTheRestOfTheFile)
{
    Player p;
    fileplay_command c;
    c.generation = 1;
    c.from = fileplay_from::seconds;
    p.ask(c);
    p.start();
    ASSERT_EQ(p.play_to_end(1), FRAMES);
    // With 1 again, play_to_end would match the marks the first run left behind.
    c.generation = 2;
    c.from = fileplay_from::frame;
    c.pcm = 10000;
    p.ask(c);
    // 22050 - 10000 leaves 12050 frames; a timeout would give -1.
    EXPECT_EQ(p.play_to_end(2), FRAMES - 10000);
    EXPECT_FALSE(p.s->end_failed.load());
}
