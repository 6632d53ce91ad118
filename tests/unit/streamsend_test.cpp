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

TEST(StreamsendFifo, SizeChunkAndWakePeriod)
{
    EXPECT_EQ(streamsend_fifo_size(524288, 2), 524288);
    EXPECT_EQ(streamsend_fifo_size(100000, 2), 98304);
    EXPECT_EQ(streamsend_fifo_size(100000, 1), 98304);
    // Channel counts that do not divide 4096 still get whole frames per chunk and whole
    // chunks per pass.
    EXPECT_EQ(streamsend_chunk(3), 4095);
    EXPECT_EQ(streamsend_fifo_size(65536, 3) % (3 * 4095), 0);
    EXPECT_EQ(streamsend_fifo_size(65536, 17), 0);
    EXPECT_EQ(streamsend_wake_period(524288, 2, 32, 64), 128);
    EXPECT_EQ(streamsend_wake_period(0, 2, 32, 64), 0);
    EXPECT_EQ(streamsend_wake_period(524288, 2, 32, 0), 0);
}

TEST(StreamsendFifo, RoomAndChunkTests)
{
    const int size = 524288;
    struct Case { int head, tail, count; bool room; };
    const Case cases[] = {
        {8064, 8192, 128, false}, // would land on the read position exactly
        {7936, 8192, 128, true},
        {0, 0, 128, true},        // empty
        {size - 128, 0, 128, false}, // wrapping onto a read position of 0 would look empty
        {size - 256, 0, 128, true},
        {100, 4196, 4096, false},
        {4196, 100, 4096, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(streamsend_fifo_room(c.head, c.tail, size, c.count), c.room)
            << c.head << " " << c.tail;
    EXPECT_TRUE(streamsend_fifo_room(0, 0, 0, 128)) << "a FIFO without size holds nothing back";

    EXPECT_FALSE(streamsend_chunk_ready(4095, 0, 4096));
    EXPECT_TRUE(streamsend_chunk_ready(4096, 0, 4096));
    EXPECT_TRUE(streamsend_chunk_ready(0, 8192, 4096)) << "the writer has wrapped";
    EXPECT_FALSE(streamsend_chunk_ready(8192, 8192, 4096));
}

// A FIFO with guard samples around it, so that a write past its size shows.
struct FifoFixture : ::testing::Test {
    static constexpr float GUARD = -99.0f;
    std::vector<float> memory;
    std::vector<float> left, right;
    const float *inlets[2];

    void make(int size, int block)
    {
        memory.assign(static_cast<size_t>(size) + 16, GUARD);
        left.resize(static_cast<size_t>(block));
        right.resize(static_cast<size_t>(block));
        for (int i = 0; i < block; i++) {
            left[static_cast<size_t>(i)] = static_cast<float>(i);
            right[static_cast<size_t>(i)] = 1000.0f + static_cast<float>(i);
        }
        inlets[0] = left.data();
        inlets[1] = right.data();
    }
    float *fifo() { return memory.data(); }
};

TEST_F(FifoFixture, ChannelLayouts)
{
    make(4096, 64);
    // One inlet into a stereo encoder: each sample twice.
    int head = streamsend_fifo_write(fifo(), 4096, 0, inlets, 1, 2, 64, 1, 0);
    EXPECT_EQ(head, 128);
    EXPECT_EQ(head, streamsend_block_count(2, 64, 1, 0));
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(memory[2 * i], i);
        EXPECT_EQ(memory[2 * i + 1], i);
    }
    // Two inlets into a mono encoder: the left one only.
    head = streamsend_fifo_write(fifo(), 4096, 0, inlets, 2, 1, 64, 1, 0);
    EXPECT_EQ(head, 64);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(memory[i], i);
    // Two inlets into three channels: the extra channel is silent.
    head = streamsend_fifo_write(fifo(), 4096, 0, inlets, 2, 3, 64, 1, 0);
    EXPECT_EQ(head, streamsend_block_count(3, 64, 1, 0));
    EXPECT_EQ(memory[3], 1);
    EXPECT_EQ(memory[4], 1001);
    EXPECT_EQ(memory[5], 0);
}

TEST_F(FifoFixture, DownsamplingKeepsEveryNthSample)
{
    make(4096, 64);
    int head = streamsend_fifo_write(fifo(), 4096, 0, inlets, 2, 2, 64, 2, 0);
    EXPECT_EQ(head, 64);
    for (int k = 0; k < 32; k++) {
        EXPECT_EQ(memory[2 * k], 2 * k);
        EXPECT_EQ(memory[2 * k + 1], 1000 + 2 * k);
    }
}

TEST_F(FifoFixture, FactorThatDoesNotDivideTheBlockKeepsOneSampleInThree)
{
    make(4096, 64);
    // Blocks of 64 at factor 3: 22, 21, 21 frames, then the pattern repeats; the count always
    // matches what is written.
    int head = 0, phase = 0, frames = 0;
    const int expected_frames[] = {22, 21, 21, 22};
    for (int block = 0; block < 4; block++) {
        int count = streamsend_block_count(2, 64, 3, phase);
        EXPECT_EQ(count, 2 * expected_frames[block]) << block;
        int next = streamsend_fifo_write(fifo(), 4096, head, inlets, 2, 2, 64, 3, phase);
        EXPECT_EQ(next, head + count);
        // The first frame of this block is input sample `phase` of it.
        EXPECT_EQ(memory[static_cast<size_t>(head)], phase);
        head = next;
        frames += count / 2;
        phase = streamsend_next_phase(64, 3, phase);
    }
    EXPECT_EQ(frames, (4 * 64 + 2) / 3);
    EXPECT_EQ(phase, 2) << "256 input samples: the next kept one is 258, sample 2 of block 4";
}

TEST_F(FifoFixture, WrapStaysInsideTheFifo)
{
    const int size = 4096;
    make(size, 64);
    int head = streamsend_fifo_write(fifo(), size, size - 128, inlets, 2, 2, 64, 1, 0);
    EXPECT_EQ(head, 0) << "reaching the size returns to 0";
    // A count that does not divide the size wraps the rest to the start.
    head = streamsend_fifo_write(fifo(), size, size - 20, inlets, 2, 2, 64, 3, 0);
    EXPECT_EQ(head, 24);
    EXPECT_EQ(memory[0], 30) << "frame 10 holds input sample 30";
    for (size_t i = size; i < memory.size(); i++)
        EXPECT_EQ(memory[i], GUARD) << "written past the FIFO at " << i;
    // Before the first connection there is no size: every block goes to position 0.
    EXPECT_EQ(streamsend_fifo_write(fifo(), 0, 500, inlets, 2, 2, 64, 1, 0), 0);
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

TEST(StreamsendSerial, NeverRepeatsThePrevious)
{
    EXPECT_EQ(streamsend_serial(42, 0, false), 42);
    EXPECT_EQ(streamsend_serial(42, 7, true), 42);
    EXPECT_NE(streamsend_serial(42, 42, true), 42);
    EXPECT_NE(streamsend_serial(0x7fffffff, 0x7fffffff, true), 0x7fffffff);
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
    };
    for (const Case &c : cases)
        EXPECT_EQ(streamsend_login_reply(c.line), c.want) << c.line;
}

TEST(StreamsendText, TruncateHoldsTheRange)
{
    EXPECT_EQ(streamsend_truncate(1.9f), 1);
    EXPECT_EQ(streamsend_truncate(-1.9f), -1);
    EXPECT_EQ(streamsend_truncate(1e20f), 2147483647);
    EXPECT_EQ(streamsend_truncate(-1e20f), -2147483647 - 1);
}
