#include "objects/streamplay/clock_follow.h"
#include "clock_traces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// How a sender's pages reach the listener. The sender makes Vorbis packets of 1024 frames at
// `rate` frames a second of its own clock and writes `write_packets` of them at once, as soon
// as the last is made. A server that re-pages (Icecast2) ends a listener page at the first
// packet past `cut_frames` (or once it holds 4 KiB of packets averaging `packet_bytes`) and
// sends it once the packet after it has come. `late_s`: the network's jitter; `loaded_s`:
// a loaded machine, whose reads come up to that late (a third of the batches); `burst_s`:
// the server's start-up burst, played whole (otherwise playback starts at the latency).
struct page_shape {
    const char *name;
    double rate;
    int write_packets;
    int cut_frames = 0;        // 0: the server sends each write as it came
    double packet_bytes = 100; // a tone: 4 KiB are never reached
    double late_s = 0.004;
    double loaded_s = 0;
    double burst_s = 0;
};

struct batch {
    double at_s;    // when it came
    double audio_s; // of the stream
};

std::vector<batch> arrivals(const page_shape &p, double offset, double seconds, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::lognormal_distribution<double> size(0.0, 0.4);
    const double packet_s = 1024.0 / p.rate;
    // The writes as they reach the server: when, and the packets up to which they hold.
    std::vector<batch> out;
    long packets = 0, page_packets = 0;
    double page_bytes = 0;
    long sent = 0; // packets sent to the listener
    std::vector<long> ended; // packets up to the end of each listener page not yet sent
    for (long w = 0;; w++) {
        packets += p.write_packets;
        const double made = packets * packet_s / (1.0 + offset);
        if (made > seconds)
            break;
        const double at = made + p.late_s * unit(random);
        long upto = packets;
        if (p.cut_frames > 0) {
            // The pages that this write ends wait for the packet after their end; those it
            // lets go are the ones ended before its last packet.
            long through = 0;
            for (long k = packets - p.write_packets; k < packets; k++) {
                page_packets++;
                page_bytes += p.packet_bytes * size(random);
                if (page_packets * 1024 >= p.cut_frames || page_bytes >= 4096) {
                    ended.push_back(k + 1);
                    page_packets = 0;
                    page_bytes = 0;
                }
            }
            for (long end : ended)
                if (end < packets)
                    through = std::max(through, end);
            ended.erase(std::remove_if(ended.begin(), ended.end(),
                                       [&](long e) { return e <= through; }),
                        ended.end());
            upto = std::max(sent, through);
        }
        if (upto > sent) {
            out.push_back({at, (upto - sent) * packet_s});
            sent = upto;
        }
    }
    // The burst: what the server held comes with the first pages.
    out.front().audio_s += p.burst_s;
    if (p.loaded_s > 0) {
        // Reads a loaded machine made late: a batch that comes while the one before is
        // still unread is read with it.
        std::vector<batch> read;
        for (const batch &b : out) {
            double at = b.at_s + (unit(random) < 1.0 / 3 ? p.loaded_s * unit(random) : 0.0);
            if (!read.empty() && at <= read.back().at_s) {
                read.back().audio_s += b.audio_s;
                continue;
            }
            read.push_back({at, b.audio_s});
        }
        out = read;
    }
    return out;
}

struct run_figures {
    double worst_delay_s = 0;   // the delay's largest distance from its target, from 120 s on
    double worst_pitch = 0;     // the largest mean pitch error over 30 s, from 120 s on
    double most_beyond = 0;     // how far the correction went past the sender's offset
    bool reversed = false;      // a correction against the offset's sign
    bool corrected = false;     // any correction at all
    double engaged_at_s = -1;
    double worst_shown_s = 0;   // print's delay less target against the true one, once engaged
    double least_ring_s = 1e9;
    double last_correction = 0;
};

// Plays the batches into a ring drained at one second a second, the loop's corrections
// consuming the stream faster or slower, and measures against what the sender really did.
run_figures play(const std::vector<batch> &batches, double offset, double latency_s,
                 double seconds, double burst_s = 0, clock_follow *out = nullptr)
{
    clock_follow f;
    clock_follow_reset(f, latency_s);
    run_figures r;
    double now = batches.front().at_s, ring = latency_s, correction = 0;
    double received = 0;
    const double start = now;
    double target_true = 0;
    bool first = true;
    // The correction in use from each moment, to take the means over 30 s afterwards.
    std::vector<std::pair<double, double>> steps;
    for (const batch &b : batches) {
        if (b.at_s - start > seconds)
            break;
        const double dt = b.at_s - now;
        ring -= dt;
        now = b.at_s;
        r.least_ring_s = std::min(r.least_ring_s, ring);
        const double before = ring;
        ring += b.audio_s / (1.0 + correction);
        received += b.audio_s;
        correction = clock_follow_update(f, now, received, before, ring);
        steps.push_back({now - start, correction});
        const double t = now - start;
        // The true delay: what the ring holds and what the sender has made that has not come.
        const double moved = ring + (burst_s + (1.0 + offset) * now - received) / (1.0 + correction);
        if (first || (f.engaged && r.engaged_at_s < 0)) {
            first = false;
            if (f.engaged)
                r.engaged_at_s = t;
            target_true = moved;
        }
        if (t >= 120)
            r.worst_delay_s = std::max(r.worst_delay_s, std::fabs(moved - target_true));
        if (f.engaged) {
            clock_follow_view v = clock_follow_shown(f);
            r.worst_shown_s = std::max(
                r.worst_shown_s, std::fabs((v.delay_s - v.target_s) - (moved - target_true)));
        }
        const double beyond = offset == 0 ? std::fabs(correction)
                                          : (correction - offset) * (offset > 0 ? 1 : -1);
        r.most_beyond = std::max(r.most_beyond, beyond);
        r.reversed = r.reversed || correction * offset < 0;
        r.corrected = r.corrected || correction != 0;
    }
    r.last_correction = correction;
    // Mean pitch error over every 30 s from 120 s on, a second apart.
    const double end = now - start;
    for (double from = 120; from + 30 <= end; from += 1) {
        double sum = 0;
        for (size_t i = 0; i < steps.size(); i++) {
            const double a = std::max(from, steps[i].first);
            const double b = std::min(from + 30, i + 1 < steps.size() ? steps[i + 1].first : end);
            if (b > a)
                sum += (steps[i].second - offset) * (b - a);
        }
        r.worst_pitch = std::max(r.worst_pitch, std::fabs(sum / 30) / (1.0 + offset));
    }
    if (out)
        *out = f;
    return r;
}

const page_shape shapes[] = {
    // ffmpeg's default one-second pages at 44.1 and 48 kHz through Icecast2's half-second
    // listener pages (at 48 kHz cut at 24576 frames: a beat of the server's pages against the
    // sender's).
    {"one-second pages at 44.1 kHz", 44100, 43, 22050},
    {"one-second pages at 48 kHz", 48000, 47, 24576},
    // A page per packet.
    {"a page per packet", 48000, 1, 24000},
    // streamsend~: a half-second page per write; of music, the server's 4 KiB pages.
    {"streamsend~'s pages", 44100, 22, 22050},
    {"streamsend~'s music in 4 KiB pages", 44100, 22, 22050, 370},
    {"one-second pages of music in 4 KiB pages", 44100, 43, 22050, 370},
    // A loaded machine, and the start-up burst played whole.
    {"a loaded machine", 44100, 22, 22050, 100, 0.004, 0.2},
    {"a loaded machine, page per packet", 48000, 1, 24000, 100, 0.004, 0.2},
    {"the start-up burst", 44100, 43, 22050, 100, 0.004, 0, 4.0},
};

const double offsets[] = {0.0001, -0.0001, 0.003, -0.003, 0.005, -0.005, 0.009, -0.009};

unsigned seeds(unsigned n)
{
    const char *e = std::getenv("CLOCK_FOLLOW_SEEDS");
    return e ? static_cast<unsigned>(std::atoi(e)) : n;
}

bool verbose()
{
    return std::getenv("CLOCK_FOLLOW_VERBOSE") != nullptr;
}

} // namespace

TEST(ClockFollow, EveryPageShapeIsFollowedWithoutHunting)
{
    for (const page_shape &p : shapes)
        for (double offset : offsets)
            for (unsigned seed = 1; seed <= seeds(4); seed++) {
                SCOPED_TRACE(testing::Message() << p.name << ", offset " << offset << ", seed " << seed);
                const double latency = p.burst_s > 0 ? 0.0 : 1.5;
                run_figures r = play(arrivals(p, offset, 620, seed), offset, latency, 600, p.burst_s);
                if (verbose())
                    std::printf("%-42s %+.4f %u: engaged %6.1f s, delay %5.1f ms, pitch %6.1f ppm, "
                                "beyond %6.1f ppm, shown %5.1f ms, ring %.3f, last %+.1f ppm\n",
                                p.name, offset, seed, r.engaged_at_s, 1e3 * r.worst_delay_s,
                                1e6 * r.worst_pitch, 1e6 * r.most_beyond, 1e3 * r.worst_shown_s,
                                r.least_ring_s, 1e6 * r.last_correction);
                EXPECT_LT(r.worst_pitch, 0.0002);
                EXPECT_LT(r.worst_delay_s, 0.05);
                EXPECT_LE(r.most_beyond, 0.001);
                EXPECT_FALSE(r.reversed);
                EXPECT_GT(r.engaged_at_s, 0);
                EXPECT_LT(r.worst_shown_s, 0.02);
            }
}

TEST(ClockFollow, OnOurClockNothingIsTrimmed)
{
    for (const page_shape &p : shapes)
        for (unsigned seed = 1; seed <= 3; seed++) {
            SCOPED_TRACE(testing::Message() << p.name << ", seed " << seed);
            const double latency = p.burst_s > 0 ? 0.0 : 1.0;
            clock_follow f;
            run_figures r = play(arrivals(p, 0.0, 3620, seed), 0.0, latency, 3600, p.burst_s, &f);
            if (verbose())
                std::printf("%-42s %u: offset %+.1f ppm +- %.1f ppm\n", p.name, seed,
                            1e6 * f.drift, 1e6 * f.uncertainty);
            EXPECT_FALSE(r.corrected);
            EXPECT_FALSE(f.engaged);
        }
}

namespace {

// Plays a recorded series `times` over (each repeat after the last): what the ring held as
// each batch began, at the nominal ratio, with the loop's corrections taking effect between
// the measurements. The stream received is what the ring held after each batch (what it held
// before the next, and what played meanwhile) and what had played by then.
template <size_t N>
double replay(clock_follow &f, const measured (&series)[N], int times = 1)
{
    const double length = series[N - 1].at_s + (series[N - 1].at_s - series[N - 2].at_s);
    double correction = 0, trimmed = 0, last = 0, most = 0;
    for (int k = 0; k < times; k++)
        for (size_t i = 0; i + 1 < N; i++) {
            const double at = k * length + series[i].at_s;
            const double after = series[i + 1].delay_s + (series[i + 1].at_s - series[i].at_s);
            trimmed += correction * (at - last);
            last = at;
            correction = clock_follow_update(f, at, after + at, series[i].delay_s - trimmed,
                                             after - trimmed);
            most = std::max(most, std::fabs(correction));
        }
    return most;
}

} // namespace

TEST(ClockFollow, RecordedPagesOnOurClockStayExactlyUncorrected)
{
    // Played over and over for about an hour each.
    clock_follow f;
    clock_follow_reset(f, 0.5);
    EXPECT_EQ(replay(f, packet_pages, 100), 0.0);
    clock_follow_reset(f, 0.5);
    EXPECT_EQ(replay(f, tenth_second_pages, 100), 0.0);
    clock_follow_reset(f, 0.5);
    EXPECT_EQ(replay(f, music_same_streamsend, 20), 0.0);
    clock_follow_reset(f, 0.5);
    EXPECT_EQ(replay(f, music_same_ffmpeg, 20), 0.0);
    EXPECT_FALSE(f.engaged);
}

TEST(ClockFollow, RecordedPagesOfAFastSenderAreFollowed)
{
    // Senders 0.5% fast: streamsend~'s and ffmpeg's music in the server's 4 KiB pages are
    // followed; ffmpeg's one-second pages at 48 kHz beat against the server's, and 72 s (three
    // drops of the beat) find the offset but are not yet enough to be sure of it: nothing is
    // trimmed.
    struct Case {
        const char *name;
        double (*run)(clock_follow &);
        bool followed;
    };
    const Case cases[] = {
        {"streamsend~'s music", [](clock_follow &f) { return replay(f, music_fast_streamsend); }, true},
        {"ffmpeg's music", [](clock_follow &f) { return replay(f, music_fast_ffmpeg); }, true},
        {"one-second pages", [](clock_follow &f) { return replay(f, fast_one_second_pages); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clock_follow f;
        clock_follow_reset(f, 0.5);
        const double most = c.run(f);
        EXPECT_EQ(f.engaged, c.followed);
        EXPECT_NEAR(f.drift, 0.005, 0.0003);
        if (c.followed)
            EXPECT_NEAR(f.correction, 0.005, 0.0005);
        else
            EXPECT_EQ(most, 0.0);
        EXPECT_LE(most, 0.006);
    }
}

TEST(ClockFollow, CorrectionIsClamped)
{
    // A sender 1.1% fast is followed at the clamp, its delay growing by the rest; one 3% fast
    // is no clock (a beat of pages rises so) and is left alone.
    const page_shape &even = shapes[2];
    struct Case { double offset, correction; };
    for (const Case c : {Case{0.011, 0.01}, Case{-0.011, -0.01}, Case{0.03, 0.0}}) {
        SCOPED_TRACE(c.offset);
        clock_follow f;
        play(arrivals(even, c.offset, 320, 1), c.offset, 1.0, 300, 0.0, &f);
        EXPECT_EQ(f.correction, c.correction);
    }
}

TEST(ClockFollow, ANewLatencyMovesTheDelayGently)
{
    // Engaged on a sender 0.3% fast, then asked for 0.2 s more: the delay grows towards it
    // at most 0.05% faster than the sender's clock, and the offset found is kept.
    clock_follow f;
    clock_follow_reset(f, 1.0);
    double ring = 1.0, received = 0, correction = 0, t = 0;
    auto run = [&](double seconds) {
        for (double end = t + seconds; t < end;) {
            t += 0.5 / 1.003;
            ring -= 0.5 / 1.003;
            const double before = ring;
            ring += 0.5 / (1.0 + correction);
            received += 0.5;
            correction = clock_follow_update(f, t, received, before, ring);
        }
    };
    run(200);
    ASSERT_TRUE(f.engaged);
    const clock_follow_view held = clock_follow_shown(f);
    clock_follow_retarget(f, 1.2);
    EXPECT_NEAR(clock_follow_shown(f).target_s, held.target_s + 0.2, 0.001);
    run(100);
    EXPECT_NEAR(correction, 0.003 - 0.0005, 0.00005);
    EXPECT_GT(clock_follow_shown(f).delay_s, held.delay_s + 0.045);
    run(900);
    EXPECT_NEAR(clock_follow_shown(f).delay_s, held.target_s + 0.2, 0.01);
    EXPECT_NEAR(correction, 0.003, 0.0001);
}
