/*
 * Pins down the decisions streamplay~ makes without a network or sound: creation arguments, URL
 * splitting, the HTTP request and the reply to it, ring levels and channel mapping. Nearly all of
 * it is table-driven, and the tables hold the boundary values on purpose, so a changed rounding or
 * limit shows up as one named row. The tests share no state; within the mapping test, a layout
 * must pass the playable check before samples are mapped.
 */
#include "net/url.h"
#include "objects/streamplay/streamplay_logic.h"

#include <gtest/gtest.h>

#include <vector>

TEST(StreamplayArguments, ChannelsAndFifoCapacity)
{
    // Only a channel argument that truncates to 1 gives one outlet; 0, -1 and 3 all give two. The
    // buffer argument counts units of 1024 samples: 300 gives 307200. Results are held between
    // 262144 and 16777216, so 100 and -5 rise to the lower bound and 20000 falls to the upper one.
    // An argument of 0 means 262144 per outlet.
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
    // A port is split off only when a slash follows: "localhost:8001" without one stays whole as
    // the host, and the port is 8000. Digits are read up to the first other character, so
    // "8001abc" gives 8001 and "abc" gives 0, while an empty port gives the default 8000. Colons
    // inside square brackets belong to the host, and the brackets are dropped.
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
        {"HTTP://host/x", "HTTP", "host/x", 8000}, // the prefix test is case-sensitive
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
        web_url u = url_split(c.url);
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
    // A line break inside the mountpoint or the host would end its header line early and make the
    // rest a header of its own.
    EXPECT_EQ(streamplay_check_request("host", "a\r\nX-Evil: 1"), STREAMPLAY_REQUEST_CONTROL);
    EXPECT_EQ(streamplay_check_request("ho\nst", "m"), STREAMPLAY_REQUEST_CONTROL);
    EXPECT_EQ(streamplay_check_request("host", std::string("m\x7f", 2)),
              STREAMPLAY_REQUEST_CONTROL);
    // The longest request that still fits the line buffer, and one byte more.
    size_t fixed = streamplay_request("", "").size();
    // One byte is left for the host "h": fixed + 1 + (STREAMPLAY_REQUEST_MAX - fixed - 1) is
    // exactly the limit, which is itself allowed.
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

    // The header is found anywhere in the line, and one character after the colon is skipped
    // without a look at it: "ice-name:My Station" loses its M. With nothing after the colon the
    // name is empty, and the skip must not run past the end.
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
        // The marker tells an empty name that was written from a string left untouched.
        std::string name = "unset";
        EXPECT_EQ(streamplay_ice_name(c.line, &name), c.found) << c.line;
        if (c.found) {
            EXPECT_EQ(name, c.name) << c.line;
        }
    }
}

TEST(StreamplayRing, RatioAndLevels)
{
    // Supported means that one rate is a whole multiple of the other, in either direction: 16000
    // to 48000 passes as 1 to 3. A stream rate of 0 must be refused without a division by it.
    struct Case { int host, stream; bool ok; };
    const Case cases[] = {
        {44100, 44100, true}, {44100, 22050, true}, {16000, 48000, true},
        {48000, 44100, false}, {44100, 48000, false}, {48000, 16000, true},
        {44100, 0, false},
    };
    for (const Case &c : cases) {
        streamplay_ratio r = streamplay_resample_ratio(c.host, c.stream);
        EXPECT_EQ(r.supported, c.ok) << c.host << "/" << c.stream;
    }
    // The prebuffer is the size less 65536, and the refill level lies a further size / 16 below,
    // rounded down. For 307201: 307201 - 65536 = 241665, then 241665 - 19200 = 222465. With two
    // outlets an odd capacity first loses its last sample.
    struct Level { size_t capacity; int outlets; size_t size, prebuffer, refill; };
    const Level levels[] = {
        {524288, 2, 524288, 458752, 425984}, // the default: a sixteenth below the prebuffer
        {262144, 1, 262144, 196608, 180224},
        {262145, 2, 262144, 196608, 180224}, // whole frames only
        {307201, 1, 307201, 241665, 222465},
    };
    for (const Level &l : levels) {
        streamplay_levels got = streamplay_ring_levels(l.capacity, l.outlets);
        EXPECT_EQ(got.size, l.size) << l.capacity;
        EXPECT_EQ(got.prebuffer, l.prebuffer) << l.capacity;
        EXPECT_EQ(got.refill, l.refill) << l.capacity;
    }
}

namespace {

// Stream frames whose sample of channel c in frame f is 100 f + c, mapped in one call, so
// that each output names the samples it came from.
struct Mapped {
    std::vector<std::vector<float>> out;
    Mapped(const streamplay_layout &layout, int frames) : out(layout.outlet_channels)
    {
        std::vector<std::vector<float>> in(layout.stream_channels, std::vector<float>(frames));
        for (int c = 0; c < layout.stream_channels; c++)
            for (int f = 0; f < frames; f++)
                in[c][f] = static_cast<float>(100 * f + c);
        // Room for four stream channels, the most a layout in the table has; a wider one would
        // write past the end.
        const float *from[4];
        for (int c = 0; c < layout.stream_channels; c++)
            from[c] = in[c].data();
        // The outputs get their length before their data pointers are taken, as a later resize
        // could move the storage.
        for (auto &o : out)
            o.resize(frames);
        // With one outlet both pointers name the same buffer, so neither is left unset.
        float *to[2] = {out[0].data(), out[layout.outlet_channels - 1].data()};
        streamplay_map(from, frames, layout, to);
    }
};

} // namespace

TEST(StreamplayMap, Layouts)
{
    using v = std::vector<float>;
    // Extra stream channels are averaged in neighbouring groups: with four on two outlets, frame 0
    // gives (0 + 1) / 2 = 0.5 and (2 + 3) / 2 = 2.5. These values are exact in a float, so plain
    // equality will do.
    struct Case {
        const char *name;
        streamplay_layout layout;
        int frames;
        v first, second; // the outlets (second empty for one outlet)
    };
    const Case cases[] = {
        {"1:1", {2, 2, {true}}, 4, {0, 100, 200, 300}, {1, 101, 201, 301}},
        {"mono to two outlets", {1, 2, {true}}, 3, {0, 100, 200}, {0, 100, 200}},
        {"stereo to one outlet", {2, 1, {true}}, 3, {0.5f, 100.5f, 200.5f}, {}},
        {"four channels to two outlets", {4, 2, {true}}, 2, {0.5f, 100.5f},
         {2.5f, 102.5f}},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(streamplay_playable(c.layout)) << c.name;
        Mapped m(c.layout, c.frames);
        EXPECT_EQ(m.out[0], c.first) << c.name;
        // With one outlet there is no m.out[1] to read.
        if (c.layout.outlet_channels == 2) {
            EXPECT_EQ(m.out[1], c.second) << c.name;
        }
    }
    // Six channels on two outlets and three on two play silence: the worker puts nothing of
    // such a link into the ring. Any ratio of rates plays (the resampler converts it).
    EXPECT_FALSE(streamplay_playable({6, 2, {true}}));
    EXPECT_FALSE(streamplay_playable({3, 2, {true}}));
    EXPECT_TRUE(streamplay_playable({2, 2, {false}}));
    EXPECT_TRUE(streamplay_playable({1, 1, {true}}));
}
