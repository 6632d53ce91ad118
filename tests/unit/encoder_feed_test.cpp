#include "codec/encoder_feed.h"
#include "vorbis_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// The ring's interleaved frames into the encoder's buffers, which have guard samples after
// them, so that a write past the frames shows.
struct EncoderFeedMap : ::testing::Test {
    static constexpr float GUARD = -99.0f;
    static constexpr int ROOM = 256;
    std::vector<float> in;
    std::vector<std::vector<float>> out;
    std::vector<float *> outs;

    // `frames` frames of `inlets`: inlet c of frame i holds 1000 c + i.
    void input(int frames, int inlets)
    {
        in.clear();
        for (int i = 0; i < frames; i++)
            for (int c = 0; c < inlets; c++)
                in.push_back(1000.0f * static_cast<float>(c) + static_cast<float>(i));
    }
    float *const *buffers(int channels)
    {
        out.assign(static_cast<size_t>(channels), std::vector<float>(ROOM + 8, GUARD));
        outs.clear();
        for (auto &o : out)
            outs.push_back(o.data());
        return outs.data();
    }
    bool guarded_from(int frames) const
    {
        for (const auto &o : out)
            for (size_t k = static_cast<size_t>(frames); k < o.size(); k++)
                if (o[k] != GUARD)
                    return false;
        return true;
    }
};

const double LEFT_HZ = 1000, RIGHT_HZ = 1500;

// The pages a sink was handed, as bytes; the page numbered `fail_at` (1 = the first) fails.
struct Capture {
    std::vector<unsigned char> bytes;
    int pages = 0;
    int fail_at = 0;
    int operator()(const ogg_page &page)
    {
        if (++pages == fail_at)
            return -5;
        bytes.insert(bytes.end(), page.header, page.header + page.header_len);
        bytes.insert(bytes.end(), page.body, page.body + page.body_len);
        return 0;
    }
};

// As a signal routine and a worker use it: Pd's blocks of the inlets (a tone of LEFT_HZ on
// the first, RIGHT_HZ on the second, at `level`) into a ring that wraps, and what is in fed
// in writes of up to `most` frames, each as large as the ring's first stretch lets it be.
struct Pipe {
    Pipe(int inlets, int host, float level) : inlets(inlets), host(host), level(level)
    {
        EXPECT_TRUE(ring.allocate(static_cast<size_t>(inlets) * 3000));
    }
    int play_and_feed(encoder_feed &feed, long frames, int most, Capture &sink)
    {
        int pages = 0;
        for (long done = 0; done < frames;) {
            int n = static_cast<int>(std::min<long>(64, frames - done));
            std::vector<float> v[2];
            const float *vectors[2];
            for (int c = 0; c < inlets; c++) {
                for (int k = 0; k < n; k++)
                    v[c].push_back(level * static_cast<float>(std::sin(
                        2 * M_PI * (c ? RIGHT_HZ : LEFT_HZ) * static_cast<double>(played + k) /
                        host)));
                vectors[c] = v[c].data();
            }
            EXPECT_TRUE(ring.write_frames(vectors, inlets, n));
            played += n;
            done += n;
            // Odd sizes, so that writes end anywhere, and some straddle the ring's end.
            while (ring.readable() / static_cast<size_t>(inlets) >= 700 || done == frames) {
                int frames_in = static_cast<int>(std::min<size_t>(
                    ring.readable() / static_cast<size_t>(inlets), static_cast<size_t>(most)));
                if (frames_in == 0)
                    break;
                int r = feed.write(ring, frames_in, sink);
                EXPECT_GE(r, 0);
                pages += r;
            }
        }
        return pages;
    }
    int inlets, host;
    float level;
    long played = 0;
    sample_ring ring;
};

} // namespace

TEST_F(EncoderFeedMap, ChannelLayoutsAndClipping)
{
    // Each case: what encoder channel c holds in frame i, as 1000 x inlet + i, or silence.
    struct Case { int inlets, channels; std::vector<int> from; }; // -1: silent
    const Case cases[] = {
        {1, 2, {0, 0}},         // one inlet into a stereo stream: both channels
        {2, 1, {0}},            // two inlets into a mono stream: the left one only
        {2, 2, {0, 1}},
        {2, 3, {0, 1, -1}},     // a channel beyond the inlets is silent
        {2, 4, {0, 0, 1, 1}},   // twice the inlets doubles each
        {1, 3, {0, -1, -1}},
    };
    for (bool clip : {false, true}) {
        for (const Case &c : cases) {
            input(64, c.inlets);
            encoder_feed_map(in.data(), 64, c.inlets, buffers(c.channels), c.channels, clip);
            for (int ch = 0; ch < c.channels; ch++)
                for (int i = 0; i < 64; i++) {
                    int from = c.from[static_cast<size_t>(ch)];
                    float want = from < 0 ? 0.0f
                                          : 1000.0f * static_cast<float>(from) +
                                                static_cast<float>(i);
                    if (clip)
                        want = std::min(want, 1.0f);
                    ASSERT_EQ(out[static_cast<size_t>(ch)][static_cast<size_t>(i)], want)
                        << c.inlets << " inlets, " << c.channels << " channels, channel " << ch
                        << (clip ? ", clipped" : "");
                }
            EXPECT_TRUE(guarded_from(64)) << c.inlets << " into " << c.channels;
        }
    }
    // Clipping keeps what is within full scale and passes NaN.
    const float samples[] = {-3.0f, -1.0f, -0.25f, 0.0f, 0.5f, 1.0f, 1.0001f, NAN};
    const float clipped[] = {-1.0f, -1.0f, -0.25f, 0.0f, 0.5f, 1.0f, 1.0f};
    float got[8];
    float *const to[] = {got};
    encoder_feed_map(samples, 8, 1, to, 1, true);
    for (int k = 0; k < 7; k++)
        EXPECT_EQ(got[k], clipped[k]) << k;
    EXPECT_TRUE(std::isnan(got[7]));
}

// One feed serves stream after stream, at Pd's rate or converted, in each object's layout:
// every stream decodes to the frames of its stretch of Pd's audio at its own rate (a
// converted one drained of what the converter held back), each channel's tone at its pitch
// and from its inlet, clipped only where asked.
TEST(EncoderFeed, StreamsAcrossRateChangesDecodeToTheirFramesAndPitch)
{
    struct Case {
        const char *name;
        int host, rate, inlets, channels;
        bool clip;
        long frames;
        int most; // the most frames a write takes
    };
    const Case cases[] = {
        {"Pd's rate, stereo, clipped (filerec~)", 44100, 44100, 2, 2, true, 44100, 1024},
        {"up to 48 kHz, stereo, clipped", 44100, 48000, 2, 2, true, 66150, 1024},
        {"down to 32 kHz, mono from two inlets", 48000, 32000, 2, 1, true, 48000, 1024},
        {"down to 8 kHz, unclipped (streamsend~)", 44100, 8000, 2, 2, false, 3 * 44100, 16317},
        {"one inlet into stereo at 22.05 kHz", 44100, 22050, 1, 2, false, 44100, 256},
        {"back at Pd's rate, one inlet, mono", 44100, 44100, 1, 1, false, 30000, 16317},
    };
    vorbis_encoder encoder;
    encoder_feed feed(encoder);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Capture sink;
        vorbis_settings s;
        s.rate = c.rate;
        s.channels = c.channels;
        ASSERT_EQ(encoder.open(s, nullptr, 0, "test~", 7, sink), 0);
        const bool convert = c.rate != c.host;
        ASSERT_TRUE(feed.start(c.inlets, c.most, c.clip, convert ? c.host : 0));
        EXPECT_EQ(feed.converting(), convert);
        EXPECT_FALSE(feed.fed());
        Pipe pipe(c.inlets, c.host, 3.0f); // three times full scale
        int pages = pipe.play_and_feed(feed, c.frames, c.most, sink);
        EXPECT_TRUE(feed.fed());
        pages += feed.drain(sink);
        EXPECT_FALSE(encoder.running());
        EXPECT_FALSE(encoder.failed());
        EXPECT_FALSE(feed.converting());

        checked_stream got = vorbis_check(sink.bytes);
        EXPECT_TRUE(got.clean);
        EXPECT_EQ(got.rate, c.rate);
        ASSERT_EQ(got.channels, c.channels);
        EXPECT_EQ(pages + got.header_pages, static_cast<int>(got.pages.size()));
        ASSERT_FALSE(got.pages.empty());
        EXPECT_TRUE(got.pages.back().end_of_stream);
        const double frames = static_cast<double>(c.frames) * c.rate / c.host;
        EXPECT_NEAR(static_cast<double>(got.pages.back().granule), frames, convert ? 1 : 0);
        for (int ch = 0; ch < c.channels; ch++) {
            SCOPED_TRACE(ch);
            const std::vector<float> &pcm = got.pcm[static_cast<size_t>(ch)];
            EXPECT_EQ(static_cast<long long>(pcm.size()), got.pages.back().granule);
            // Channel c from inlet c; one inlet into two channels doubles it.
            const int inlet = c.channels == 2 * c.inlets ? ch / 2 : ch;
            EXPECT_NEAR(pitch_hz(pcm, c.rate), inlet ? RIGHT_HZ : LEFT_HZ, 10);
            if (c.clip)
                EXPECT_LT(peak(pcm), 1.5f);
            else
                EXPECT_GT(peak(pcm), 2.5f);
        }
    }
}

// A page that fails in the drain ends it there: the stream is
// let go without its end, the failure is the encoder's to tell, and the count leaves out the
// failed step. The same feed then serves the next stream.
TEST(EncoderFeed, AFailedPageInTheDrainEndsTheStream)
{
    vorbis_encoder encoder;
    encoder_feed feed(encoder);
    vorbis_settings s;
    s.rate = 48000;
    s.channels = 2;
    s.quality = 0.9f;

    // The same stream without a failure: the pages it hands in all and after its audio.
    int total = 0, after_audio = 0;
    {
        Capture sink;
        ASSERT_EQ(encoder.open(s, nullptr, 0, "test~", 1, sink), 0);
        ASSERT_TRUE(feed.start(2, 1024, true, 44100));
        Pipe pipe(2, 44100, 0.5f);
        pipe.play_and_feed(feed, 20000, 1024, sink);
        after_audio = sink.pages;
        EXPECT_GT(feed.drain(sink), 0);
        total = sink.pages;
    }
    ASSERT_GT(total, after_audio);

    Capture sink;
    sink.fail_at = after_audio + 1; // the first page of the drain
    ASSERT_EQ(encoder.open(s, nullptr, 0, "test~", 2, sink), 0);
    ASSERT_TRUE(feed.start(2, 1024, true, 44100));
    Pipe pipe(2, 44100, 0.5f);
    pipe.play_and_feed(feed, 20000, 1024, sink);
    ASSERT_EQ(sink.pages, after_audio);
    EXPECT_EQ(feed.drain(sink), 0);
    EXPECT_TRUE(encoder.failed());
    EXPECT_FALSE(encoder.running());
    EXPECT_FALSE(feed.converting());
    EXPECT_EQ(sink.pages, after_audio + 1); // nothing handed after the failed page
    checked_stream got = vorbis_check(sink.bytes);
    EXPECT_TRUE(got.clean);
    ASSERT_FALSE(got.pages.empty());
    EXPECT_FALSE(got.pages.back().end_of_stream);

    // A drain of a stream that had failed before hands nothing.
    EXPECT_EQ(feed.drain(sink), 0);
    EXPECT_EQ(sink.pages, after_audio + 1);

    Capture next;
    ASSERT_EQ(encoder.open(s, nullptr, 0, "test~", 3, next), 0);
    ASSERT_TRUE(feed.start(2, 1024, true, 44100));
    Pipe again(2, 44100, 0.5f);
    again.play_and_feed(feed, 20000, 1024, next);
    EXPECT_GT(feed.drain(next), 0);
    EXPECT_FALSE(encoder.failed());
    EXPECT_TRUE(vorbis_check(next.bytes).pages.back().end_of_stream);
}
