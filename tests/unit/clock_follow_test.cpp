#include "clock_follow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

// A sender whose clock runs `drift` fast (negative: slow) sends pages of `page_s` of audio;
// each one arrives when its last frame was made, give or take `jitter_s`. The receiver plays
// (1 + correction) seconds of audio per second. Events only: between pages the ring drains
// in a straight line.
struct producer {
    double drift;
    double page_s;
    double jitter_s;
    unsigned seed = 1;
};

struct run_figures {
    double worst_after_lock_s = 0; // the delay's largest error after `lock_s`
    double worst_s = 0;            // over the whole run
    double pitch_error = 0;        // mean relative pitch error over the window after `lock_s`
    double max_correction = 0;
    double min_delay_s = 1e9; // just before a page: what keeps the ring from running dry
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
    double now = 0, ring = target_s, correction = 0;
    double pitch_sum = 0, pitch_time = 0;
    const double spacing = p.page_s / (1.0 + p.drift);
    while (now < seconds) {
        double late = jitter(random);
        double dt = spacing + late;
        double played = (1.0 + correction) * dt;
        ring -= played;
        r.min_delay_s = std::min(r.min_delay_s, ring);
        if (now >= lock_s && now < lock_s + window_s) {
            // The output plays the sender's pitch times (1 + c) / (1 + drift).
            pitch_sum += ((1.0 + correction) / (1.0 + p.drift) - 1.0) * dt;
            pitch_time += dt;
        }
        now += dt;
        ring += p.page_s;
        correction = clock_follow_update(f, now, ring);
        // The jitter shifts this page only: the next one keeps the sender's schedule.
        now -= late;
        ring -= (1.0 + correction) * -late;
        double error = std::fabs(ring - target_s);
        r.worst_s = std::max(r.worst_s, error);
        if (now >= lock_s)
            r.worst_after_lock_s = std::max(r.worst_after_lock_s, error);
        r.max_correction = std::max(r.max_correction, std::fabs(correction));
        r.ever_corrected = r.ever_corrected || correction != 0.0;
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
    struct Case { double drift, page_s; };
    const Case cases[] = {
        {0.005, 0.1},   {-0.005, 0.1},  {0.005, 1.0},  {-0.005, 1.0},   {0.005, 0.3},
        {0.0001, 0.3},  {-0.0001, 0.3}, {0.0001, 1.0}, {-0.00003, 0.1}, {0.009, 0.3},
        {-0.009, 0.3},
    };
    for (const Case &c : cases) {
        run_figures r = simulate({c.drift, c.page_s, 0.004, 7}, 0.5, 3600);
        // The sender's pitch within 0.05% once a minute has passed.
        EXPECT_LT(std::fabs(r.pitch_error), 0.0005) << c.drift << " " << c.page_s;
        // The delay within 50 ms of the target for the hour, and never near running dry.
        EXPECT_LT(r.worst_s, 0.05) << c.drift << " " << c.page_s;
        EXPECT_LT(r.worst_after_lock_s, 0.02) << c.drift << " " << c.page_s;
        EXPECT_GT(r.min_delay_s, 0.5 - 0.05 - c.page_s) << c.drift << " " << c.page_s;
        EXPECT_LE(r.max_correction, 0.01);
    }
}

TEST(ClockFollow, CorrectionIsClamped)
{
    // A sender 2% fast cannot be followed: the correction holds at the clamp, and the delay
    // grows by the rest.
    clock_follow f;
    clock_follow_reset(f, 0.5);
    double ring = 0.5, correction = 0;
    for (int i = 1; i <= 3000; i++) {
        ring += 0.1 - (1.0 + correction) * 0.1 / 1.02;
        correction = clock_follow_update(f, i * 0.1 / 1.02, ring);
        ASSERT_LE(std::fabs(correction), 0.01);
    }
    EXPECT_DOUBLE_EQ(correction, 0.01);
    EXPECT_DOUBLE_EQ(f.integral, 0.01);
}

TEST(ClockFollow, DeadBandThenSettlingThenTracking)
{
    clock_follow f;
    clock_follow_reset(f, 1.0);
    EXPECT_EQ(clock_follow_update(f, 0.0, 1.0), 0.0);
    EXPECT_EQ(clock_follow_update(f, 1.0, 1.015), 0.0);
    EXPECT_EQ(clock_follow_update(f, 2.0, 0.985), 0.0);
    EXPECT_EQ(f.phase, clock_follow_phase::idle);
    // Leaving the band engages the loop: a growing delay speeds the playing up.
    double t = 2.0, c = 0;
    while (f.phase == clock_follow_phase::idle && t < 100) {
        t += 0.1;
        c = clock_follow_update(f, t, 1.2);
    }
    EXPECT_EQ(f.phase, clock_follow_phase::settling);
    EXPECT_GT(c, 0.0);
    const double engaged = t;
    while (t < engaged + f.settings.settle_s + 1) {
        t += 0.1;
        clock_follow_update(f, t, 1.0);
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
