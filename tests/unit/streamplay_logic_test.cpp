#include "streamplay_logic.h"

#include <gtest/gtest.h>

#include <vector>

TEST(StreamplayArguments, ChannelsAndFifoCapacity)
{
    struct Case { float channels, buffer; int outlets, capacity; };
    const Case cases[] = {
        {0, 0, 2, 524288},     {1, 0, 1, 262144},        {2, 0, 2, 524288},
        {3, 0, 2, 524288},     {-1, 0, 2, 524288},       {1.9f, 0, 1, 262144},
        {2, 100, 2, 262144},   {2, 300, 2, 307200},      {2, 20000, 2, 16777216},
        {2, -5, 2, 262144},    {2, 256.5f, 2, 262656},   {2, 1e30f, 2, 16777216},
        {1, 0.0001f, 1, 262144}, // truncates to 0 samples: the default for one channel
    };
    for (const Case &c : cases) {
        int outlets = streamplay_outlet_channels(c.channels);
        EXPECT_EQ(outlets, c.outlets) << c.channels;
        EXPECT_EQ(streamplay_fifo_capacity(c.buffer, outlets), c.capacity) << c.buffer;
    }
}

TEST(StreamplayUrl, SplittingTable)
{
    struct Case { const char *url, *host, *mount; int port; };
    const Case cases[] = {
        {"http://localhost:8001/file.ogg", "localhost", "file.ogg", 8001},
        {"http://localhost/file.ogg", "localhost", "file.ogg", 8000},
        {"http://localhost", "localhost", "", 8000},
        {"http://localhost:8001", "localhost:8001", "", 8000},
        {"http://localhost:8001abc/x", "localhost", "x", 8001},
        {"http://localhost:/x", "localhost", "x", 8000},
        {"ftp://host:9/x", "host", "x", 9},
        {"http://ftp://host:9/x", "host", "x", 9},
        {"HTTP://host/x", "HTTP", "/host/x", 8000}, // the prefix test is case-sensitive
        {"host:12/a/b/c", "host", "a/b/c", 12},
        {"http://[::1]:8002/live", "::1", "live", 8002},
        {"http://[::1]/live", "::1", "live", 8000},
        {"http://[::1]", "::1", "", 8000},
        {"http://host:abc/x", "host", "x", 0},
        {"http://:8003/x", "", "x", 8003},
        {"http:///x", "", "x", 8000},
        {"", "", "", 8000},
    };
    for (const Case &c : cases) {
        streamplay_url u = streamplay_split_url(c.url);
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.mountpoint, c.mount) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
    }
}

TEST(StreamplayRequest, TextAndRefusals)
{
    EXPECT_EQ(streamplay_request("h", "m.ogg"),
              "GET /m.ogg HTTP/1.0 \r\nHost: h\r\nUser-Agent: streamplay~ 0.2\r\n"
              "Accept: audio/x-ogg\r\n\r\n");
    EXPECT_EQ(streamplay_check_request("host", "live.ogg"), STREAMPLAY_REQUEST_OK);
    EXPECT_EQ(streamplay_check_request("host", "a\r\nX-Evil: 1"), STREAMPLAY_REQUEST_CONTROL);
    EXPECT_EQ(streamplay_check_request("ho\nst", "m"), STREAMPLAY_REQUEST_CONTROL);
    EXPECT_EQ(streamplay_check_request("host", std::string("m\x7f", 2)),
              STREAMPLAY_REQUEST_CONTROL);
    // The longest request that still fits the line buffer, and one byte more.
    size_t fixed = streamplay_request("", "").size();
    std::string mount(STREAMPLAY_REQUEST_MAX - fixed - 1, 'm');
    EXPECT_EQ(streamplay_check_request("h", mount), STREAMPLAY_REQUEST_OK);
    EXPECT_EQ(streamplay_request("h", mount).size(), STREAMPLAY_REQUEST_MAX);
    EXPECT_EQ(streamplay_check_request("hh", mount), STREAMPLAY_REQUEST_TOO_LONG);
}

TEST(StreamplayReply, StatusAndIceName)
{
    EXPECT_TRUE(streamplay_status_ok("HTTP/1.0 200 OK"));
    EXPECT_TRUE(streamplay_status_ok("HTTP/1.1 200 OK"));
    EXPECT_TRUE(streamplay_status_ok("xx HTTP/1.0 200 OK yy"));
    EXPECT_FALSE(streamplay_status_ok("ICY 200 OK"));
    EXPECT_FALSE(streamplay_status_ok("HTTP/1.0 404 File Not Found"));
    EXPECT_FALSE(streamplay_status_ok(""));

    struct Case { const char *line; bool found; const char *name; };
    const Case cases[] = {
        {"ice-name: My Station", true, "My Station"},
        {"ice-name:My Station", true, "y Station"},
        {"ice-name:", true, ""},
        {"ice-name: ", true, ""},
        {"x-ice-name: a", true, "a"},
        {"icy-name: a", false, ""},
    };
    for (const Case &c : cases) {
        std::string name = "unset";
        EXPECT_EQ(streamplay_ice_name(c.line, &name), c.found) << c.line;
        if (c.found) {
            EXPECT_EQ(name, c.name) << c.line;
        }
    }
}

TEST(StreamplayFifo, RatioSizeNeedAndWakePeriod)
{
    struct Case { int host, stream, up, down; bool ok; };
    const Case cases[] = {
        {44100, 44100, 1, 1, true}, {44100, 22050, 2, 1, true}, {16000, 48000, 1, 3, true},
        {48000, 44100, 1, 1, false}, {44100, 48000, 1, 1, false}, {48000, 16000, 3, 1, true},
        {44100, 0, 1, 1, false},
    };
    for (const Case &c : cases) {
        streamplay_ratio r = streamplay_resample_ratio(c.host, c.stream);
        EXPECT_EQ(r.supported, c.ok) << c.host << "/" << c.stream;
        if (c.ok) {
            EXPECT_EQ(r.up, c.up);
            EXPECT_EQ(r.down, c.down);
        }
    }
    EXPECT_EQ(streamplay_fifo_size(524288, 2), 524288);
    EXPECT_EQ(streamplay_fifo_size(307200, 6), 307200 - 307200 % 12);
    EXPECT_EQ(streamplay_fifo_size(262145, 1), 262144);
    EXPECT_EQ(streamplay_wake_period(524288, 16, 2, 64), 256);
    EXPECT_EQ(streamplay_wake_period(524288, 16, 2, 0), 0);
    EXPECT_EQ(streamplay_block_need(64, 2, {1, 1, true}), 128);
    EXPECT_EQ(streamplay_block_need(64, 2, {2, 1, true}), 64);
    EXPECT_EQ(streamplay_block_need(64, 2, {3, 1, true}), 42);
    EXPECT_EQ(streamplay_block_need(64, 2, {1, 3, true}), 384);
    EXPECT_EQ(streamplay_block_need(64, 2, {1, 1, false}), 0);
    EXPECT_EQ(streamplay_block_need(2, 2, {3, 1, true}), 0);
}

namespace {

// A FIFO whose sample at position p is p, so each output names the sample it came from.
struct Render {
    std::vector<float> fifo;
    std::vector<std::vector<float>> out;
    Render(int size, int outlets, int block) : fifo(size), out(outlets, std::vector<float>(block))
    {
        for (int p = 0; p < size; p++)
            fifo[p] = static_cast<float>(p);
    }
    void run(int tail, int channels, streamplay_ratio ratio)
    {
        float *vectors[2] = {nullptr, nullptr};
        for (size_t m = 0; m < out.size(); m++)
            vectors[m] = out[m].data();
        streamplay_render(fifo.data(), static_cast<int>(fifo.size()), tail, channels, ratio,
                          static_cast<int>(out[0].size()), vectors,
                          static_cast<int>(out.size()));
    }
};

} // namespace

TEST(StreamplayRender, MappingAndResampling)
{
    Render same(16, 2, 4);
    same.run(12, 2, {1, 1, true}); // wraps after two frames
    EXPECT_EQ(same.out[0], (std::vector<float>{12, 14, 0, 2}));
    EXPECT_EQ(same.out[1], (std::vector<float>{13, 15, 1, 3}));

    Render mono(16, 2, 4);
    mono.run(3, 1, {1, 1, true});
    EXPECT_EQ(mono.out[0], (std::vector<float>{3, 4, 5, 6}));
    EXPECT_EQ(mono.out[1], mono.out[0]);

    Render mean(16, 1, 3);
    mean.run(0, 2, {1, 1, true});
    EXPECT_EQ(mean.out[0], (std::vector<float>{0.5f, 2.5f, 4.5f}));

    Render quad(16, 2, 2);
    quad.run(0, 4, {1, 1, true});
    EXPECT_EQ(quad.out[0], (std::vector<float>{0.5f, 4.5f}));
    EXPECT_EQ(quad.out[1], (std::vector<float>{2.5f, 6.5f}));

    Render up(32, 2, 6);
    up.run(0, 2, {2, 1, true});
    EXPECT_EQ(up.out[0], (std::vector<float>{0, 0, 2, 2, 4, 4}));
    EXPECT_EQ(up.out[1], (std::vector<float>{1, 1, 3, 3, 5, 5}));

    // 3 does not divide 8: two stream frames fill six outputs, the last one fills the rest.
    Render odd(32, 1, 8);
    odd.run(0, 1, {3, 1, true});
    EXPECT_EQ(odd.out[0], (std::vector<float>{0, 0, 0, 1, 1, 1, 1, 1}));

    Render down(64, 2, 4);
    down.run(0, 2, {1, 3, true});
    EXPECT_EQ(down.out[0], (std::vector<float>{0, 6, 12, 18}));
    EXPECT_EQ(down.out[1], (std::vector<float>{1, 7, 13, 19}));

    EXPECT_TRUE(streamplay_mapping_ok(1, 2));
    EXPECT_TRUE(streamplay_mapping_ok(2, 1));
    EXPECT_TRUE(streamplay_mapping_ok(4, 2));
    EXPECT_FALSE(streamplay_mapping_ok(6, 2));
    EXPECT_FALSE(streamplay_mapping_ok(3, 2));
    EXPECT_TRUE(streamplay_mapping_ok(1, 1));
}

TEST(StreamplayBar, WidthAndColour)
{
    struct Case { int fill, size, width; bool red; };
    const Case cases[] = {
        {52428, 524288, 6, true},    // a tenth full
        {65536, 524288, 8, false},   // exactly an eighth: green
        {65535, 524288, 8, true},    // just below
        {524288, 524288, 68, false}, // full
        {0, 524288, 0, true},        {16777216, 16777216, 68, false},
        {0, 0, 0, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(streamplay_bar_width(c.fill, c.size), c.width) << c.fill << "/" << c.size;
        EXPECT_EQ(streamplay_bar_red(c.fill, c.size), c.red) << c.fill << "/" << c.size;
    }
}
