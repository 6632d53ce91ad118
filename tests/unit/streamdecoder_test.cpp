#include "objects/streamplay/streamdecoder.h"

#include "net/net.h"
#include "vorbis_check.h"
#include "codec/vorbis_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

struct link_shape {
    int channels;
    long rate;
    int frames;
    std::vector<vorbis_tag> tags;
    bool noise = false;        // noise instead of a tone: many short pages
    bool broken_setup = false; // a codebook of dimension 0, which the decoder must refuse
};

float tone(int channel, long frame)
{
    return 0.3f * std::sin(0.01f * static_cast<float>((channel + 1) * frame));
}

// The first codebook's dimension (16 bits after its sync word) set to 0, and the page that
// holds it made whole again.
void break_setup(bytes *stream)
{
    static const unsigned char setup[] = {5, 'v', 'o', 'r', 'b', 'i', 's'};
    auto at = std::search(stream->begin(), stream->end(), setup, setup + sizeof setup);
    ASSERT_NE(at, stream->end());
    at[11] = at[12] = 0;
    static const char capture[] = "OggS";
    auto page = std::find_end(stream->begin(), at, capture, capture + 4);
    unsigned char *head = &*page;
    long header = 27 + head[26], body = 0;
    for (int s = 0; s < head[26]; s++)
        body += head[27 + s];
    ogg_page whole{head, header, head + header, body};
    ogg_page_checksum_set(&whole);
}

// One link of a stream as a server sends it, from the objects' own encoder.
bytes encode_link(const link_shape &shape, int serial)
{
    bytes out;
    auto keep = [&out](const ogg_page &page) {
        out.insert(out.end(), page.header, page.header + page.header_len);
        out.insert(out.end(), page.body, page.body + page.body_len);
        return 0;
    };
    vorbis_settings settings;
    settings.channels = shape.channels;
    settings.rate = static_cast<int>(shape.rate);
    settings.quality = 0.2f;
    vorbis_encoder encoder;
    encoder.open(settings, shape.tags.data(), shape.tags.size(), "test", serial, keep);
    for (int done = 0; done < shape.frames; done += 1024) {
        const int n = std::min(1024, shape.frames - done);
        float **buffer = encoder.buffer(n);
        for (int c = 0; c < shape.channels; c++)
            for (int f = 0; f < n; f++)
                buffer[c][f] = shape.noise ? check_noise(c, done + f) : tone(c, done + f);
        encoder.wrote(n, keep);
    }
    encoder.finish(keep);
    if (shape.broken_setup)
        break_setup(&out);
    return out;
}

// A decoder fed from `data` in reads of at most 1000 bytes (the peer closes at its end),
// with the frames it hands on counted per channel and the lines it says kept.
struct fed_decoder {
    bytes data;
    size_t at = 0;
    stream_decoder d;
    outbox box{"streamplay~"};
    std::vector<std::vector<float>> frames;
    streamdecoder_read read = [this](void *to, size_t size) {
        size_t n = std::min({size, data.size() - at, static_cast<size_t>(1000)});
        std::copy(data.begin() + at, data.begin() + at + n, static_cast<unsigned char *>(to));
        at += n;
        return static_cast<ssize_t>(n);
    };
    streamdecoder_sink sink = [this](float **pcm, int n) {
        frames.resize(d.info.channels);
        for (int c = 0; c < d.info.channels; c++)
            frames[c].insert(frames[c].end(), pcm[c], pcm[c] + n);
        return n;
    };

    explicit fed_decoder(bytes stream) : data(std::move(stream)) {}
    bool open() { return streamdecoder_headers(d, read, box) == 1 && streamdecoder_start(d, box); }
    // Fill steps to the end of the link: the frames handed on.
    long play()
    {
        frames.clear();
        for (int guard = 0; guard < 10000; guard++) {
            int n = streamdecoder_step(d, read, box, sink);
            if (n < 0 || (n == 0 && (d.end_of_stream || d.peer_closed)))
                break;
        }
        return frames.empty() ? 0 : static_cast<long>(frames[0].size());
    }
    std::vector<std::string> lines()
    {
        std::deque<outbox_item> items;
        box.take(items);
        std::vector<std::string> texts;
        for (const outbox_item &item : items)
            texts.push_back((item.kind == outbox_kind::error ? "error: " : "") + item.text);
        return texts;
    }
};

bool has(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

TEST(StreamDecoder, HeadersAndAllTheFrames)
{
    fed_decoder f(encode_link({2, 44100, 20000, {{"TITLE", "one"}, {"ARTIST", "me"}}}, 1));
    ASSERT_TRUE(f.open());
    EXPECT_EQ(f.d.info.channels, 2);
    EXPECT_EQ(f.d.info.rate, 44100);
    std::vector<std::string> lines = f.lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "streamplay~: prebuffering...");
    const std::vector<std::string> header(lines.end() - 5, lines.end());
    EXPECT_EQ(header[0], "streamplay~: reading Ogg Vorbis header...");
    EXPECT_EQ(header[1], "         TITLE=one");
    EXPECT_EQ(header[2], "         ARTIST=me");
    EXPECT_EQ(header[3], "         ENCODER=test");
    EXPECT_EQ(header[4].rfind("streamplay~: bitstream is 2 channels @ 44100 Hz with ", 0), 0u);
    // Every frame, and the tone of each channel in it (a lossy one: within a few percent).
    EXPECT_EQ(f.play(), 20000);
    for (int c = 0; c < 2; c++)
        for (int i = 1000; i < 19000; i += 997)
            EXPECT_NEAR(f.frames[c][i], tone(c, i), 0.03f);
    EXPECT_TRUE(f.d.end_of_stream);
    EXPECT_TRUE(has(f.lines(), "streamplay~: end of stream detected"));
    streamdecoder_finish(f.d, f.box, true);
    EXPECT_EQ(f.lines(), (std::vector<std::string>{"streamplay~: decoder deinitialised",
                                                  "streamplay~: decoder cleared"}));
}

TEST(StreamDecoder, ChainedLinksOfTwoLayouts)
{
    bytes stream = encode_link({2, 44100, 30000, {}}, 1);
    bytes second = encode_link({1, 22050, 15000, {{"TITLE", "two"}}}, 2);
    stream.insert(stream.end(), second.begin(), second.end());
    fed_decoder f(stream);
    ASSERT_TRUE(f.open());
    EXPECT_EQ(f.play(), 30000);
    // The next link's bytes stay in the sync layer through the release of the first.
    streamdecoder_finish(f.d, f.box, false);
    ASSERT_TRUE(f.open());
    EXPECT_EQ(f.d.info.channels, 1);
    EXPECT_EQ(f.d.info.rate, 22050);
    EXPECT_EQ(f.play(), 15000);
    std::vector<std::string> lines = f.lines();
    EXPECT_TRUE(has(lines, "         TITLE=two"));
    EXPECT_TRUE(has(lines, "streamplay~: decoder deinitialised"));
    EXPECT_FALSE(has(lines, "streamplay~: decoder cleared"));
}

TEST(StreamDecoder, GapAndRefusedHeaders)
{
    // A byte changed in the middle of the audio: the sync layer skips that page with one
    // error line, and decoding goes on to the end with what follows.
    bytes damaged = encode_link({2, 44100, 100000, {}, true}, 1);
    damaged[damaged.size() / 2] ^= 0x55;
    fed_decoder gap(damaged);
    ASSERT_TRUE(gap.open());
    long played = gap.play();
    EXPECT_GT(played, 100000 - 30000);
    EXPECT_LT(played, 100000);
    EXPECT_TRUE(gap.d.end_of_stream);
    std::vector<std::string> lines = gap.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "error: streamplay~: corrupt or missing data in bitstream, continuing..."),
              1);

    struct Case { const char *name; bytes stream; const char *error; };
    bytes garbage(20000);
    for (size_t i = 0; i < garbage.size(); i++)
        garbage[i] = static_cast<unsigned char>((i * 7919 + 13) % 251);
    bytes good = encode_link({2, 44100, 4000, {}}, 3);
    const Case cases[] = {
        {"a setup header that would divide by zero", encode_link({2, 44100, 4000, {}, false, true}, 4),
         "error: streamplay~: corrupt secondary header, exiting"},
        {"headers cut short", bytes(good.begin(), good.begin() + 1000),
         "error: streamplay~: end of stream before finding all Vorbis headers"},
        {"no Ogg at all", garbage,
         "error: streamplay~: input does not appear to be an ogg bitstream (error 0)"},
        {"nothing", bytes(), "error: streamplay~: input does not appear to be an ogg bitstream "
                             "(error 0)"},
    };
    for (const Case &c : cases) {
        fed_decoder f(c.stream);
        EXPECT_EQ(streamdecoder_headers(f.d, f.read, f.box), -1) << c.name;
        EXPECT_FALSE(f.d.ready) << c.name;
        EXPECT_TRUE(has(f.lines(), c.error)) << c.name;
    }
}

// A receive that fails ends the link with the failure, and one that the peer leaves silent
// for the whole wait says so instead, in the headers as in the audio: the header step
// passes the silence on, so that no broken stream is reported. One that a request cut
// short is no failure and says nothing.
TEST(StreamDecoder, FailedSilentAndCancelledReads)
{
    const bytes link = encode_link({1, 44100, 40000, {}}, 1);
    struct Case {
        const char *name;
        ssize_t read;
        int headers; // what streamdecoder_headers answers with no byte come
        int step;    // and streamdecoder_step, in the audio
        bool ends;   // the link's end_of_stream then
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"cancelled", NET_CANCELLED, NET_CANCELLED, 0, false, {}},
        {"failed", NET_FAILED, -1, -1, true, {"streamplay~: receive error"}},
        {"silent", NET_TIMEOUT, NET_TIMEOUT, -1, true,
         {"streamplay~: no data from the server for 10 s"}},
    };
    for (const Case &k : cases) {
        const ssize_t result = k.read;
        const streamdecoder_read answer = [result](void *, size_t) { return result; };
        fed_decoder before(link);
        before.d.silence_ms = 10000;
        EXPECT_EQ(streamdecoder_headers(before.d, answer, before.box), k.headers) << k.name;
        EXPECT_FALSE(before.d.ready) << k.name;
        std::vector<std::string> lines = {"streamplay~: prebuffering..."};
        lines.insert(lines.end(), k.lines.begin(), k.lines.end());
        EXPECT_EQ(before.lines(), lines) << k.name;

        fed_decoder f(link);
        f.d.silence_ms = 10000;
        ASSERT_TRUE(f.open());
        f.lines();
        int n;
        while ((n = streamdecoder_step(f.d, answer, f.box, f.sink)) > 0) {
        }
        EXPECT_EQ(n, k.step) << k.name;
        EXPECT_EQ(f.d.end_of_stream, k.ends) << k.name;
        EXPECT_EQ(f.lines(), k.lines) << k.name;
    }
}
