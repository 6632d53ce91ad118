#include "codec/serial.h"
#include "vorbis_check.h"
#include "codec/vorbis_encoder.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const vorbis_tag TAGS[] = {{"TITLE", "a tone"}, {"ARTIST", ""}, {"GENRE", "x=y"}};
const char *const ENCODER = "test~ v1";

// The pages a sink was handed, as bytes, and whether each came from open().
struct Capture {
    std::vector<unsigned char> bytes;
    int pages = 0;
    int fail_at = 0; // the page (1 = the first) whose write fails, 0: none
    int operator()(const ogg_page &page)
    {
        if (++pages == fail_at)
            return -7;
        bytes.insert(bytes.end(), page.header, page.header + page.header_len);
        bytes.insert(bytes.end(), page.body, page.body + page.body_len);
        return 0;
    }
};

float tone(int channel, long frame)
{
    return 0.5f * std::sin(2 * M_PI * (channel ? 1000 : 440) * frame / 44100.0);
}

// Gives `frames` frames of the tones (or the noise) in uneven chunks, straight into the
// analysis buffer. The pages handed by wrote(), or the first failure it answered.
int feed(vorbis_encoder &encoder, Capture &sink, long frames, bool noisy = false)
{
    static const int chunks[] = {1, 63, 64, 1000, 4096, 777};
    int pages = 0, failure = 0;
    for (long done = 0, i = 0; done < frames; i++) {
        int n = static_cast<int>(std::min<long>(chunks[i % 6], frames - done));
        float **pcm = encoder.buffer(n);
        for (int c = 0; c < encoder.channels(); c++)
            for (int k = 0; k < n; k++)
                pcm[c][k] = noisy ? check_noise(c, done + k) : tone(c, done + k);
        int r = encoder.wrote(n, sink);
        if (r < 0 && failure == 0)
            failure = r;
        pages += r > 0 ? r : 0;
        done += n;
    }
    return failure < 0 ? failure : pages;
}

double snr_db(const std::vector<float> &got, int channel)
{
    double signal = 0, noise = 0;
    for (size_t k = 0; k < got.size(); k++) {
        double want = tone(channel, static_cast<long>(k));
        signal += want * want;
        noise += (got[k] - want) * (got[k] - want);
    }
    return 10 * std::log10(signal / std::max(noise, 1e-20));
}

} // namespace

TEST(VorbisEncoder, EncodesEveryFrameWithItsSettingsAndTags)
{
    struct Case { vorbis_settings settings; long frames; };
    vorbis_settings managed;
    managed.quality_mode = false;
    managed.channels = 1;
    managed.max_bitrate = 160;
    managed.nominal_bitrate = 112;
    managed.min_bitrate = 64;
    const Case cases[] = {{vorbis_settings{}, 30011}, {managed, 44100 * 2 + 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings.channels);
        vorbis_encoder encoder;
        Capture sink;
        ASSERT_EQ(encoder.open(c.settings, TAGS, 3, ENCODER, 1234, sink), 0);
        int headers = sink.pages;
        int pages = feed(encoder, sink, c.frames);
        ASSERT_GE(pages, 0);
        int last = encoder.finish(sink);
        ASSERT_GT(last, 0);
        EXPECT_FALSE(encoder.running());
        // Every audio page handed is counted by the call that handed it.
        EXPECT_EQ(headers + pages + last, sink.pages);

        checked_stream s = vorbis_check(sink.bytes);
        EXPECT_TRUE(s.clean);
        EXPECT_EQ(s.header_pages, headers);
        EXPECT_TRUE(s.audio_on_fresh_page);
        EXPECT_EQ(s.channels, c.settings.channels);
        EXPECT_EQ(s.rate, 44100);
        if (!c.settings.quality_mode) {
            // Bit rates are given in units of 1024 bit/s.
            EXPECT_EQ(s.bitrate_upper, 160 * 1024);
            EXPECT_EQ(s.bitrate_nominal, 112 * 1024);
            EXPECT_EQ(s.bitrate_lower, 64 * 1024);
        }
        const std::vector<std::string> tags = {"TITLE=a tone", "ARTIST=", "GENRE=x=y",
                                               "ENCODER=test~ v1"};
        EXPECT_EQ(s.comments, tags);
        // One serial; the granule positions rise to the frame count, at which the one page
        // marked as the end stands last.
        long long granule = 0;
        for (size_t i = 0; i < s.pages.size(); i++) {
            const checked_page &p = s.pages[i];
            EXPECT_EQ(p.serial, 1234);
            EXPECT_EQ(p.end_of_stream, i + 1 == s.pages.size()) << i;
            if (p.granule >= 0) {
                EXPECT_GE(p.granule, granule) << i;
                granule = p.granule;
            }
        }
        EXPECT_EQ(granule, c.frames);
        for (int ch = 0; ch < s.channels; ch++) {
            ASSERT_EQ(static_cast<long>(s.pcm[static_cast<size_t>(ch)].size()), c.frames);
            EXPECT_GT(snr_db(s.pcm[static_cast<size_t>(ch)], ch), 20) << ch;
        }
    }
}

TEST(VorbisEncoder, AStreamWithoutFramesEndsOnOneFrameOfSilence)
{
    vorbis_encoder encoder;
    Capture sink;
    ASSERT_EQ(encoder.open(vorbis_settings{}, TAGS, 3, ENCODER, 5, sink), 0);
    EXPECT_GT(encoder.finish(sink), 0);
    checked_stream s = vorbis_check(sink.bytes);
    EXPECT_TRUE(s.clean);
    ASSERT_FALSE(s.pages.empty());
    EXPECT_EQ(s.pages.back().granule, 1);
    EXPECT_TRUE(s.pages.back().end_of_stream);
    ASSERT_EQ(s.pcm.size(), 2u);
    EXPECT_EQ(s.pcm[0], std::vector<float>{0.f});
}

TEST(VorbisEncoder, ConsecutiveStreamsGetDistinctSerials)
{
    // All within one second: the time-seeded draw repeats, the serial must not.
    serial_memory serials{};
    vorbis_encoder encoder;
    std::vector<int> seen;
    for (int i = 0; i < 3; i++) {
        Capture sink;
        ASSERT_EQ(encoder.open(vorbis_settings{}, TAGS, 3, ENCODER, serial_draw(serials), sink), 0);
        encoder.finish(sink);
        seen.push_back(vorbis_check(sink.bytes).pages.at(0).serial);
    }
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
}

TEST(VorbisEncoder, RefusedSettingsSetNothingUp)
{
    vorbis_settings refused;
    refused.quality_mode = false;
    refused.max_bitrate = refused.nominal_bitrate = refused.min_bitrate = 1;
    vorbis_encoder encoder;
    Capture sink;
    EXPECT_EQ(encoder.open(refused, TAGS, 3, ENCODER, 1, sink), VORBIS_REFUSED);
    EXPECT_FALSE(encoder.running());
    EXPECT_EQ(sink.pages, 0);
    EXPECT_EQ(encoder.finish(sink), 0);
}

// A page that cannot be written is the last one the sink sees, wherever it falls: in the
// header pages (open fails and nothing stays set up), among the audio pages (the rest of the
// input is taken and dropped) or at the end.
TEST(VorbisEncoder, AFailedPageIsTheLastOneHanded)
{
    const long frames = 2 * 44100;
    Capture whole;
    {
        vorbis_encoder encoder;
        encoder.open(vorbis_settings{}, TAGS, 3, ENCODER, 9, whole);
        feed(encoder, whole, frames, true);
        encoder.finish(whole);
    }
    const int total = whole.pages;
    ASSERT_GT(total, 6);
    for (int fail_at : {1, 2, 3, 5, total}) {
        SCOPED_TRACE(fail_at);
        vorbis_encoder encoder;
        Capture sink;
        sink.fail_at = fail_at;
        int opened = encoder.open(vorbis_settings{}, TAGS, 3, ENCODER, 9, sink);
        if (fail_at <= 2) {
            EXPECT_EQ(opened, -7);
            EXPECT_FALSE(encoder.running());
            EXPECT_EQ(sink.pages, fail_at);
            continue;
        }
        ASSERT_EQ(opened, 0);
        int fed = feed(encoder, sink, frames, true);
        if (sink.pages >= fail_at) {
            EXPECT_EQ(fed, -7);
            EXPECT_TRUE(encoder.failed());
            // More input is taken, and nothing is handed.
            EXPECT_EQ(feed(encoder, sink, 5000, true), 0);
            EXPECT_EQ(encoder.finish(sink), 0);
        }
        else {
            EXPECT_GE(fed, 0);
            EXPECT_EQ(encoder.finish(sink), -7);
        }
        EXPECT_EQ(sink.pages, fail_at);
        EXPECT_FALSE(encoder.running());
        // What went out before is the stream's start, page for page.
        ASSERT_LE(sink.bytes.size(), whole.bytes.size());
        EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), whole.bytes.begin()));
    }
}

// With a page cut, each audio page ends at the first packet that takes it past the cut's
// samples since the last one (where a re-paging server ends its own), is handed by the
// wrote() whose input made that packet, and cut() tells so once.
TEST(VorbisEncoder, PagesEndWhereTheCutFalls)
{
    const long cut = 22050;
    vorbis_encoder encoder;
    Capture sink;
    ASSERT_EQ(encoder.open(vorbis_settings{}, TAGS, 3, ENCODER, 77, sink), 0);
    encoder.set_page_cut(cut);
    int cuts = 0;
    for (long done = 0; done < 6 * 44100;) {
        const int n = 256;
        float **pcm = encoder.buffer(n);
        for (int c = 0; c < encoder.channels(); c++)
            for (int k = 0; k < n; k++)
                pcm[c][k] = tone(c, done + k);
        int before = sink.pages;
        ASSERT_GE(encoder.wrote(n, sink), 0);
        bool was_cut = encoder.cut();
        EXPECT_EQ(was_cut, sink.pages > before) << done;
        EXPECT_FALSE(encoder.cut());
        cuts += was_cut;
        done += n;
    }
    encoder.finish(sink);
    checked_stream s = vorbis_check(sink.bytes);
    ASSERT_TRUE(s.clean);
    long long last = 0;
    int audio_pages = 0;
    for (size_t i = static_cast<size_t>(s.header_pages); i + 1 < s.pages.size(); i++) {
        SCOPED_TRACE(i);
        const long long granule = s.pages[i].granule;
        ASSERT_GE(granule, 0);
        // Past the cut by less than one packet (at most 1024 samples at 44.1 kHz).
        EXPECT_GT(granule - last, cut);
        EXPECT_LE(granule - last, cut + 1024);
        last = granule;
        audio_pages++;
    }
    EXPECT_EQ(audio_pages, cuts);
    EXPECT_GE(audio_pages, 11);
}
