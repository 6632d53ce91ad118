#include "clock_follow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace {

// A sender whose clock runs `drift` fast (negative: slow) sends pages of `page_s` of audio;
// each one arrives when its last frame was made, give or take `jitter_s`, and with `split`
// the server sends every third page in two halves 30 ms apart. The receiver plays
// (1 + correction) seconds of audio per second and measures what its ring holds as a batch
// comes. Events only: between batches the ring drains in a straight line.
struct producer {
    double drift;
    double page_s;
    double jitter_s;
    unsigned seed = 1;
    bool split = false;
};

struct run_figures {
    double worst_after_lock_s = 0; // the delay's largest error after `lock_s`
    double worst_s = 0;            // over the whole run
    double pitch_error = 0;        // mean relative pitch error over the window after `lock_s`
    double max_correction = 0;
    double min_delay_s = 1e9; // what keeps the ring from running dry
    bool ever_corrected = false;
};

run_figures simulate(const producer &p, double target_s, double seconds, double lock_s = 60.0,
                     double window_s = 20.0)
{
    clock_follow f;
    clock_follow_reset(f, target_s);
    std::mt19937 random(p.seed);
    std::uniform_real_distribution<double> jitter(-p.jitter_s, p.jitter_s);
    run_figures r;
    double now = 0, ring = target_s + p.page_s, correction = 0, scheduled = 0;
    double pitch_sum = 0, pitch_time = 0;
    const double spacing = p.page_s / (1.0 + p.drift);
    auto play_until = [&](double t) {
        double dt = t - now;
        ring -= (1.0 + correction) * dt;
        if (now >= lock_s && now < lock_s + window_s) {
            // The output plays the sender's pitch times (1 + c) / (1 + drift).
            pitch_sum += ((1.0 + correction) / (1.0 + p.drift) - 1.0) * dt;
            pitch_time += dt;
        }
        now = t;
    };
    // `trough`: the ring's least since the last batch (not so for a split page's second half).
    auto batch = [&](double audio, bool trough) {
        r.min_delay_s = std::min(r.min_delay_s, ring);
        double error = std::fabs(ring - target_s);
        if (trough)
            r.worst_s = std::max(r.worst_s, error);
        if (trough && now >= lock_s)
            r.worst_after_lock_s = std::max(r.worst_after_lock_s, error);
        correction = clock_follow_update(f, now, ring);
        ring += audio;
        r.max_correction = std::max(r.max_correction, std::fabs(correction));
        r.ever_corrected = r.ever_corrected || correction != 0.0;
    };
    for (int page = 0; now < seconds; page++) {
        scheduled += spacing;
        play_until(scheduled + jitter(random));
        if (p.split && page % 3 == 0) {
            batch(p.page_s / 2, true);
            play_until(now + 0.03);
            batch(p.page_s / 2, false);
        } else {
            batch(p.page_s, true);
        }
    }
    r.pitch_error = pitch_time > 0 ? pitch_sum / pitch_time : 0;
    return r;
}

} // namespace

TEST(ClockFollow, SameClockStaysExactlyUncorrectedForAnHour)
{
    for (double page : {0.1, 0.3, 1.0}) {
        run_figures r = simulate({0.0, page, 0.004}, 0.5, 3600);
        EXPECT_FALSE(r.ever_corrected) << page;
        EXPECT_LT(r.worst_s, 0.02) << page;
    }
}

TEST(ClockFollow, DriftingSendersAreFollowed)
{
    struct Case { double drift, page_s; bool split; };
    const Case cases[] = {
        {0.005, 0.1, false},   {-0.005, 0.1, false},  {0.005, 1.0, false},
        {-0.005, 1.0, false},  {0.005, 0.3, true},    {-0.005, 1.0, true},
        {0.0001, 0.3, false},  {-0.0001, 0.3, true},  {0.0001, 1.0, false},
        {-0.00003, 0.1, false}, {0.009, 0.3, false},  {-0.009, 0.3, true},
    };
    for (const Case &c : cases) {
        run_figures r = simulate({c.drift, c.page_s, 0.004, 7, c.split}, 0.5, 3600);
        const std::string name = std::to_string(c.drift) + " " + std::to_string(c.page_s);
        // Up to 0.5%: the sender's pitch within 0.05% once a minute has passed, the delay
        // within 50 ms of the target for the hour; near the clamp a little more settling.
        if (std::fabs(c.drift) <= 0.005) {
            EXPECT_LT(std::fabs(r.pitch_error), 0.0005) << name;
            EXPECT_LT(r.worst_s, 0.05) << name;
            EXPECT_LT(r.worst_after_lock_s, 0.03) << name;
        } else {
            EXPECT_LT(r.worst_s, 0.07) << name;
        }
        EXPECT_GT(r.min_delay_s, 0.45) << name;
        EXPECT_LE(r.max_correction, 0.01) << name;
    }
}

TEST(ClockFollow, SplitBatchesOnOurClockDoNotEngage)
{
    run_figures r = simulate({0.0, 1.0, 0.004, 3, true}, 0.5, 3600);
    EXPECT_FALSE(r.ever_corrected);
}

TEST(ClockFollow, UnevenPagesOnOurClockAreNeverTrimmed)
{
    // A sender that encodes in bursts and sends each page as it fills (as streamsend~ was
    // seen to): a batch of 1.02 s every 1.117 s, and every ninth 0.87 s more, on our clock. The
    // delay seen as the batches come runs down by 0.1 s a batch and jumps back: followed, the
    // pitch would swing by the clamp; held, it plays sample for sample, for an hour.
    auto uneven = [](int i) { return i % 9 == 8 ? 1.02 + 9 * 0.097 : 1.02; };
    clock_follow f;
    clock_follow_reset(f, 4.0);
    double ring = 4.5, t = 0;
    for (int i = 0; i < 3600; i++) {
        t += 1.117;
        ring -= 1.117;
        ASSERT_EQ(clock_follow_update(f, t, ring), 0.0) << i;
        // Held, it still shows the delay it measures (the least of the window), never 0.
        ASSERT_GT(clock_follow_shown_delay(f), 2.0) << i;
        ASSERT_LE(clock_follow_shown_delay(f), ring) << i;
        ring += uneven(i);
    }
    // Once it has engaged (a drifting sender that turns uneven), it holds the correction it
    // found rather than swing.
    clock_follow_reset(f, 0.5);
    double correction = 0;
    ring = 0.5;
    t = 0;
    for (int i = 0; i < 2000; i++) {
        t += 0.3 / 1.005;
        ring += 0.3 - (1.0 + correction) * 0.3 / 1.005;
        correction = clock_follow_update(f, t, ring);
    }
    const double found = correction;
    for (int i = 0; i < 200; i++) {
        t += 1.117 / 1.005;
        ring -= (1.0 + correction) * 1.117 / 1.005;
        correction = clock_follow_update(f, t, ring);
        if (i > 0) {
            EXPECT_EQ(correction, found) << i;
        }
        ring += uneven(i);
    }
    EXPECT_TRUE(clock_follow_holding(f));
}

TEST(ClockFollow, CorrectionIsClamped)
{
    // A sender 1.3% fast cannot be followed: the correction holds at the clamp, and the delay
    // grows by the rest. One 2% fast drifts faster than any sender the clamp could follow,
    // as a beat of pages does: the loop holds (here before it ever engaged), never past the
    // clamp.
    struct Case { double speed; bool held; };
    for (const Case c : {Case{1.013, false}, Case{1.02, true}}) {
        SCOPED_TRACE(c.speed);
        clock_follow f;
        clock_follow_reset(f, 0.5);
        double ring = 0.5, correction = 0;
        for (int i = 1; i <= 3000; i++) {
            ring += 0.1 - (1.0 + correction) * 0.1 / c.speed;
            correction = clock_follow_update(f, i * 0.1 / c.speed, ring);
            ASSERT_LE(std::fabs(correction), 0.01);
        }
        EXPECT_EQ(clock_follow_holding(f), c.held);
        if (c.held) {
            EXPECT_EQ(correction, 0.0);
        } else {
            EXPECT_DOUBLE_EQ(correction, 0.01);
            EXPECT_DOUBLE_EQ(f.integral, 0.01);
        }
    }
}

// Pages that beat against the server's: the delay seen rises 21 ms/s for 21 s, then drops by
// 0.45 s, on our own clock (ffmpeg's one-second pages at 48 kHz through Icecast2, cut at
// 24576 frames). Followed, the rise would take the correction to the clamp; held, it plays
// at the nominal ratio, as ever.
TEST(ClockFollow, APageBeatOnOurClockIsHeld)
{
    clock_follow f;
    clock_follow_reset(f, 0.5);
    double t = 0;
    for (int i = 0; i < 1200; i++) {
        t += 1.0;
        const double phase = std::fmod(t, 21.5);
        ASSERT_EQ(clock_follow_update(f, t, 0.5 + 0.021 * phase), 0.0) << i;
    }
}

TEST(ClockFollow, DeadBandThenSettlingThenTracking)
{
    clock_follow f;
    clock_follow_reset(f, 1.0);
    EXPECT_EQ(clock_follow_update(f, 0.0, 1.0), 0.0);
    EXPECT_EQ(clock_follow_update(f, 1.0, 1.015), 0.0);
    EXPECT_EQ(clock_follow_update(f, 2.0, 0.985), 0.0);
    EXPECT_EQ(f.phase, clock_follow_phase::idle);
    // Leaving the band engages the loop: a growing delay (a sender 1% fast) speeds the
    // playing up.
    double t = 2.0, c = 0, delay = 0.985;
    while (f.phase == clock_follow_phase::idle && t < 100) {
        t += 0.1;
        delay += 0.001;
        c = clock_follow_update(f, t, delay);
    }
    EXPECT_EQ(f.phase, clock_follow_phase::settling);
    EXPECT_GT(c, 0.0);
    const double engaged = t;
    while (t < engaged + f.settings.settle_s + 1) {
        t += 0.1;
        delay = std::max(1.0, delay - 0.001);
        clock_follow_update(f, t, delay);
    }
    EXPECT_EQ(f.phase, clock_follow_phase::tracking);
    // Back inside the band the loop stays engaged: the drift that took it out is still there.
    EXPECT_NE(f.correction, 0.0);
    clock_follow_reset(f, 0.5);
    EXPECT_EQ(f.phase, clock_follow_phase::idle);
    EXPECT_EQ(f.correction, 0.0);
    EXPECT_EQ(clock_follow_error(f), 0.0);
}

TEST(ClockFollow, OnePageLateOrTwoTogetherDoNotEngage)
{
    clock_follow f;
    clock_follow_reset(f, 0.5);
    double t = 0;
    for (int i = 0; i < 600; i++) {
        t += 0.3;
        // Every 50th page comes 0.4 s late, with the next one right behind it: the delay
        // measured then is 0.4 s short, and the one after is right again.
        double delay = i % 50 == 49 ? 0.1 : 0.5;
        ASSERT_EQ(clock_follow_update(f, t, delay), 0.0) << i;
    }
    EXPECT_EQ(f.phase, clock_follow_phase::idle);
}

TEST(ClockFollow, RetargetKeepsTheCorrectionFound)
{
    clock_follow f;
    clock_follow_reset(f, 0.5);
    double ring = 0.5, correction = 0, t = 0;
    for (int i = 0; i < 2000; i++) {
        t += 0.3 / 1.005;
        ring += 0.3 - (1.0 + correction) * 0.3 / 1.005;
        correction = clock_follow_update(f, t, ring);
    }
    EXPECT_NEAR(correction, 0.005, 0.0005);
    clock_follow_retarget(f, 0.3);
    EXPECT_EQ(f.target_s, 0.3);
    EXPECT_NEAR(f.integral, 0.005, 0.0005);
    // The delay is then brought down to the new target.
    for (int i = 0; i < 2000; i++) {
        t += 0.3 / 1.005;
        ring += 0.3 - (1.0 + correction) * 0.3 / 1.005;
        correction = clock_follow_update(f, t, ring);
    }
    EXPECT_NEAR(ring, 0.3, 0.02);
}
