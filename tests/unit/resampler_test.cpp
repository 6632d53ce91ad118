#include "dsp/resampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <vector>

// Every allocation of the process is counted in the plain build, so that a test can see that
// processing allocates nothing (a sanitizer has its own allocator, which this would bypass).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VK_COUNT_ALLOCS 1
static std::atomic<long> g_allocs{0};
extern "C" {
void *__libc_malloc(size_t);
void *__libc_realloc(void *, size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_memalign(size_t, size_t);
void *malloc(size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *realloc(void *p, size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void *calloc(size_t a, size_t b)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
int posix_memalign(void **p, size_t align, size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    *p = __libc_memalign(align, n);
    return *p ? 0 : ENOMEM;
}
void *aligned_alloc(size_t align, size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(align, n);
}
}
#endif

namespace {

std::vector<float> tone(int rate, double hz, double amp, size_t frames, int channels)
{
    std::vector<float> v(frames * channels);
    for (size_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            v[i * channels + c] =
                static_cast<float>((c ? -amp : amp) * std::sin(2 * M_PI * hz * i / rate));
    return v;
}

// The whole input through the converter in calls of odd sizes, and its drain.
std::vector<float> convert_all(vk_resampler &r, const std::vector<float> &in,
                               size_t out_room = 5000)
{
    int ch = r.channels();
    std::vector<float> out, buf(out_room * ch);
    size_t frames = in.size() / ch, pos = 0;
    const size_t sizes[] = {1, 64, 1000, 4096, 333, 7};
    for (int k = 0; pos < frames; k++) {
        size_t n = std::min(sizes[k % 6], frames - pos), used = 0;
        size_t got = r.process(&in[pos * ch], n, &used, buf.data(), out_room);
        out.insert(out.end(), buf.begin(), buf.begin() + got * ch);
        pos += used;
    }
    for (size_t got; (got = r.drain(buf.data(), out_room)) > 0;)
        out.insert(out.end(), buf.begin(), buf.begin() + got * ch);
    return out;
}

// The level of `hz` in channel 0 of frames [from, from + n), relative to a full-scale sine:
// a Blackman-Harris-windowed correlation (its side lobes are below -92 dB).
double level_db(const std::vector<float> &v, int ch, int rate, double hz, size_t from, size_t n)
{
    std::complex<double> acc = 0;
    double wsum = 0;
    for (size_t i = 0; i < n; i++) {
        double t = 2 * M_PI * i / (n - 1);
        double w =
            0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        wsum += w;
        acc += w * static_cast<double>(v[(from + i) * ch]) *
               std::polar(1.0, -2 * M_PI * hz * i / rate);
    }
    return 20 * std::log10(2 * std::abs(acc) / wsum + 1e-20);
}

// The frequency of channel 0 by the phase advance of the windowed correlation between two
// stretches: exact to far below the 0.01% that the tests ask.
double measured_hz(const std::vector<float> &v, int ch, int rate, double near, size_t from,
                   size_t n)
{
    auto phase = [&](size_t at) {
        std::complex<double> acc = 0;
        for (size_t i = 0; i < n; i++) {
            double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1));
            acc += w * static_cast<double>(v[(at + i) * ch]) *
                   std::polar(1.0, -2 * M_PI * near * (at + i) / rate);
        }
        return std::arg(acc);
    };
    size_t gap = n;
    double d = phase(from + gap) - phase(from);
    while (d > M_PI)
        d -= 2 * M_PI;
    while (d < -M_PI)
        d += 2 * M_PI;
    return near + d / (2 * M_PI) * rate / gap;
}

struct rate_case {
    int in, out;
};

struct trim_case {
    int in, out;
    double trim;
};

} // namespace

// Rates of streams and files against Pd's: the run's length, the tone's pitch and level, and
// what the filter leaves of images (up) or lets through as aliases (down).
TEST(Resampler, ConvertsTonesAtTheirPitchAndLengthWithoutImages)
{
    const rate_case cases[] = {{44100, 48000}, {48000, 44100}, {22050, 48000}, {8000, 44100},
                               {48000, 32000}, {44100, 22050}, {32000, 48000}, {48000, 8000}};
    for (const rate_case &rc : cases) {
        SCOPED_TRACE(testing::Message() << rc.in << " -> " << rc.out);
        for (bool trimmable : {false, true}) {
            vk_resampler r;
            ASSERT_TRUE(r.setup(rc.in, rc.out, 2, trimmable)) << r.error();
            EXPECT_FALSE(r.passthrough());
            const double hz = 1000;
            size_t frames = static_cast<size_t>(rc.in) * 2;
            auto out = convert_all(r, tone(rc.in, hz, 0.5, frames, 2));
            double want = static_cast<double>(frames) * rc.out / rc.in;
            EXPECT_NEAR(static_cast<double>(out.size() / 2), want, 1.0);
            // Two stretches of n frames for the pitch, clear of both ends.
            size_t total = out.size() / 2, n = std::min<size_t>(8192, total / 4), mid = total / 8;
            EXPECT_NEAR(measured_hz(out, 2, rc.out, hz, mid, n), hz, hz * 1e-4);
            EXPECT_NEAR(level_db(out, 2, rc.out, hz, mid, n), 20 * std::log10(0.5), 0.05);
            // The right channel is the left one inverted: the channels stay apart and in step.
            for (size_t i = mid; i < mid + 100; i++)
                EXPECT_NEAR(out[i * 2 + 1], -out[i * 2], 1e-6);
            // Images of an up-conversion: in_rate - hz and in_rate + hz, folded into the band.
            for (double img : {rc.in - hz, rc.in + hz}) {
                double f = std::fmod(img, static_cast<double>(rc.out));
                if (f > rc.out / 2.0)
                    f = rc.out - f;
                if (std::fabs(f - hz) < 50)
                    continue;
                EXPECT_LT(level_db(out, 2, rc.out, f, mid, n), -100) << "image at " << f;
            }
        }
    }
}

TEST(Resampler, RemovesWhatLiesAboveTheLowerNyquist)
{
    // 48 kHz down to 44.1 kHz, a tone at 23 kHz: it would alias to 21.1 kHz.
    vk_resampler r;
    ASSERT_TRUE(r.setup(48000, 44100, 1));
    auto out = convert_all(r, tone(48000, 23000, 0.5, 48000, 1));
    EXPECT_LT(level_db(out, 1, 44100, 21100, 10000, 16384), -100);
    // The passband holds to 18 kHz within 0.1 dB.
    vk_resampler p;
    ASSERT_TRUE(p.setup(48000, 44100, 1));
    auto high = convert_all(p, tone(48000, 18000, 0.5, 48000, 1));
    EXPECT_NEAR(level_db(high, 1, 44100, 18000, 10000, 16384), 20 * std::log10(0.5), 0.1);
}

TEST(Resampler, EqualRatesPassFramesUnchanged)
{
    for (bool trimmable : {false, true}) {
        vk_resampler r;
        ASSERT_TRUE(r.setup(44100, 44100, 2, trimmable));
        EXPECT_TRUE(r.passthrough());
        auto in = tone(44100, 440, 0.7, 20000, 2);
        auto out = convert_all(r, in, 777);
        ASSERT_EQ(out.size(), in.size());
        EXPECT_EQ(out, in);
    }
}

TEST(Resampler, ArraysPerChannelGiveTheSameAsInterleavedFrames)
{
    const int ch = 3;
    auto in = tone(22050, 700, 0.4, 30000, ch);
    std::vector<std::vector<float>> planes(ch, std::vector<float>(30000));
    for (size_t i = 0; i < 30000; i++)
        for (int c = 0; c < ch; c++)
            planes[c][i] = in[i * ch + c];
    // Fixed, trimmed at other rates and trimmed at equal ones.
    const trim_case cases[] = {{22050, 44100, 1}, {22050, 44100, 1.003}, {22050, 22050, 0.997}};
    for (const trim_case &tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.in << " -> " << tc.out << " x" << tc.trim);
        vk_resampler a, b;
        ASSERT_TRUE(a.setup(tc.in, tc.out, ch, tc.trim != 1));
        ASSERT_TRUE(b.setup(tc.in, tc.out, ch, tc.trim != 1));
        if (tc.trim != 1) {
            a.set_trim(tc.trim);
            b.set_trim(tc.trim);
        }
        auto ref = convert_all(a, in);
        std::vector<float> out, buf(3000 * ch);
        size_t pos = 0;
        while (pos < 30000) {
            const float *p[ch] = {&planes[0][pos], &planes[1][pos], &planes[2][pos]};
            size_t used = 0;
            size_t got = b.process(p, std::min<size_t>(2500, 30000 - pos), &used, buf.data(), 3000);
            out.insert(out.end(), buf.begin(), buf.begin() + got * ch);
            pos += used;
        }
        for (size_t got; (got = b.drain(buf.data(), 3000)) > 0;)
            out.insert(out.end(), buf.begin(), buf.begin() + got * ch);
        EXPECT_EQ(out, ref);
    }
}

// Equal rates from one array per channel: the same copy as from interleaved frames, with output
// room that runs short, and a first trim that joins it from the same remembered frames.
TEST(Resampler, ArraysPerChannelPassThroughAsInterleavedFramesDo)
{
    const size_t frames = 20000, first = 9000;
    for (int ch : {1, 2, 3}) {
        for (bool trimmable : {false, true}) {
            SCOPED_TRACE(testing::Message() << ch << " channels, trimmable " << trimmable);
            auto in = tone(44100, 700, 0.4, frames, ch);
            std::vector<std::vector<float>> planes(ch, std::vector<float>(frames));
            for (size_t i = 0; i < frames; i++)
                for (int c = 0; c < ch; c++)
                    planes[c][i] = in[i * ch + c];
            vk_resampler a, b;
            ASSERT_TRUE(a.setup(44100, 44100, ch, trimmable));
            ASSERT_TRUE(b.setup(44100, 44100, ch, trimmable));
            std::vector<float> ref, out, buf(3000 * ch);
            size_t pa = 0, pb = 0;
            auto feed = [&](size_t until) {
                while (pa < until) {
                    size_t used = 0;
                    size_t got = a.process(&in[pa * ch], std::min<size_t>(1000, until - pa),
                                           &used, buf.data(), 3000);
                    ref.insert(ref.end(), buf.begin(), buf.begin() + got * ch);
                    pa += used;
                }
                for (int k = 0; pb < until; k++) {
                    const float *p[3] = {&planes[0][pb], &planes[ch > 1][pb],
                                         &planes[ch > 2 ? 2 : 0][pb]};
                    size_t used = 0, room = k % 3 == 0 ? 17 : 3000;
                    size_t got = b.process(p, std::min<size_t>(2500, until - pb), &used,
                                           buf.data(), room);
                    out.insert(out.end(), buf.begin(), buf.begin() + got * ch);
                    pb += used;
                }
            };
            feed(first);
            EXPECT_TRUE(b.passthrough());
            EXPECT_EQ(b.frames_in(), first);
            EXPECT_EQ(b.frames_out(), first);
            if (trimmable) {
                a.set_trim(1.002);
                b.set_trim(1.002);
            }
            feed(frames);
            for (size_t got; (got = a.drain(buf.data(), 3000)) > 0;)
                ref.insert(ref.end(), buf.begin(), buf.begin() + got * ch);
            for (size_t got; (got = b.drain(buf.data(), 3000)) > 0;)
                out.insert(out.end(), buf.begin(), buf.begin() + got * ch);
            if (!trimmable) {
                EXPECT_EQ(ref, in);
            }
            EXPECT_EQ(out, ref);
        }
    }
}

TEST(Resampler, ShortOutputRoomLosesNothing)
{
    // Fixed, and trimmed (the trim stage holds the input that found no room).
    const trim_case cases[] = {{44100, 48000, 1}, {44100, 48000, 1.005}, {44100, 44100, 0.995}};
    for (const trim_case &tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.in << " -> " << tc.out << " x" << tc.trim);
        bool trimmed = tc.trim != 1;
        vk_resampler a, b;
        ASSERT_TRUE(a.setup(tc.in, tc.out, 2, trimmed));
        ASSERT_TRUE(b.setup(tc.in, tc.out, 2, trimmed));
        if (trimmed) {
            a.set_trim(tc.trim);
            b.set_trim(tc.trim);
        }
        auto in = tone(tc.in, 1000, 0.5, 20000, 2);
        EXPECT_EQ(convert_all(a, in, 5), convert_all(b, in, 100000));
    }
}

// A trim changes the pitch by its factor, smoothly, without a rebuild.
TEST(Resampler, TrimsTheRatioByPpm)
{
    const rate_case cases[] = {{44100, 44100}, {44100, 48000}, {48000, 44100}};
    for (const rate_case &rc : cases) {
        for (double factor : {1.005, 0.995, 1.0001}) {
            SCOPED_TRACE(testing::Message() << rc.in << " -> " << rc.out << " x" << factor);
            vk_resampler r;
            ASSERT_TRUE(r.setup(rc.in, rc.out, 2, true));
            ASSERT_TRUE(r.set_trim(factor));
            EXPECT_DOUBLE_EQ(r.trim(), factor);
            size_t frames = static_cast<size_t>(rc.in) * 2;
            auto out = convert_all(r, tone(rc.in, 1000, 0.5, frames, 2));
            double want = static_cast<double>(frames) * rc.out / rc.in * factor;
            EXPECT_NEAR(static_cast<double>(out.size() / 2), want, 2.0);
            size_t total = out.size() / 2, n = std::min<size_t>(8192, total / 4);
            EXPECT_NEAR(measured_hz(out, 2, rc.out, 1000 / factor, total / 3, n), 1000 / factor,
                        1000 * 2e-6);
        }
    }
    vk_resampler fixed;
    ASSERT_TRUE(fixed.setup(44100, 48000, 2));
    EXPECT_FALSE(fixed.set_trim(1.001));
    vk_resampler r;
    ASSERT_TRUE(r.setup(44100, 48000, 2, true));
    r.set_trim(1.5);
    EXPECT_DOUBLE_EQ(r.trim(), 1 + vk_resampler::max_trim);
}

// Equal rates that pass through until a trim: the converted output goes on from the copied one
// with no jump (a repeated or lost frame at 3 kHz would be a step of 0.2 and more).
TEST(Resampler, FirstTrimOfEqualRatesJoinsTheCopy)
{
    vk_resampler r;
    ASSERT_TRUE(r.setup(48000, 48000, 1, true));
    auto in = tone(48000, 3000, 0.5, 48000, 1);
    std::vector<float> out(60000);
    size_t used = 0, got = r.process(in.data(), 20000, &used, out.data(), 60000);
    ASSERT_EQ(got, 20000u);
    ASSERT_TRUE(r.passthrough());
    r.set_trim(1.000001);
    EXPECT_FALSE(r.passthrough());
    size_t pos = 20000, total = got;
    while (pos < in.size()) {
        size_t n = std::min<size_t>(512, in.size() - pos);
        total += r.process(&in[pos], n, &used, &out[total], out.size() - total);
        pos += used;
    }
    // Through the switch and after it the output stays a smooth sine: its second difference
    // keeps within the sine's own bound, which a lost or repeated frame would pass by far. (The
    // conversion may stand up to half a frame off the copy: a delay, crossed over smoothly.)
    double w = 2 * M_PI * 3000 / 48000, bound = 0.5 * std::pow(2 * std::sin(w / 2), 2);
    double worst = 0;
    for (size_t k = 19000; k < 30000; k++)
        worst =
            std::max(worst, std::fabs(static_cast<double>(out[k]) - 2.0 * out[k - 1] + out[k - 2]));
    EXPECT_LT(worst, bound * 1.05);
    EXPECT_GT(worst, bound * 0.9);
    // And it stands where the copy stood, to half a frame (the trim of 1 ppm moves it by a
    // hundredth of a frame over the stretch).
    std::complex<double> a = 0, b = 0;
    for (size_t k = 21000; k < 30000; k++) {
        auto rot = std::polar(1.0, -w * static_cast<double>(k));
        a += static_cast<double>(in[k]) * rot;
        b += static_cast<double>(out[k]) * rot;
    }
    EXPECT_LT(std::fabs(std::arg(a / b) / w), 0.55);
    EXPECT_GT(total, 47000u);
}

TEST(Resampler, RefusesWhatItCannotConvert)
{
    vk_resampler r;
    EXPECT_FALSE(r.setup(0, 44100, 2));
    EXPECT_FALSE(r.ready());
    EXPECT_FALSE(r.setup(44100, 44100, 0));
    EXPECT_FALSE(r.setup(44100, 44100, vk_resampler::max_channels + 1));
    EXPECT_FALSE(r.setup(1000, 1000000, 1));
    EXPECT_STRNE(r.error(), "");
    size_t used = 5;
    float out[4];
    EXPECT_EQ(r.process(out, 1, &used, out, 1), 0u);
    EXPECT_EQ(used, 0u);
    ASSERT_TRUE(r.setup(8000, 48000, 8));
    EXPECT_TRUE(r.ready());
    EXPECT_STREQ(r.error(), "");
}

TEST(Resampler, ProcessingTrimsAndDrainAllocateNothing)
{
#ifndef VK_COUNT_ALLOCS
    GTEST_SKIP() << "a sanitizer's allocator is not counted";
#else
    const rate_case cases[] = {
        {44100, 48000}, {48000, 44100}, {22050, 48000}, {44100, 44100}, {8000, 48000}};
    for (const rate_case &rc : cases) {
        for (bool trimmable : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << rc.in << " -> " << rc.out << " trimmable " << trimmable);
            vk_resampler r;
            auto in = tone(rc.in, 1000, 0.5, static_cast<size_t>(rc.in) * 3, 2);
            std::vector<float> a(in.size() / 2), b(in.size() / 2);
            for (size_t i = 0; i < a.size(); i++) {
                a[i] = in[2 * i];
                b[i] = in[2 * i + 1];
            }
            std::vector<float> out(200000 * 2);
            ASSERT_TRUE(r.setup(rc.in, rc.out, 2, trimmable));
            long before = g_allocs.load();
            size_t pos = 0, frames = in.size() / 2;
            const size_t sizes[] = {64, 4096, 1, 777, 2048};
            for (int k = 0; pos < frames; k++) {
                size_t n = std::min(sizes[k % 5], frames - pos), used = 0;
                if (trimmable)
                    r.set_trim(1 + (k % 7 - 3) * 1e-4);
                if (k % 2) {
                    const float *p[2] = {&a[pos], &b[pos]};
                    r.process(p, n, &used, out.data(), 3000);
                } else {
                    r.process(&in[pos * 2], n, &used, out.data(), 200000);
                }
                pos += used;
            }
            while (r.drain(out.data(), 1000) > 0) {
            }
            EXPECT_EQ(g_allocs.load() - before, 0);
        }
    }
#endif
}

namespace {

// Trimmed from the start: equal rates (the trim stage alone) and other rates (libsoxr's
// filter, then the stage), both ways and to the clamp.
const trim_case trim_cases[] = {
    {44100, 44100, 1.005}, {44100, 44100, 0.995}, {44100, 44100, 1.01}, {44100, 44100, 0.99},
    {48000, 48000, 1.0001}, {44100, 48000, 1.005}, {44100, 48000, 0.99}, {48000, 44100, 1.01},
    {22050, 48000, 0.995}};

// The tone's amplitude, phase and what is left besides it, by a least-squares fit of a sine at
// the known frequency `hz` (per output frame: cycles = hz * k / rate) over frames [from, from+n)
// of channel 0: the residual's level (dB against the tone's own amplitude) bounds every spur.
struct fit {
    double amp, phase, residual_db;
};
fit fit_tone(const std::vector<float> &v, int ch, double rate, double hz, size_t from, size_t n)
{
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t i = from; i < from + n; i++) {
        double a = 2 * M_PI * hz * static_cast<double>(i) / rate;
        double s = std::sin(a), c = std::cos(a), y = v[i * ch];
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y * s;
        yc += y * c;
    }
    double det = ss * cc - sc * sc;
    double bs = (ys * cc - yc * sc) / det, bc = (yc * ss - ys * sc) / det;
    double rest = 0;
    for (size_t i = from; i < from + n; i++) {
        double a = 2 * M_PI * hz * static_cast<double>(i) / rate;
        double e = v[i * ch] - bs * std::sin(a) - bc * std::cos(a);
        rest += e * e;
    }
    double amp = std::hypot(bs, bc);
    double rms = std::sqrt(rest / static_cast<double>(n));
    return {amp, std::atan2(bc, bs), 20 * std::log10(rms * std::sqrt(2.0) / amp + 1e-20)};
}

} // namespace

// The trimmed ratio's passband and what else it lets out: 1 kHz, 10 kHz and 0.408 of the lower
// rate (18 kHz at 44.1 kHz) keep their level within 0.1 dB, and nothing else comes above -90 dB.
TEST(Resampler, TrimmedRatiosKeepThePassbandFlatAndClean)
{
    for (const trim_case &tc : trim_cases) {
        const double top = 0.408 * std::min(tc.in, tc.out);
        for (double hz : {1000.0, 10000.0, top}) {
            SCOPED_TRACE(testing::Message()
                         << tc.in << " -> " << tc.out << " x" << tc.trim << " at " << hz << " Hz");
            vk_resampler r;
            ASSERT_TRUE(r.setup(tc.in, tc.out, 2, true)) << r.error();
            ASSERT_TRUE(r.set_trim(tc.trim));
            auto out = convert_all(r, tone(tc.in, std::min(hz, top), 0.5, tc.in * 3 / 2, 2));
            // The tone at the output's rate: its pitch moves with the trim.
            double at = std::min(hz, top) / tc.trim;
            size_t total = out.size() / 2, n = 16384;
            ASSERT_GT(total, 2 * n);
            fit f = fit_tone(out, 2, tc.out, at, total / 2 - n / 2, n);
            EXPECT_NEAR(20 * std::log10(f.amp / 0.5), 0, 0.1);
            EXPECT_LT(f.residual_db, -90);
        }
    }
}

// The run's length, its counts and its timeline when trimmed: frame k of the output stands
// at input time k * in / (out * trim), the drain gives the exact rest, and at any moment
// frames_out() + delay() is what the input so far stands for.
TEST(Resampler, TrimmedRunsKeepTheirLengthAndTimeline)
{
    for (const trim_case &tc : trim_cases) {
        SCOPED_TRACE(testing::Message() << tc.in << " -> " << tc.out << " x" << tc.trim);
        vk_resampler r;
        ASSERT_TRUE(r.setup(tc.in, tc.out, 1, true));
        r.set_trim(tc.trim);
        const double hz = 500, ratio = static_cast<double>(tc.out) / tc.in * tc.trim;
        const size_t frames = static_cast<size_t>(tc.in) * 3 / 2;
        auto in = tone(tc.in, hz, 0.5, frames, 1);
        std::vector<float> out, buf(20000);
        size_t pos = 0;
        const size_t sizes[] = {1, 64, 1000, 4096, 333, 7};
        for (int k = 0; pos < frames; k++) {
            size_t n = std::min(sizes[k % 6], frames - pos), used = 0;
            // Room enough by its own account: the call takes all its input.
            size_t room = r.out_frames_max(n);
            ASSERT_LE(room, buf.size());
            size_t got = r.process(&in[pos], n, &used, buf.data(), room);
            ASSERT_EQ(used, n);
            out.insert(out.end(), buf.begin(), buf.begin() + got);
            pos += used;
            EXPECT_EQ(r.frames_in(), pos);
            EXPECT_EQ(r.frames_out(), out.size());
            EXPECT_NEAR(static_cast<double>(r.frames_out()) + r.delay(), pos * ratio, 2.0);
        }
        for (size_t got; (got = r.drain(buf.data(), 97)) > 0;)
            out.insert(out.end(), buf.begin(), buf.begin() + got);
        EXPECT_EQ(r.frames_out(), out.size());
        EXPECT_NEAR(static_cast<double>(out.size()), frames * ratio, 1.0);
        // The output's tone has the phase the input had at the frames' times (0 at time 0):
        // no lead-in of filter delay, to a tenth of an input frame.
        size_t n = 8192, from = out.size() / 2 - n / 2;
        fit f = fit_tone(out, 1, tc.in * ratio, hz, from, n);
        double off_frames = f.phase / (2 * M_PI * hz) * tc.in;
        EXPECT_NEAR(off_frames, 0, 0.1);
        // And the last frames are the input's last ones too (the drain delivers the tail).
        fit tail = fit_tone(out, 1, tc.in * ratio, hz, out.size() - 2000, 1500);
        EXPECT_NEAR(tail.phase / (2 * M_PI * hz) * tc.in, 0, 0.1);
    }
}

// A trim that changes while the output plays is spread out over about 1024 output frames: the
// output stays a smooth sine through the change (no step), its pitch glides from the old to
// the new one, and then stays there.
TEST(Resampler, TrimChangesAreClickFree)
{
    for (int rate_out : {44100, 48000}) {
        SCOPED_TRACE(testing::Message() << "44100 -> " << rate_out);
        vk_resampler r;
        ASSERT_TRUE(r.setup(44100, rate_out, 1, true));
        const double hz = 1000;
        auto in = tone(44100, hz, 0.5, 44100 * 2, 1);
        std::vector<float> out(200000);
        size_t pos = 0, total = 0, at_change[2] = {0, 0};
        // Full swings, from the copy (or the nominal ratio) to +1%, then to -1%.
        const double trims[] = {1.01, 0.99};
        for (int k = 0; pos < in.size(); k++) {
            if (k == 300 || k == 800) {
                at_change[k == 800] = total;
                r.set_trim(trims[k == 800]);
            }
            size_t n = std::min<size_t>(64, in.size() - pos), used = 0;
            total += r.process(&in[pos], n, &used, &out[total], out.size() - total);
            pos += used;
        }
        // The sine's second difference keeps within its own bound at the pitches played
        // (1% higher at most), which a step of a thousandth would pass.
        double w = 2 * M_PI * hz * 1.0101 / rate_out;
        double bound = 0.5 * std::pow(2 * std::sin(w / 2), 2);
        double worst = 0;
        for (size_t k = 2000; k + 2000 < total; k++)
            worst = std::max(
                worst, std::fabs(static_cast<double>(out[k]) - 2.0 * out[k - 1] + out[k - 2]));
        EXPECT_LT(worst, bound * 1.01);
        for (int c = 0; c < 2; c++) {
            // The tone's pitch at the output's rate: the trim divides it.
            double before = hz / (c ? trims[0] : 1), after = hz / trims[c];
            // Halfway through the spread (the average over its frames 256 to 768), halfway
            // between the pitches.
            double mid = measured_hz(out, 1, rate_out, after, at_change[c], 512);
            EXPECT_NEAR(mid, (before + after) / 2, std::fabs(after - before) * 0.15);
            // After it, the new pitch.
            EXPECT_NEAR(measured_hz(out, 1, rate_out, after, at_change[c] + 1500, 4096), after,
                        after * 2e-5);
        }
    }
}
