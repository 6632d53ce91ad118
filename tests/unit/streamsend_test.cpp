/*
 * Covers the parts of streamsend~ that need neither a server nor an encoder: creation arguments,
 * buffer bounds, the downsampling factor, the login text and the verdict on the server's first
 * line. Each test calls plain functions on fixed values, and the login header is compared byte for
 * byte.
 */
#include "objects/streamsend/streamsend_logic.h"

#include <gtest/gtest.h>

#include <vector>

TEST(StreamsendCreation, ChannelsAndCapacity)
{
    struct Case { float channels; int want; };
    const Case channel_cases[] = {{0, 2}, {1, 1}, {1.9f, 1}, {2, 2}, {3, 2}, {-1, 2}};
    for (const Case &c : channel_cases)
        EXPECT_EQ(streamsend_channels(c.channels), c.want) << c.channels;

    // Zero and negative arguments give the default of 262144 per channel. Others count units of
    // 1024 samples and are held between 65536 and 16777216: 64.5 gives 66048, while 10 is raised
    // to 65536.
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
    // The bound is 4096 frames: 65536 / 16 is exactly 4096 and holds, while 17 channels or one
    // sample less fall short. Zero channels must be refused without dividing.
    struct Case { int capacity, channels; bool holds; };
    const Case cases[] = {
        {524288, 2, true}, {65536, 16, true}, {65536, 17, false}, {65535, 16, false},
        {65536, 0, false}, {16777216, 255, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(streamsend_buffer_holds(c.capacity, c.channels), c.holds)
            << c.capacity << " " << c.channels;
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
        // Left unset on purpose of the call below, which has to write it for refused ratios too;
        // the factor is then 1.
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
    // Bytes above 127 must be taken as unsigned, since a plain char may be negative.
    EXPECT_EQ(streamsend_base64("\xff\xfe"), "//4=");
    EXPECT_TRUE(streamsend_header_safe("live.ogg"));
    EXPECT_FALSE(streamsend_header_safe("a\r\nX-Evil: 1"));
    EXPECT_FALSE(streamsend_header_safe("a\nb"));
}

TEST(StreamsendText, LoginHeader)
{
    // The password goes out twice, in its own line and in the Basic authorization. Only the first
    // line ends in a bare line feed.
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
    // Acceptance takes a three-digit status starting with 2, or a line beginning with "OK";
    // "HTTP/1.0 2" is too short. Percent signs in a reply are plain text.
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

