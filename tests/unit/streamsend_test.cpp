#include "streamsend_logic.h"

#include <gtest/gtest.h>

#include <vector>

TEST(StreamsendCreation, ChannelsAndCapacity)
{
    struct Case { float channels; int want; };
    const Case channel_cases[] = {{0, 2}, {1, 1}, {1.9f, 1}, {2, 2}, {3, 2}, {-1, 2}};
    for (const Case &c : channel_cases)
        EXPECT_EQ(streamsend_channels(c.channels), c.want) << c.channels;

    struct Buffer { float argument; int channels; int want; };
    const Buffer buffer_cases[] = {
        {0, 2, 524288}, {0, 1, 262144}, {-5, 2, 524288}, {10, 2, 65536}, {63.99f, 2, 65536},
        {64, 2, 65536}, {64.5f, 2, 66048}, {20000, 2, 16777216}, {1e30f, 1, 16777216},
    };
    for (const Buffer &b : buffer_cases)
        EXPECT_EQ(streamsend_capacity(b.argument, b.channels), b.want) << b.argument;
}

TEST(StreamsendBuffer, ChunkAndChannelBound)
{
    // Channel counts that do not divide 4096 still get whole frames per chunk.
    EXPECT_EQ(streamsend_chunk(2), 4096);
    EXPECT_EQ(streamsend_chunk(3), 4095);
    struct Case { int capacity, channels; bool holds; };
    const Case cases[] = {
        {524288, 2, true}, {65536, 16, true}, {65536, 17, false}, {65535, 16, false},
        {65536, 0, false}, {16777216, 255, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(streamsend_buffer_holds(c.capacity, c.channels), c.holds)
            << c.capacity << " " << c.channels;
}

// The ring's interleaved frames into the encoder's buffers, which have guard samples after
// them, so that a write past the frames shows.
struct StreamsendMap : ::testing::Test {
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

TEST_F(StreamsendMap, ChannelLayouts)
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
    for (const Case &c : cases) {
        input(64, c.inlets);
        streamsend_map(in.data(), 64, c.inlets, buffers(c.channels), c.channels);
        for (int ch = 0; ch < c.channels; ch++)
            for (int i = 0; i < 64; i++) {
                float want = c.from[static_cast<size_t>(ch)] < 0
                                 ? 0.0f
                                 : 1000.0f * static_cast<float>(c.from[static_cast<size_t>(ch)]) +
                                       static_cast<float>(i);
                ASSERT_EQ(out[static_cast<size_t>(ch)][static_cast<size_t>(i)], want)
                    << c.inlets << " inlets, " << c.channels << " channels, channel " << ch;
            }
        EXPECT_TRUE(guarded_from(64)) << c.inlets << " into " << c.channels;
    }
}

TEST(StreamsendDownsample, FactorsAndUnsupportedRatios)
{
    struct Case { double host; int rate; int factor; bool supported; };
    const Case cases[] = {
        {44100, 44100, 1, true}, {44100, 22050, 2, true}, {44100, 11025, 4, true},
        {48000, 16000, 3, true}, {48000, 44100, 1, false}, {48000, 24000, 2, true},
        {44100, 0, 1, false},
    };
    for (const Case &c : cases) {
        bool supported;
        EXPECT_EQ(streamsend_downsample(c.host, c.rate, &supported), c.factor) << c.rate;
        EXPECT_EQ(supported, c.supported) << c.rate;
    }
}


TEST(StreamsendText, Base64AndHeaderSafety)
{
    struct Case { const char *plain, *coded; };
    const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                          {"source:hackme", "c291cmNlOmhhY2ttZQ=="}};
    for (const Case &c : cases)
        EXPECT_EQ(streamsend_base64(c.plain), c.coded) << c.plain;
    EXPECT_EQ(streamsend_base64("\xff\xfe"), "//4=");
    EXPECT_TRUE(streamsend_header_safe("live.ogg"));
    EXPECT_FALSE(streamsend_header_safe("a\r\nX-Evil: 1"));
    EXPECT_FALSE(streamsend_header_safe("a\nb"));
}

TEST(StreamsendText, LoginHeader)
{
    streamsend_login login;
    login.mountpoint = "live.ogg";
    login.password = "pw";
    login.name = "n";
    login.url = "u";
    login.genre = "g";
    EXPECT_EQ(streamsend_login_header(login),
              "SOURCE /live.ogg ICE/1.0\nice-password: pw\r\nice-name: n\r\nice-url: u\r\n"
              "ice-genre: g\r\nice-public: yes\r\nice-bitrate: 128\r\n"
              "ice-description: ogg/vorbis streamed from pure-data with streamsend~\r\n"
              "Authorization: Basic c291cmNlOnB3\r\nContent-Type: application/ogg\r\n\r\n");
}

TEST(StreamsendText, LoginReply)
{
    struct Case { const char *line; streamsend_reply want; };
    const Case cases[] = {
        {"HTTP/1.0 200 OK", REPLY_ACCEPTED}, {"HTTP/1.1 204 No Content", REPLY_ACCEPTED},
        {"OK2", REPLY_ACCEPTED},             {"ICE/1.0 200 OK", REPLY_ACCEPTED},
        {"HTTP/1.0 401 Authentication Required", REPLY_REFUSED},
        {"HTTP/1.0 403 Mountpoint in use", REPLY_REFUSED}, {"HTTP/1.0 2", REPLY_REFUSED},
        {"garbage", REPLY_REFUSED},          {"HTTP/1.0 %s%n", REPLY_REFUSED},
        // No status of three digits, as the retry reads the same line.
        {"HTTP/1.0 2001 OK", REPLY_REFUSED},
    };
    for (const Case &c : cases)
        EXPECT_EQ(streamsend_login_reply(c.line), c.want) << c.line;
}

