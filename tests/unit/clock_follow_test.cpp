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
    // A sender 1.1% fast cannot be followed: the correction holds at the clamp, and the delay
    // grows by the rest. One 2% fast drifts faster than any sender the clamp could follow,
    // as a beat of pages does: the loop holds (here before it ever engaged), never past the
    // clamp.
    struct Case { double speed; bool held; };
    for (const Case c : {Case{1.011, false}, Case{1.02, true}}) {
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
    // As measured, from 15 ms/s to 24 ms/s; the slower ones may engage the loop on their
    // first rise, which is then taken back: the correction returns to 0 and stays there.
    for (double rise : {0.015, 0.021, 0.024}) {
        SCOPED_TRACE(rise);
        clock_follow f;
        clock_follow_reset(f, 0.5);
        double t = 0, ring = 0.5, correction = 0;
        for (int i = 0; i < 1200; i++) {
            t += 1.0;
            const double beat = rise * std::fmod(t, 0.5 / rise);
            ring -= correction * 1.0; // what the loop's trims take out
            correction = clock_follow_update(f, t, ring + beat);
            ASSERT_LE(std::fabs(correction), 0.01);
            if (t > 12) {
                ASSERT_EQ(correction, 0.0) << i;
            }
        }
    }
}

TEST(ClockFollow, ALoadedFirstRiseOfABeatIsUndoneAtItsDrop)
{
    // Seen with the test command's two cores loaded: the first rise came at 6 ms/s, the
    // loop engaged on it and the slope then held it at the clamp, the beat going on at 21
    // ms/s. At the first drop the correction goes back to 0, and stays there on our clock.
    clock_follow f;
    clock_follow_reset(f, 0.5);
    double t = 0, ring = 0.5, correction = 0;
    bool engaged = false;
    for (int i = 0; i < 400; i++) {
        t += 1.0;
        ring -= correction * 1.0;
        // 6 ms/s for 10 s, then the beat's 21 ms/s, dropping by 0.5 s every 24 s.
        const double beat = t < 10 ? 0.006 * t : 0.06 + 0.021 * std::fmod(t - 10, 24.0);
        correction = clock_follow_update(f, t, ring + beat);
        engaged = engaged || correction != 0;
        if (t > 40) {
            ASSERT_EQ(correction, 0.0) << t;
        }
    }
    EXPECT_TRUE(engaged) << "the slow first rise should engage the loop, as it did";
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

namespace {

struct measured {
    double at_s, delay_s;
};

// Delays that streamplay~ measured (the ring and what its resampler held back, as a batch
// began to come) of a 48 kHz stream from ffmpeg on our clock into a 44.1 kHz Pd, through
// Icecast2 2.4.4, with the trims the loop made taken back out: what plays at the nominal ratio.
//
// ffmpeg's pages of 0.1 s: the server's half-second listener pages went out 0.533 s apart
// four times and then 0.425 s, a pattern of 2.56 s, so the delay ran down 20 ms a page and
// jumped back by 85 ms. Its least is 0.47 s: the start had given 0.5 s to the first batch.
const measured tenth_second_pages[] = {
    {0.000, 0.5165}, {0.533, 0.4945}, {1.065, 0.4768}, {1.496, 0.5548},
    {2.029, 0.5328}, {2.561, 0.5136}, {3.094, 0.4945}, {3.627, 0.4709},
    {4.057, 0.5548}, {4.592, 0.5276}, {5.124, 0.5052}, {5.657, 0.4887},
    {6.190, 0.4689}, {6.611, 0.5568}, {7.148, 0.5344}, {7.683, 0.5120},
    {8.216, 0.4882}, {8.751, 0.4672}, {9.174, 0.5548}, {9.714, 0.5265},
    {10.245, 0.5072}, {10.774, 0.4893}, {11.314, 0.4682}, {11.739, 0.5498},
    {12.267, 0.5361}, {12.805, 0.5081}, {13.334, 0.4903}, {13.874, 0.4646},
    {14.300, 0.5514}, {14.829, 0.5332}, {15.359, 0.5152}, {15.897, 0.4873},
    {16.425, 0.4761}, {16.861, 0.5538}, {17.390, 0.5347}, {17.919, 0.5170},
    {18.460, 0.4878}, {18.988, 0.4709}, {19.413, 0.5579}, {19.953, 0.5296},
    {20.481, 0.5117}, {21.020, 0.4838}, {21.550, 0.4730}, {21.975, 0.5548},
    {22.514, 0.5311}, {23.042, 0.5119}, {23.572, 0.4970}, {24.111, 0.4698},
    {24.533, 0.5592}, {25.067, 0.5381}, {25.600, 0.5171}, {26.134, 0.4906},
    {26.670, 0.4718}, {27.094, 0.5562}, {27.626, 0.5352}, {28.159, 0.5145},
    {28.691, 0.4938}, {29.224, 0.4751}, {29.654, 0.5579}, {30.186, 0.5356},
    {30.719, 0.5177}, {31.251, 0.4985}, {31.794, 0.4698}, {32.216, 0.5532},
    {32.745, 0.5363}, {33.283, 0.5096}, {33.820, 0.4888}, {34.345, 0.4772},
    {34.778, 0.5546}, {35.305, 0.5369}, {35.839, 0.5177},
};

// ffmpeg's pages of one packet (21 ms): every listener page went out as it ended, and the
// delay stayed within 14 ms, though the ring alone moved by 27 ms: what the resampler held
// back (3 to 20 ms, libsoxr converting in blocks) made up the rest.
const measured packet_pages[] = {
    {0.000, 0.5093}, {0.516, 0.5047}, {1.022, 0.5102}, {1.539, 0.5026},
    {2.055, 0.4980}, {2.560, 0.5050}, {3.076, 0.5018}, {3.581, 0.5073},
    {4.097, 0.5084}, {4.612, 0.5038}, {5.117, 0.5093}, {5.633, 0.5061},
    {6.148, 0.5029}, {6.663, 0.4983}, {7.168, 0.5053}, {7.685, 0.5021},
    {8.190, 0.5076}, {8.706, 0.5044}, {9.222, 0.4997}, {9.728, 0.5067},
    {10.245, 0.5021}, {10.751, 0.5090}, {11.268, 0.5044}, {11.774, 0.5070},
    {12.291, 0.5024}, {12.807, 0.4992}, {13.312, 0.5047}, {13.830, 0.5015},
    {14.335, 0.5070}, {14.848, 0.5067}, {15.361, 0.5079}, {15.874, 0.5061},
    {16.389, 0.5029}, {16.893, 0.5099}, {17.407, 0.5067}, {17.922, 0.5035},
    {18.436, 0.5018}, {18.950, 0.5029}, {19.457, 0.5055}, {19.973, 0.5024},
    {20.479, 0.5064}, {20.994, 0.5032}, {21.511, 0.5015}, {22.017, 0.5041},
    {22.533, 0.5024}, {23.038, 0.5093}, {23.554, 0.5032}, {24.067, 0.5058},
    {24.582, 0.4983}, {25.088, 0.5067}, {25.604, 0.5035}, {26.111, 0.5105},
    {26.626, 0.5073}, {27.141, 0.5041}, {27.646, 0.5111}, {28.162, 0.5079},
    {28.677, 0.5003}, {29.183, 0.5073}, {29.703, 0.4983}, {30.211, 0.5067},
    {30.720, 0.5050}, {31.230, 0.5119}, {31.750, 0.4986}, {32.259, 0.5070},
    {32.768, 0.5082}, {33.278, 0.5079}, {33.795, 0.5047}, {34.309, 0.5029},
    {34.813, 0.5113}, {35.328, 0.5082}, {35.843, 0.5035},
};

// Plays a recorded series `times` over (each repeat after the last), `shift_s` added to every
// delay, with the loop's corrections taking effect between the measurements; returns the
// largest correction and leaves the loop in `f`.
template <size_t N>
double replay(clock_follow &f, const measured (&series)[N], double shift_s, int times = 1)
{
    const double length = series[N - 1].at_s + (series[N - 1].at_s - series[N - 2].at_s);
    double correction = 0, trimmed = 0, last = 0, most = 0;
    for (int k = 0; k < times; k++)
        for (const measured &m : series) {
            const double at = k * length + m.at_s;
            trimmed += correction * (at - last);
            last = at;
            correction = clock_follow_update(f, at, m.delay_s + shift_s - trimmed);
            most = std::max(most, std::fabs(correction));
        }
    return most;
}

} // namespace

TEST(ClockFollow, RecordedPacketPagesAt48kStayExactlyUncorrected)
{
    clock_follow f;
    clock_follow_reset(f, 0.5);
    EXPECT_EQ(replay(f, packet_pages, 0.0, 20), 0.0);
    EXPECT_EQ(f.phase, clock_follow_phase::idle);
    EXPECT_LT(std::fabs(clock_follow_error(f)), 0.01);
}

TEST(ClockFollow, RecordedTenthSecondPagesAt48kEngageOnlyFromTheirStart)
{
    // Started 29 ms under the target, as it was, the loop engages (the dead band is 20 ms)
    // and settles with its wide gains, on a 2 s least that steps by 20 ms whenever the
    // pattern's least leaves it: corrections of thousands of ppm on our own clock.
    clock_follow f;
    clock_follow_reset(f, 0.5);
    EXPECT_GT(replay(f, tenth_second_pages, 0.0), 0.002);
    EXPECT_NE(f.phase, clock_follow_phase::idle);
    // With its least at the target, the pattern's swings leave the loop alone.
    clock_follow_reset(f, 0.5);
    EXPECT_EQ(replay(f, tenth_second_pages, 0.029), 0.0);
    EXPECT_EQ(f.phase, clock_follow_phase::idle);
}


namespace {

// Pages that beat against the server's, as ffmpeg's one-second pages at 48 kHz reach a
// listener through Icecast2: the sender writes a page of `write_s` of audio at a time (at its
// clock, `drift` fast), the server cuts its listeners' pages at `page_s` and sends each with
// the write that holds its end. So a batch brings two pages (a little more than a write)
// and the delay seen rises, until a write brings one and it drops by a page. `phase_s`: where
// the first write ends within a page (where in the beat the start falls). Each batch comes
// up to `jitter_s` late.
struct beat_source {
    double drift;
    double write_s = 1.0;
    double page_s = 0.512;
    double phase_s = 0.0;
    double jitter_s = 0.005;
    unsigned seed = 1;
    // The batch after the first drop past this comes 0.3 s late (a network hiccup in a trough).
    double stall_after_s = 1e9;
    // From then on the writes end where the server's pages end: one page a batch, evenly.
    double even_after_s = 1e9;
    double late_from_s = 120.0; // for worst_late_correction
};

struct beat_figures {
    double pitch_error = 0; // mean relative pitch error from 62 s to 77 s
    double worst_shown_s = 0; // after a minute, the delay shown against the target shown
    double min_ring_s = 1e9;
    double max_correction = 0;
    bool ever_corrected = false; // after the first 12 s
    double worst_late_correction = 0; // from late_from_s on, against the sender's drift
};

beat_figures simulate_beat(const beat_source &b, double seconds)
{
    clock_follow f;
    clock_follow_reset(f, 0.5);
    std::mt19937 random(b.seed);
    std::uniform_real_distribution<double> late(0.0, b.jitter_s);
    beat_figures r;
    double now = 0, ring = 0.5, correction = 0, received = 0, pitch_sum = 0, pitch_time = 0;
    bool first = true, stall = false, stalled = false;
    double last_ring = 0, written = b.phase_s;
    while (now < seconds) {
        if (now < b.even_after_s)
            written += b.write_s;
        else
            written = (std::floor(written / b.page_s + 1e-9) + 1) * b.page_s;
        double at = written / (1.0 + b.drift) + late(random);
        if (stall && !stalled) {
            at += 0.3;
            stalled = true;
        }
        const double dt = at - now;
        ring -= (1.0 + correction) * dt;
        if (now >= 62.0 && now < 77.0) {
            pitch_sum += ((1.0 + correction) / (1.0 + b.drift) - 1.0) * dt;
            pitch_time += dt;
        }
        now = at;
        const double pages = std::floor(written / b.page_s) * b.page_s;
        if (first) {
            // The start: the first batch finds the target in the ring.
            ring = 0.5;
            received = std::floor((written - b.write_s) / b.page_s) * b.page_s;
            first = false;
        }
        r.min_ring_s = std::min(r.min_ring_s, ring);
        stall = stall || (now > b.stall_after_s && ring < last_ring - 0.2);
        last_ring = ring;
        correction = clock_follow_update(f, now, ring);
        if (now >= b.late_from_s)
            r.worst_late_correction =
                std::max(r.worst_late_correction, std::fabs(correction - b.drift));
        if (now >= 60.0)
            r.worst_shown_s = std::max(r.worst_shown_s, std::fabs(clock_follow_shown_delay(f) -
                                                                  clock_follow_shown_target(f)));
        r.max_correction = std::max(r.max_correction, std::fabs(correction));
        // A beat's first rise may engage the loop for one slope span, which is undone.
        r.ever_corrected = r.ever_corrected || (correction != 0.0 && now > 12.0);
        ring += pages - received;
        received = pages;
    }
    r.pitch_error = pitch_time > 0 ? pitch_sum / pitch_time : 0;
    return r;
}

} // namespace

// ffmpeg's one-second pages at 48 kHz (a write of 1 s, the server's pages of 0.512 s: the
// delay rises 24 ms/s, drops by half a second every 21.3 s) and the same beat at 21 ms/s
// (writes of 0.979 s, pages of 0.5 s: a drop every 23.8 s).
const beat_source beats[] = {{0.0, 1.0, 0.512}, {0.0, 2 * 0.5 / 1.021, 0.5}};

TEST(ClockFollow, APageBeatOffOurClockIsFollowedByItsTroughs)
{
    for (double drift : {0.005, -0.005})
        for (const beat_source &beat : beats)
            for (double phase : {0.2, 0.3, 0.4, 0.5}) {
                beat_source b = beat;
                b.drift = drift;
                b.phase_s = phase;
                SCOPED_TRACE(testing::Message() << drift << " " << b.write_s << " " << phase);
                beat_figures r = simulate_beat(b, 600);
                // The drift found from the first two troughs is off by up to 0.075% (where
                // each falls within the beat's 1 s steps), the third narrows it; from 62 s to
                // 77 s the pitch was within 0.053% of the sender's in all of these.
                EXPECT_LT(std::fabs(r.pitch_error), 0.0006);
                // The troughs stay within 50 ms of where they are held from a minute on.
                EXPECT_LT(r.worst_shown_s, 0.05);
                EXPECT_GT(r.min_ring_s, 0.0);
                EXPECT_LE(r.max_correction, 0.01);
            }
}

TEST(ClockFollow, ABatchLateInATroughDoesNotMoveTheDriftFound)
{
    for (double drift : {0.005, -0.005, 0.0})
        for (double after : {100.0, 130.0, 160.0}) {
            beat_source b = beats[0];
            b.drift = drift;
            b.phase_s = 0.3;
            b.stall_after_s = after;
            SCOPED_TRACE(testing::Message() << drift << " " << after);
            beat_figures r = simulate_beat(b, 600);
            // It is set aside: the correction stays within 0.05% of the drift (the ring
            // itself runs 0.3 s lower for that batch, which no trim could help).
            EXPECT_LT(r.worst_late_correction, 0.0005);
            if (drift == 0.0) {
                EXPECT_FALSE(r.ever_corrected);
            }
        }
}

TEST(ClockFollow, PagesThatNoLongerBeatGoBackToTheEvenLoop)
{
    // The sender's pages come evenly from 200 s on (the delay seen jumps by what the beat
    // took out of it): a minute later the even loop takes over from the drift the troughs
    // found, and holds the delay where it is then.
    for (double drift : {0.005, -0.005, 0.0}) {
        beat_source b = beats[0];
        b.drift = drift;
        b.phase_s = 0.3;
        b.even_after_s = 200;
        b.late_from_s = 400;
        SCOPED_TRACE(drift);
        beat_figures r = simulate_beat(b, 900);
        EXPECT_LT(r.worst_late_correction, 0.0005);
        EXPECT_GT(r.min_ring_s, 0.0);
        EXPECT_LE(r.max_correction, 0.01);
        EXPECT_LT(r.worst_shown_s, 0.05);
        if (drift == 0.0) {
            EXPECT_FALSE(r.ever_corrected);
        }
    }
}

TEST(ClockFollow, APageBeatOnOurClockStaysUncorrectedForAnHour)
{
    // Batches up to 10 ms late, wherever the start falls in the beat.
    for (const beat_source &beat : beats)
        for (unsigned seed = 1; seed <= 4; seed++)
            for (int k = 0; k < 10; k++) {
                beat_source b = beat;
                b.phase_s = 0.05 * k;
                b.jitter_s = 0.01;
                b.seed = seed;
                SCOPED_TRACE(testing::Message() << b.write_s << " " << b.phase_s << " " << seed);
                beat_figures r = simulate_beat(b, 3600);
                EXPECT_FALSE(r.ever_corrected);
                EXPECT_LT(r.worst_shown_s, 0.05);
            }
}

namespace {

// The delays streamplay~ measured of ffmpeg's one-second pages at 48 kHz, its sine made at
// 48240 frames a second (0.5% fast), into a 44.1 kHz Pd through Icecast2 2.4.4, at the
// nominal ratio: the delay rose 26 ms/s and dropped by 0.49 s at 20.95 s, 44.90 s and
// 68.84 s; the troughs 0.5514 s, 0.6640 s, 0.7883 s (4.70 and 5.19 ms/s).
const measured fast_one_second_pages[] = {
    {0.000, 0.5111}, {1.001, 0.5352}, {2.001, 0.5564}, {3.001, 0.5804},
    {3.991, 0.6161}, {4.992, 0.6402}, {5.992, 0.6614}, {6.992, 0.6855},
    {7.981, 0.7212}, {8.981, 0.7453}, {9.980, 0.7708}, {10.979, 0.7964},
    {11.978, 0.8219}, {12.977, 0.8475}, {13.966, 0.8817}, {14.966, 0.9029},
    {15.965, 0.9313}, {16.964, 0.9525}, {17.963, 0.9781}, {18.963, 1.0036},
    {19.951, 1.0393}, {20.952, 0.5514}, {21.952, 0.5726}, {22.953, 0.5981},
    {23.943, 0.6324}, {24.943, 0.6579}, {25.943, 0.6777}, {26.943, 0.7032},
    {27.943, 0.7288}, {28.934, 0.7586}, {29.936, 0.7842}, {30.935, 0.8054},
    {31.925, 0.8411}, {32.925, 0.8666}, {33.927, 0.8863}, {34.917, 0.9221},
    {35.917, 0.9476}, {36.916, 0.9688}, {37.916, 0.9929}, {38.915, 1.0184},
    {39.914, 1.0440}, {40.905, 1.0797}, {41.904, 1.0994}, {42.903, 1.1249},
    {43.901, 1.1505}, {44.900, 0.6640}, {45.899, 0.6896}, {46.889, 0.7238},
    {47.889, 0.7479}, {48.888, 0.7734}, {49.888, 0.7990}, {50.887, 0.8245},
    {51.879, 0.8544}, {52.879, 0.8785}, {53.878, 0.9041}, {54.878, 0.9296},
    {55.878, 0.9552}, {56.868, 0.9836}, {57.870, 1.0091}, {58.863, 1.0390},
    {59.863, 1.0646}, {60.862, 1.0887}, {61.861, 1.1142}, {62.861, 1.1398},
    {63.851, 1.1696}, {64.853, 1.1937}, {65.852, 1.2193}, {66.852, 1.2448},
    {67.842, 1.2747}, {68.843, 0.7883}, {69.845, 0.8094}, {70.840, 0.8408},
    {71.834, 0.8707}, {72.836, 0.8919}
};

} // namespace

TEST(ClockFollow, RecordedOneSecondPagesOfAFastSenderAreFollowed)
{
    clock_follow f;
    clock_follow_reset(f, 0.5);
    replay(f, fast_one_second_pages, 0.0);
    // Engaged at the second trough, on the drift the three show.
    EXPECT_TRUE(f.beat_engaged);
    EXPECT_EQ(f.troughs, 3);
    EXPECT_NEAR(f.correction, 0.005, 0.0005);
}

namespace {

// Music through a server that cuts its listeners' pages on their size, as Icecast2 2.4.4
// does: the sender writes a page of `write_s` of audio at a time (at its clock, `drift`
// fast), in packets of 1024 frames whose sizes vary as music's do (around `packet_bytes`,
// and slowly louder and softer). The server adds a packet to its listeners' stream once the
// next has come, ends their page once it holds 4 KiB, and sends the pages ended by one write
// with the next. So batches bring one page or a few, and the delay seen steps by up to a
// page in a pattern that never settles.
struct size_cut_source {
    double drift;
    double write_s = 0.5;
    double packet_bytes = 370; // 128 kbit/s
    unsigned seed = 1;
    double jitter_s = 0.005;
};

struct size_cut_figures {
    double pitch_error = 0;  // mean relative pitch error from 150 s to 165 s
    // The highest delay over the 100 s from three minutes after the loop first corrected
    // (the level it holds was set from the first crests, and is reached within two), and
    // over the last 100 s: the crests, which are held (the least moves with the music's
    // bitrate).
    double held_s = 0, last_s = 0;
    double min_ring_s = 1e9;
    double max_correction = 0;
    bool ever_corrected = false;
    bool uneven = false;
    double engaged_at_s = -1; // the first correction
};

size_cut_figures simulate_size_cut(const size_cut_source &src, double seconds)
{
    const double packet_s = 1024.0 / 44100.0;
    const int per_write = static_cast<int>(std::lround(src.write_s / packet_s));
    std::mt19937 random(src.seed);
    std::lognormal_distribution<double> size(0.0, 0.4);
    std::uniform_real_distribution<double> late(0.0, src.jitter_s);
    clock_follow f;
    clock_follow_reset(f, 0.5);
    size_cut_figures r;
    double now = 0, ring = 0.5, correction = 0, pitch_sum = 0, pitch_time = 0;
    double page_bytes = 0, page_audio = 0; // the listeners' page being filled
    double ended_audio = 0;                // pages ended, to go with the next write
    int packets = 0;
    bool first = true;
    while (now < seconds) {
        // The write arrives when its last frame was made; the server first sends the pages
        // that the write before ended, then takes this one's packets but its last.
        packets += per_write;
        const double at = packets * packet_s / (1.0 + src.drift) + late(random);
        const double dt = at - now;
        ring -= (1.0 + correction) * dt;
        if (now >= 150.0 && now < 165.0) {
            pitch_sum += ((1.0 + correction) / (1.0 + src.drift) - 1.0) * dt;
            pitch_time += dt;
        }
        now = at;
        const double batch = ended_audio;
        ended_audio = 0;
        for (int i = 0; i < per_write; i++) {
            const double loudness = 1.0 + 0.2 * std::sin(2 * M_PI * (packets - i) * packet_s / 30);
            page_bytes += src.packet_bytes * loudness * size(random);
            page_audio += packet_s;
            if (page_bytes >= 4096) {
                ended_audio += page_audio;
                page_bytes = page_audio = 0;
            }
        }
        if (batch == 0)
            continue; // nothing to send: no batch comes
        if (first) {
            // The start: the ring keeps the target and the longest pause between batches.
            ring = 0.5 + src.write_s;
            first = false;
        }
        r.min_ring_s = std::min(r.min_ring_s, ring);
        correction = clock_follow_update(f, now, ring);
        r.uneven = r.uneven || f.uneven;
        if (correction != 0.0 && r.engaged_at_s < 0)
            r.engaged_at_s = now;
        if (r.engaged_at_s > 0 && now >= r.engaged_at_s + 180 && now < r.engaged_at_s + 280)
            r.held_s = std::max(r.held_s, ring);
        if (now >= seconds - 100)
            r.last_s = std::max(r.last_s, ring);
        r.max_correction = std::max(r.max_correction, std::fabs(correction));
        r.ever_corrected = r.ever_corrected || correction != 0.0;
        ring += batch;
    }
    r.pitch_error = pitch_time > 0 ? pitch_sum / pitch_time : 0;
    return r;
}

} // namespace

TEST(ClockFollow, MusicInPagesCutBySizeOffOurClockIsFollowed)
{
    for (double drift : {0.005, -0.005})
        for (double write : {0.5, 1.0})
            for (unsigned seed = 1; seed <= 4; seed++) {
                size_cut_source src{drift, write};
                src.seed = seed;
                SCOPED_TRACE(testing::Message() << drift << " " << write << " " << seed);
                size_cut_figures r = simulate_size_cut(src, 600);
                // The crests take up the drift within two minutes (one seed of these meets
                // a start that the even loop follows instead, as well).
                EXPECT_GT(r.engaged_at_s, 0);
                EXPECT_LT(r.engaged_at_s, 120);
                EXPECT_LT(std::fabs(r.pitch_error), 0.0005);
                EXPECT_NEAR(r.held_s, r.last_s, 0.05);
                EXPECT_GT(r.min_ring_s, 0.0);
                EXPECT_LE(r.max_correction, 0.01);
            }
}

TEST(ClockFollow, MusicInPagesCutBySizeOnOurClockStaysUncorrectedForAnHour)
{
    for (double write : {0.5, 1.0})
        for (unsigned seed = 1; seed <= 6; seed++) {
            size_cut_source src{0.0, write};
            src.seed = seed;
            src.jitter_s = 0.01;
            SCOPED_TRACE(testing::Message() << write << " " << seed);
            size_cut_figures r = simulate_size_cut(src, 3600);
            EXPECT_TRUE(r.uneven);
            EXPECT_FALSE(r.ever_corrected);
        }
}

namespace {

// The delays streamplay~ measured of streamsend~ in a Pd whose clock ran 0.5% fast, sending
// a tone with white noise at 0.1 under it (as many bits as music) through Icecast2 2.4.4, at
// the nominal ratio: the server's 4 KiB pages went out with later writes, so the delay fell
// by 0.11 s a batch and jumped back by 0.28 s every third or fourth.
const measured music_fast_streamsend[] = {
    {0.000, 0.5007}, {0.509, 0.7822}, {1.018, 0.6646}, {1.524, 0.5573}, {2.033, 0.8388},
    {2.544, 0.7212}, {3.053, 0.6080}, {3.562, 0.4949}, {4.068, 0.7720}, {4.573, 0.6632},
    {5.089, 0.5471}, {5.594, 0.8272}, {6.103, 0.7125}, {6.609, 0.6037}, {7.118, 0.8823},
    {7.626, 0.7691}, {8.134, 0.6530}, {8.644, 0.5442}, {9.149, 0.8243}, {9.658, 0.7096},
    {10.167, 0.5950}, {10.676, 0.8765}, {11.184, 0.7662}, {11.693, 0.6530}, {12.198, 0.5384},
    {12.707, 0.8185}, {13.216, 0.7038}, {13.726, 0.5935}, {14.230, 0.8736}, {14.739, 0.7633},
    {15.253, 0.6487}, {15.760, 0.9244}, {16.270, 0.8098}, {16.779, 0.6966}, {17.287, 0.5834},
    {17.792, 0.8649}, {18.301, 0.7532}, {18.806, 0.6443}, {19.315, 0.9215}, {19.823, 0.8083},
    {20.332, 0.6951}, {20.844, 0.5776}, {21.353, 0.8591}, {21.858, 0.7474}, {22.367, 0.6327},
    {22.875, 0.9128}, {23.384, 0.7996}, {23.888, 0.6922}, {24.396, 0.9738}, {24.905, 0.8606},
    {25.417, 0.7430}, {25.926, 0.6342}, {26.431, 0.9114}, {26.940, 0.7982}, {27.451, 0.6835},
    {27.957, 0.9651}, {28.462, 0.8519}, {28.973, 0.7401}, {29.483, 0.6211}, {29.990, 0.9026},
    {30.500, 0.7909}, {31.010, 0.6777}, {31.513, 0.9636}, {32.022, 0.8490}, {32.531, 0.7358},
    {33.040, 1.0115}, {33.549, 0.8998}, {34.057, 0.7851}, {34.565, 0.6719}, {35.074, 0.9535},
    {35.583, 0.8403}, {36.089, 0.7270}, {36.597, 1.0086}, {37.105, 0.8940}, {37.615, 0.7808},
    {38.125, 0.6661}, {38.634, 0.9462}, {39.142, 0.8330}, {39.651, 0.7198}, {40.156, 1.0013},
    {40.666, 0.8867}, {41.171, 0.7779}, {41.680, 1.0594}, {42.190, 0.9404}, {42.699, 0.8272},
    {43.208, 0.7140}, {43.712, 1.0013}, {44.221, 0.8838}, {44.731, 0.7706}, {45.239, 1.0536},
    {45.748, 0.9346}, {46.257, 0.8228}, {46.763, 0.7096}, {47.272, 0.9912}, {47.781, 0.8794},
    {48.293, 0.7662}, {48.799, 1.0434}, {49.308, 0.9302}, {49.815, 0.8185}, {50.323, 1.1000},
    {50.832, 0.9868}, {51.337, 0.8736}, {51.847, 0.7604}, {52.354, 1.0434}, {52.863, 0.9302},
    {53.376, 0.8127}, {53.881, 1.0942}, {54.390, 0.9810}, {54.900, 0.8635}, {55.404, 0.7561},
    {55.913, 1.0333}, {56.422, 0.9201}, {56.934, 0.8127}, {57.442, 1.0841}, {57.945, 0.9767},
    {58.458, 0.8591}, {58.964, 1.1407}, {59.473, 1.0275}, {59.982, 0.9157}, {60.487, 0.8025},
    {60.996, 1.0841}, {61.502, 0.9723}, {62.018, 0.8548}, {62.520, 1.1407}, {63.032, 1.0231},
    {63.537, 0.9114}, {64.047, 0.7982}, {64.553, 1.0812}, {65.061, 0.9680}, {65.573, 0.8504},
    {66.082, 1.1320}, {66.587, 1.0202}, {67.096, 0.9070}, {67.599, 1.1944}, {68.110, 1.0754},
    {68.621, 0.9578}, {69.132, 0.8446}, {69.641, 1.1261}, {70.150, 1.0071}, {70.659, 0.8940},
    {71.162, 1.1798}, {71.671, 1.0666}, {72.179, 0.9535}, {72.688, 0.8403}, {73.195, 1.1218},
    {73.704, 1.0086}, {74.214, 0.8910}, {74.719, 1.1784}, {75.228, 1.0652}, {75.740, 0.9520},
    {76.245, 1.2292}, {76.756, 1.1160}, {77.265, 0.9984}, {77.774, 0.8852}, {78.278, 1.1711},
    {78.787, 1.0579}, {79.300, 0.9447}, {79.805, 1.2219}, {80.314, 1.1073}, {80.821, 0.9970},
    {81.330, 0.8823}, {81.838, 1.1639}, {82.347, 1.0492}, {82.850, 0.9404}, {83.359, 1.2205},
    {83.868, 1.1058}, {84.379, 0.9926}, {84.884, 1.2771}, {85.393, 1.1624}, {85.902, 1.0492},
    {86.414, 0.9288}, {86.922, 1.2089}, {87.428, 1.1000}, {87.937, 0.9854}, {88.445, 1.2655},
    {88.951, 1.1566}, {89.462, 1.0420}, {89.971, 0.9273}, {90.476, 1.2074}, {90.986, 1.0928},
    {91.495, 0.9825}, {92.000, 1.2669}, {92.509, 1.1523}, {93.023, 1.0376}, {93.528, 1.3163},
    {94.033, 1.2060}, {94.542, 1.0913}, {95.058, 0.9752}, {95.562, 1.2553}, {96.068, 1.1450},
    {96.577, 1.0304}, {97.086, 1.3104}, {97.596, 1.1958}, {98.105, 1.0797}, {98.612, 0.9694},
    {99.120, 1.2481}, {99.630, 1.1334}, {100.136, 1.0231}, {100.645, 1.3032}, {101.154, 1.1871},
    {101.660, 1.0782}, {102.169, 1.3583}, {102.678, 1.2437}, {103.181, 1.1348},
    {103.693, 1.0202}, {104.201, 1.2988}, {104.707, 1.1900}, {105.223, 1.0710},
    {105.728, 1.3511}, {106.237, 1.2364}, {106.740, 1.1320}, {107.252, 1.0115},
    {107.760, 1.2916}, {108.269, 1.1769}, {108.776, 1.0681}, {109.285, 1.3482},
    {109.794, 1.2321},
};

// The same from a Pd on our clock: the least of 2 s wandered by 55 ms, the crests of 12 s by
// 5 ms.
const measured music_same_streamsend[] = {
    {0.000, 0.5006}, {0.509, 0.7822}, {1.020, 0.6646}, {1.534, 0.5471}, {2.043, 0.8243},
    {2.558, 0.7067}, {3.061, 0.5993}, {3.578, 0.4760}, {4.087, 0.7560}, {4.596, 0.6414},
    {5.109, 0.5210}, {5.618, 0.8010}, {6.133, 0.6806}, {6.643, 0.5659}, {7.151, 0.8460},
    {7.665, 0.7314}, {8.175, 0.6167}, {8.690, 0.5021}, {9.199, 0.7778}, {9.708, 0.6632},
    {10.218, 0.5485}, {10.726, 0.8286}, {11.242, 0.7038}, {11.750, 0.5935}, {12.266, 0.4789},
    {12.774, 0.7546}, {13.283, 0.6400}, {13.798, 0.5253}, {14.307, 0.7996}, {14.812, 0.6907},
    {15.330, 0.5659}, {15.834, 0.8518}, {16.349, 0.7314}, {16.858, 0.6167}, {17.372, 0.4977},
    {17.881, 0.7778}, {18.390, 0.6646}, {18.907, 0.5500}, {19.415, 0.8199}, {19.923, 0.7111},
    {20.432, 0.5964}, {20.948, 0.4716}, {21.456, 0.7575}, {21.965, 0.6429}, {22.481, 0.5181},
    {22.991, 0.7967}, {23.502, 0.6820}, {24.014, 0.5674}, {24.525, 0.8417}, {25.034, 0.7270},
    {25.542, 0.6182}, {26.053, 0.4977}, {26.563, 0.7778}, {27.073, 0.6632}, {27.589, 0.5442},
    {28.096, 0.8228}, {28.609, 0.7082}, {29.115, 0.5935}, {29.630, 0.4745}, {30.141, 0.7546},
    {30.651, 0.6400}, {31.162, 0.5210}, {31.673, 0.8010}, {32.182, 0.6864}, {32.700, 0.5717},
    {33.208, 0.8460}, {33.717, 0.7328}, {34.230, 0.6124}, {34.742, 0.4992}, {35.250, 0.7793},
    {35.759, 0.6646}, {36.270, 0.5442}, {36.779, 0.8243}, {37.295, 0.7038}, {37.804, 0.5892},
    {38.313, 0.4745}, {38.823, 0.7546}, {39.338, 0.6356}, {39.844, 0.5253}, {40.357, 0.7996},
    {40.866, 0.6849}, {41.380, 0.5688}, {41.889, 0.8489}, {42.399, 0.7343}, {42.914, 0.6138},
    {43.424, 0.4992}, {43.933, 0.7778}, {44.442, 0.6617}, {44.959, 0.5456}, {45.468, 0.8228},
    {45.976, 0.7067}, {46.485, 0.5950}, {47.002, 0.4731}, {47.508, 0.7560}, {48.017, 0.6385},
    {48.534, 0.5181}, {49.042, 0.8025}, {49.551, 0.6878}, {50.069, 0.5688}, {50.577, 0.8431},
    {51.085, 0.7343}, {51.594, 0.6182}, {52.110, 0.5050}, {52.619, 0.7749}, {53.128, 0.6603},
    {53.637, 0.5500}, {54.151, 0.8257}, {54.660, 0.7067}, {55.169, 0.5950}, {55.687, 0.4760},
    {56.196, 0.7531}, {56.705, 0.6400}, {57.214, 0.5224}, {57.723, 0.8040}, {58.237, 0.6849},
    {58.753, 0.5717}, {59.258, 0.8475}, {59.767, 0.7343}, {60.282, 0.6153}, {60.792, 0.5006},
    {61.300, 0.7807}, {61.815, 0.6559}, {62.325, 0.5442}, {62.833, 0.8257}, {63.342, 0.7125},
    {63.858, 0.5906}, {64.367, 0.4774}, {64.879, 0.7546}, {65.386, 0.6429}, {65.901, 0.5195},
    {66.410, 0.8025}, {66.919, 0.6849}, {67.436, 0.5674}, {67.944, 0.8446}, {68.453, 0.7314},
    {68.962, 0.6182}, {69.478, 0.4963}, {69.987, 0.7778}, {70.496, 0.6646}, {71.014, 0.5471},
    {71.521, 0.8228}, {72.029, 0.7111}, {72.538, 0.5921}, {73.054, 0.4745}, {73.563, 0.7517},
    {74.072, 0.6385}, {74.588, 0.5268}, {75.096, 0.7981}, {75.605, 0.6849}, {76.120, 0.5717},
    {76.629, 0.8446}, {77.138, 0.7314}, {77.648, 0.6182}, {78.165, 0.4992}, {78.673, 0.7764},
    {79.180, 0.6632}, {79.691, 0.5456}, {80.200, 0.8272}, {80.715, 0.7053}, {81.224, 0.5921},
    {81.740, 0.4803}, {82.247, 0.7517}, {82.757, 0.6371}, {83.272, 0.5239}, {83.781, 0.7996},
    {84.290, 0.6864}, {84.805, 0.5688}, {85.313, 0.8460}, {85.822, 0.7328}, {86.331, 0.6182},
    {86.847, 0.5050}, {87.356, 0.7764}, {87.865, 0.6632}, {88.382, 0.5500}, {88.890, 0.8228},
    {89.397, 0.7096}, {89.906, 0.5964}, {90.422, 0.4731}, {90.931, 0.7546}, {91.440, 0.6371},
    {91.956, 0.5239}, {92.465, 0.8010}, {92.972, 0.6893}, {93.490, 0.5717}, {93.995, 0.8475},
    {94.504, 0.7357}, {95.015, 0.6167}, {95.527, 0.4992}, {96.036, 0.7807}, {96.547, 0.6632},
    {97.061, 0.5456}, {97.569, 0.8272}, {98.082, 0.7082}, {98.591, 0.5950}, {99.103, 0.4760},
    {99.612, 0.7590}, {100.126, 0.6400}, {100.636, 0.5224}, {101.144, 0.8040},
    {101.656, 0.6849}, {102.170, 0.5674}, {102.679, 0.8489}, {103.192, 0.7314},
    {103.697, 0.6182}, {104.217, 0.5006}, {104.726, 0.7735}, {105.231, 0.6661},
    {105.747, 0.5427}, {106.251, 0.8301}, {106.767, 0.7082}, {107.280, 0.5892},
    {107.787, 0.4760}, {108.299, 0.7546}, {108.809, 0.6400}, {109.325, 0.5253},
    {109.833, 0.7996}, {110.339, 0.6907}, {110.854, 0.5703}, {111.359, 0.8504},
    {111.874, 0.7314}, {112.386, 0.6153}, {112.900, 0.5006}, {113.405, 0.7807},
    {113.920, 0.6617}, {114.429, 0.5471}, {114.942, 0.8214}, {115.448, 0.7125},
    {115.962, 0.5921}, {116.478, 0.4789}, {116.986, 0.7517}, {117.495, 0.6385},
    {118.004, 0.5253}, {118.514, 0.8025}, {119.023, 0.6893}, {119.539, 0.5659},
    {120.048, 0.8475}, {120.557, 0.7343}, {121.072, 0.6109}, {121.582, 0.4977},
    {122.091, 0.7793}, {122.600, 0.6617}, {123.116, 0.5427}, {123.625, 0.8243},
    {124.134, 0.7096}, {124.643, 0.5964}, {125.158, 0.4760}, {125.666, 0.7575},
    {126.175, 0.6443}, {126.692, 0.5195}, {127.201, 0.8010}, {127.710, 0.6878},
    {128.227, 0.5732}, {128.732, 0.8489}, {129.241, 0.7343}, {129.754, 0.6153},
    {130.268, 0.4948}, {130.776, 0.7749}, {131.289, 0.6617}, {131.798, 0.5471},
    {132.306, 0.8272}, {132.820, 0.7096}, {133.333, 0.5921}, {133.844, 0.4789},
    {134.353, 0.7546}, {134.861, 0.6414}, {135.374, 0.5239}, {135.879, 0.8054},
    {136.394, 0.6864}, {136.906, 0.5674}, {137.415, 0.8475}, {137.929, 0.7285},
    {138.435, 0.6211}, {138.951, 0.4977}, {139.456, 0.7836}, {139.969, 0.6646},
    {140.484, 0.5413}, {140.993, 0.8228}, {141.505, 0.7053}, {142.014, 0.5906},
    {142.528, 0.4731}, {143.033, 0.7590}, {143.546, 0.6400}, {144.063, 0.5268},
    {144.569, 0.7981}, {145.075, 0.6907}, {145.591, 0.5703}, {146.104, 0.8446},
    {146.610, 0.7343}, {147.120, 0.6182}, {147.636, 0.4977},
};

} // namespace

TEST(ClockFollow, RecordedMusicFromAFastStreamsendIsFollowedByItsCrests)
{
    clock_follow f;
    clock_follow_reset(f, 0.5);
    replay(f, music_fast_streamsend, 0.0);
    EXPECT_TRUE(f.uneven);
    EXPECT_TRUE(f.beat_engaged);
    EXPECT_NEAR(f.correction, 0.005, 0.0005);
}

TEST(ClockFollow, RecordedMusicFromStreamsendOnOurClockStaysUncorrected)
{
    // Played over for 50 minutes.
    clock_follow f;
    clock_follow_reset(f, 0.5);
    EXPECT_EQ(replay(f, music_same_streamsend, 0.0, 20), 0.0);
    EXPECT_TRUE(f.uneven);
}

namespace {

// The delays streamplay~ measured of ffmpeg sending music (the bench's: notes, a bass line,
// hi-hat noise) read 0.5% fast, in its default one-second pages, through Icecast2 2.4.4, at
// the nominal ratio. The crests of 12 s scattered by 40-70 ms (the leasts by 25 ms).
const measured music_fast_ffmpeg[] = {
    {0.000, 0.4931}, {0.994, 0.4742}, {2.012, 0.4321}, {3.006, 0.7369}, {4.022, 0.6774},
    {5.016, 0.6353}, {6.030, 0.5831}, {7.023, 0.5395}, {8.038, 0.4800}, {9.034, 0.7572},
    {10.053, 0.6905}, {11.071, 0.6252}, {12.079, 0.5758}, {13.079, 0.5526}, {14.097, 0.5076},
    {15.108, 0.7732}, {16.107, 0.7688}, {17.096, 0.7558}, {18.088, 0.7485}, {19.086, 0.7050},
    {20.077, 0.6673}, {21.070, 0.6513}, {22.090, 0.6078}, {23.078, 0.5729}, {24.075, 0.8719},
    {25.071, 0.8327}, {26.059, 0.8095}, {27.059, 0.7950}, {28.050, 0.7848}, {29.043, 0.7456},
    {30.062, 0.7050}, {31.048, 0.6731}, {32.065, 0.6556}, {33.080, 0.6165}, {34.097, 0.5816},
    {35.089, 0.8588}, {36.110, 0.7906}, {37.102, 0.7761}, {38.125, 0.7340}, {39.120, 0.7166},
    {40.104, 0.6876}, {41.128, 0.6150}, {42.120, 0.8980}, {43.132, 0.8385}, {44.125, 0.8472},
    {45.142, 0.8327}, {46.135, 0.7892}, {47.158, 0.7427}, {48.173, 0.7035}, {49.191, 0.6585},
    {50.179, 0.9532}, {51.177, 0.9270}, {52.172, 0.8937}, {53.158, 0.8588}, {54.153, 0.8153},
    {55.146, 0.8008}, {56.161, 0.7427}, {57.155, 1.0170}, {58.153, 0.9778}, {59.150, 0.9503},
    {60.136, 0.9082}, {61.132, 0.8835}, {62.130, 0.8443}, {63.125, 0.8429}, {64.140, 0.8080},
    {65.128, 1.0896}, {66.147, 1.0257}, {67.136, 0.9894}, {68.157, 0.9474}, {69.178, 0.8864},
    {70.166, 0.8530}, {71.185, 0.7848}, {72.182, 0.7688}, {73.191, 1.0315}, {74.189, 1.0069},
    {75.208, 0.9430}, {76.193, 0.9343}, {77.214, 0.8922}, {78.203, 0.8399}, {79.222, 1.1360},
    {80.217, 1.1331}, {81.233, 1.0562}, {82.252, 1.0127}, {83.267, 0.9764}, {84.258, 0.9662},
    {85.251, 0.9227}, {86.249, 0.8980}, {87.246, 0.8690}, {88.231, 1.1694}, {89.230, 1.1476},
    {90.242, 1.1099}, {91.235, 1.0562}, {92.236, 1.0344}, {93.228, 0.9938}, {94.219, 0.9778},
    {95.214, 0.9633}, {96.208, 1.2390}, {97.197, 1.2274}, {98.188, 1.1897}, {99.213, 1.1534},
    {100.228, 1.0867}, {101.242, 1.0272}, {102.236, 0.9836}, {103.251, 0.9270},
    {104.245, 1.2478}, {105.240, 1.2318}, {106.255, 1.1665}, {107.269, 1.1346},
    {108.270, 1.0954}, {109.282, 1.0562}, {110.273, 1.0649}, {111.265, 1.0475},
    {112.288, 1.0039}, {113.280, 1.3073}, {114.294, 1.2710}, {115.310, 1.2086},
    {116.333, 1.1389}, {117.323, 1.1244}, {118.342, 1.0823}, {119.328, 1.0736},
    {120.324, 1.0562}, {121.324, 1.3305}, {122.315, 1.3116}, {123.310, 1.3000},
    {124.318, 1.2434}, {125.318, 1.2202}, {126.314, 1.1796}, {127.301, 1.1505},
    {128.297, 1.1070}, {129.293, 1.4059}, {130.283, 1.3682}, {131.273, 1.3435},
    {132.270, 1.3189}, {133.287, 1.2536}, {134.307, 1.1883}, {135.320, 1.1317},
    {136.317, 1.4248}, {137.313, 1.3885}, {138.321, 1.3522}, {139.319, 1.3348},
    {140.337, 1.2724}, {141.325, 1.2637}, {142.341, 1.1964}, {143.337, 1.1508},
};

// The same on our clock.
const measured music_same_ffmpeg[] = {
    {0.000, 0.5021}, {0.998, 0.4862}, {2.017, 0.4426}, {3.017, 0.7358}, {4.039, 0.6720},
    {5.033, 0.6284}, {6.058, 0.5660}, {7.062, 0.5123}, {8.079, 0.4514}, {9.078, 0.7227},
    {10.097, 0.6589}, {11.126, 0.5805}, {12.144, 0.5196}, {13.141, 0.5007}, {14.160, 0.4543},
    {15.181, 0.7097}, {16.179, 0.7097}, {17.187, 0.6778}, {18.180, 0.6662}, {19.181, 0.6226},
    {20.182, 0.5704}, {21.173, 0.5602}, {22.197, 0.5123}, {23.199, 0.4644}, {24.190, 0.7692},
    {25.193, 0.7198}, {26.190, 0.6850}, {27.187, 0.6807}, {28.193, 0.6560}, {29.190, 0.6125},
    {30.204, 0.5776}, {31.205, 0.5254}, {32.230, 0.5036}, {33.248, 0.4601}, {34.273, 0.4151},
    {35.271, 0.6894}, {36.290, 0.6197}, {37.285, 0.6008}, {38.314, 0.5544}, {39.309, 0.5370},
    {40.314, 0.4876}, {41.327, 0.4252}, {42.332, 0.6995}, {43.352, 0.6299}, {44.351, 0.6328},
    {45.369, 0.6125}, {46.367, 0.5675}, {47.396, 0.5167}, {48.412, 0.4775}, {49.439, 0.4223},
    {50.437, 0.7024}, {51.435, 0.6763}, {52.432, 0.6429}, {53.431, 0.5979}, {54.430, 0.5515},
    {55.427, 0.5312}, {56.442, 0.4717}, {57.448, 0.7343}, {58.445, 0.6966}, {59.439, 0.6734},
    {60.446, 0.6052}, {61.443, 0.5878}, {62.439, 0.5428}, {63.433, 0.5486}, {64.457, 0.5021},
    {65.456, 0.7750}, {66.474, 0.7111}, {67.471, 0.6647}, {68.500, 0.6125}, {69.516, 0.5573},
    {70.519, 0.5094}, {71.535, 0.4456}, {72.542, 0.4165}, {73.557, 0.6734}, {74.560, 0.6473},
    {75.582, 0.5805}, {76.577, 0.5631}, {77.599, 0.5167}, {78.603, 0.4485}, {79.616, 0.7532},
    {80.620, 0.7416}, {81.642, 0.6603}, {82.665, 0.6125}, {83.688, 0.5675}, {84.682, 0.5530},
    {85.683, 0.5051}, {86.684, 0.4789}, {87.675, 0.4499}, {88.678, 0.7373}, {89.678, 0.7126},
    {90.699, 0.6647}, {91.691, 0.6125}, {92.692, 0.5878}, {93.695, 0.5355}, {94.686, 0.5210},
    {95.687, 0.4978}, {96.686, 0.7721}, {97.688, 0.7503}, {98.680, 0.7097}, {99.701, 0.6792},
    {100.723, 0.6023}, {101.745, 0.5355}, {102.745, 0.4876}, {103.765, 0.4223},
    {104.766, 0.7402}, {105.769, 0.7140}, {106.792, 0.6400}, {107.814, 0.5994},
    {108.804, 0.5747}, {109.825, 0.5254}, {110.830, 0.5196}, {111.823, 0.5021},
    {112.847, 0.4572}, {113.850, 0.7489}, {114.866, 0.7111}, {115.888, 0.6386},
    {116.910, 0.5704}, {117.913, 0.5471}, {118.934, 0.5036}, {119.929, 0.4818},
    {120.930, 0.4615}, {121.930, 0.7358}, {122.927, 0.7126}, {123.923, 0.7010},
    {124.946, 0.6284}, {125.949, 0.5994}, {126.941, 0.5646}, {127.937, 0.5239},
    {128.946, 0.4659}, {129.943, 0.7677}, {130.934, 0.7257}, {131.934, 0.6908},
    {132.935, 0.6618}, {133.953, 0.6008}, {134.975, 0.5283}, {136.001, 0.4572},
    {136.999, 0.7576}, {137.992, 0.7169}, {139.014, 0.6720}, {140.011, 0.6502},
    {141.038, 0.5834}, {142.035, 0.5617}, {143.061, 0.4891}, {144.055, 0.4499},
};

} // namespace

TEST(ClockFollow, RecordedMusicFromFfmpegIsFollowed)
{
    clock_follow f;
    clock_follow_reset(f, 0.5);
    replay(f, music_fast_ffmpeg, 0.0);
    EXPECT_TRUE(f.uneven);
    EXPECT_TRUE(f.beat_engaged);
    EXPECT_NEAR(f.correction, 0.005, 0.0005);
    // On our clock, played over for 50 minutes.
    clock_follow_reset(f, 0.5);
    EXPECT_EQ(replay(f, music_same_ffmpeg, 0.0, 20), 0.0);
    EXPECT_TRUE(f.uneven);
}
