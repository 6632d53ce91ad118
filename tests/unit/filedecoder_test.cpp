#include "objects/fileplay/filedecoder.h"
#include "vorbis_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Channel c of every test file is a tone of its own, so that the outlets show which channels
// feed them: front left 300 Hz, then 500, 700... in the Vorbis order. A little noise over it
// spreads the audio over many pages, as music does, so that a cut leaves a hole, not a stub.
double tone(int channel)
{
    return 300.0 + 200.0 * channel;
}

struct section {
    int channels;
    long rate;
    long frames;
};

bytes make_file(const std::vector<section> &sections)
{
    bytes file;
    int serial = 100;
    for (const section &s : sections) {
        encoded e = vorbis_encode(s.channels, s.rate, s.frames, serial++, 0.1f, [&](int c, long f) {
            long noise = (f * 7919 + c * 104729) % 1000 - 500;
            return 0.4f * static_cast<float>(std::sin(2 * M_PI * tone(c) * f / s.rate)) +
                   0.05f * static_cast<float>(noise) / 500;
        });
        file.insert(file.end(), e.file.begin(), e.file.end());
    }
    return file;
}

// A file read through stdio that cannot seek, as a pipe is.
struct cookie_source {
    bytes data;
    size_t at = 0;
};

FILE *unseekable_file(const bytes &data)
{
    auto *source = new cookie_source{data};
    cookie_io_functions_t io{};
    io.read = [](void *c, char *buffer, size_t size) -> ssize_t {
        auto *s = static_cast<cookie_source *>(c);
        size_t n = std::min(size, s->data.size() - s->at);
        std::memcpy(buffer, s->data.data() + s->at, n);
        s->at += n;
        return static_cast<ssize_t>(n);
    };
    io.close = [](void *c) {
        delete static_cast<cookie_source *>(c);
        return 0;
    };
    return fopencookie(source, "r", io);
}

// Left/right frames, one after the other.
using frames = std::vector<float>;

// Plain libvorbisfile (no guard), each section's frames stored as the player chooses its
// outlets: what the decoder unit must give.
frames reference(const bytes &data, bool seekable)
{
    FILE *file = seekable ? memory_file(data) : unseekable_file(data);
    OggVorbis_File vf;
    frames out;
    if (ov_open(file, &vf, nullptr, 0) < 0) {
        std::fclose(file);
        return out;
    }
    if (seekable)
        ov_time_seek(&vf, 0);
    for (;;) {
        float **pcm;
        int link;
        long n = ov_read_float(&vf, &pcm, 4096, &link);
        if (n == 0)
            break;
        if (n < 0)
            continue;
        playring_pair pair = playring_front_pair(ov_info(&vf, link)->channels);
        for (long i = 0; i < n; i++) {
            out.push_back(pcm[pair.left][i]);
            out.push_back(pcm[pair.right][i]);
        }
    }
    ov_clear(&vf);
    return out;
}

// What one outlet of a stretch of frames holds most of, among the tones.
int strongest_tone(const frames &f, size_t from, size_t count, int side, long rate)
{
    int best = -1;
    double best_power = 0;
    for (int c = 0; c < 8; c++) {
        double re = 0, im = 0;
        for (size_t i = 0; i < count; i++) {
            double phase = 2 * M_PI * tone(c) * static_cast<double>(i) / rate;
            re += f[2 * (from + i) + side] * std::cos(phase);
            im += f[2 * (from + i) + side] * std::sin(phase);
        }
        double power = re * re + im * im;
        if (power > best_power) {
            best_power = power;
            best = c;
        }
    }
    return best;
}

// The player's worker and signal routine in one: reads into a small ring whenever it has room,
// takes odd-sized blocks out, and at each block asks the marks for the frame to be heard.
struct playback {
    frames out;
    std::vector<filedecoder_status> statuses;
    std::vector<ogg_int64_t> heard_pcm;   // per block: the frame number at its first frame
    std::vector<double> heard_seconds;
    std::vector<size_t> heard_at;         // ... and where that frame is in `out`
};

playback play(file_decoder &d, size_t ring_samples, int block, int convert_to = 0)
{
    sample_ring ring;
    EXPECT_TRUE(ring.allocate(ring_samples));
    filedecoder_converter converter;
    filedecoder_converter_restart(converter, convert_to, ring);
    filedecoder_marks marks;
    playback p;
    std::vector<float> left(block), right(block);
    float *outlets[2] = {left.data(), right.data()};
    bool ended = false;
    while (!ended || ring.readable() > 0) {
        while (!ended) {
            filedecoder_read r =
                convert_to ? filedecoder_read_converted(d, converter, ring, 1000, nullptr)
                           : filedecoder_read_into(d, ring, 1000);
            p.statuses.push_back(r.status);
            if (r.status == filedecoder_status::frames)
                marks.add(r.mark);
            ended = r.status == filedecoder_status::end || r.status == filedecoder_status::fatal;
            if (r.status == filedecoder_status::full)
                break;
        }
        double seconds;
        ogg_int64_t pcm;
        if (marks.at(ring.read_position(), &seconds, &pcm)) {
            p.heard_pcm.push_back(pcm);
            p.heard_seconds.push_back(seconds);
            p.heard_at.push_back(p.out.size() / 2);
        }
        int got = ring.read_frames(outlets, 2, block);
        for (int i = 0; i < got; i++) {
            p.out.push_back(left[i]);
            p.out.push_back(right[i]);
        }
        marks.drop_before(ring.read_position());
    }
    return p;
}

struct file_case {
    const char *name;
    std::vector<section> sections;
    bool holed;       // 2000 bytes cut out at a third
    bool seekable;
    std::vector<std::pair<int, int>> outlets; // per section: the channels on left and right
};

const file_case FILE_CASES[] = {
    {"mono", {{1, 44100, 30000}}, false, true, {{0, 0}}},
    {"stereo", {{2, 44100, 30000}}, false, true, {{0, 1}}},
    {"5.1", {{6, 48000, 30000}}, false, true, {{0, 2}}},
    {"chain of layouts", {{1, 22050, 15000}, {2, 44100, 20000}, {6, 48000, 20000}}, false, true,
     {{0, 0}, {0, 1}, {0, 2}}},
    {"hole", {{2, 44100, 132300}}, true, true, {{0, 1}}},
    {"cannot seek", {{2, 44100, 30000}}, false, false, {{0, 1}}},
};

bytes case_bytes(const file_case &c)
{
    bytes data = make_file(c.sections);
    if (c.holed)
        data.erase(data.begin() + static_cast<long>(data.size() / 3),
                   data.begin() + static_cast<long>(data.size() / 3 + 2000));
    return data;
}

bool open_case(file_decoder &d, const file_case &c, const bytes &data)
{
    return filedecoder_open(d, c.seekable ? memory_file(data) : unseekable_file(data));
}

// Every case plays as plain libvorbisfile decodes it, through a ring that is often full and
// reads cut at odd places, with each section on the outlets its layout gives; and the marks
// tell every block's first frame as its number and time in the file.
TEST(FileDecoder, PlaysEachFileAsLibvorbisfileDecodesIt)
{
    for (const file_case &c : FILE_CASES) {
        SCOPED_TRACE(c.name);
        const bytes data = case_bytes(c);
        file_decoder d;
        ASSERT_TRUE(open_case(d, c, data));
        filedecoder_facts facts = filedecoder_facts_of(d);
        EXPECT_EQ(facts.seekable, c.seekable);
        double seconds = 0;
        long total = 0;
        for (const section &s : c.sections) {
            seconds += static_cast<double>(s.frames) / s.rate;
            total += s.frames;
        }
        if (c.seekable) {
            EXPECT_NEAR(facts.seconds, seconds, 1e-9);
            EXPECT_EQ(filedecoder_seek(d, 0), 0);
        }
        playback p = play(d, 2 * 1500, 333);
        const frames ref = reference(data, c.seekable);
        ASSERT_EQ(p.out.size(), ref.size());
        EXPECT_TRUE(p.out == ref);
        EXPECT_EQ(d.ended, true);
        bool saw_hole = false;
        for (filedecoder_status s : p.statuses) {
            EXPECT_NE(s, filedecoder_status::fatal);
            saw_hole |= s == filedecoder_status::hole;
        }
        EXPECT_EQ(saw_hole, c.holed);
        if (c.holed) {
            // Frames are lost, and those after the hole keep their numbers in the file.
            EXPECT_LT(static_cast<long>(p.out.size() / 2), total);
            ASSERT_FALSE(p.heard_at.empty());
            EXPECT_EQ(p.heard_pcm.back() + static_cast<long>(p.out.size() / 2 - p.heard_at.back()),
                      total);
            continue;
        }
        // libvorbis gives back every frame it was given, no more.
        EXPECT_EQ(static_cast<long>(p.out.size() / 2), total);
        size_t from = 0;
        double section_start = 0;
        for (size_t i = 0; i < c.sections.size(); i++) {
            const section &s = c.sections[i];
            EXPECT_EQ(strongest_tone(p.out, from + 2000, 4096, 0, s.rate), c.outlets[i].first) << i;
            EXPECT_EQ(strongest_tone(p.out, from + 2000, 4096, 1, s.rate), c.outlets[i].second) << i;
            for (size_t k = 0; k < p.heard_at.size(); k++) {
                size_t at = p.heard_at[k];
                if (at < from || at >= from + static_cast<size_t>(s.frames))
                    continue;
                EXPECT_EQ(p.heard_pcm[k], static_cast<ogg_int64_t>(at)) << at;
                if (c.seekable) {
                    EXPECT_NEAR(p.heard_seconds[k],
                                section_start + static_cast<double>(at - from) / s.rate, 1e-9)
                        << at;
                }
            }
            from += static_cast<size_t>(s.frames);
            section_start += static_cast<double>(s.frames) / s.rate;
        }
    }
}

// After a seek by time or by frame the frames are the file's from there on, and the first
// mark says where that is.
// Converted to 48 kHz on the way into the ring: each section of a chain of rates and layouts
// at its length there, on the outlets its layout gives, and the marks tell every block's time
// and frame in the file (the ring often full, the reads cut at odd places).
TEST(FileDecoder, ConvertsEachSectionToTheHostRate)
{
    const std::vector<section> sections = {
        {1, 22050, 15000}, {2, 44100, 20000}, {6, 48000, 20000}, {2, 8000, 6000}};
    const std::vector<std::pair<int, int>> outlets = {{0, 0}, {0, 1}, {0, 2}, {0, 1}};
    const bytes data = make_file(sections);
    file_decoder d;
    ASSERT_TRUE(filedecoder_open(d, memory_file(data)));
    ASSERT_EQ(filedecoder_seek(d, 0), 0);
    playback p = play(d, 2 * 1500, 333, 48000);
    EXPECT_TRUE(d.ended);
    size_t from = 0;
    double section_start = 0;
    long file_frames = 0;
    for (size_t i = 0; i < sections.size(); i++) {
        const section &s = sections[i];
        size_t length =
            static_cast<size_t>(std::llround(static_cast<double>(s.frames) * 48000 / s.rate));
        EXPECT_EQ(strongest_tone(p.out, from + 2000, 4096, 0, 48000), outlets[i].first) << i;
        EXPECT_EQ(strongest_tone(p.out, from + 2000, 4096, 1, 48000), outlets[i].second) << i;
        for (size_t k = 0; k < p.heard_at.size(); k++) {
            size_t at = p.heard_at[k];
            if (at < from || at >= from + length)
                continue;
            double into = static_cast<double>(at - from) / 48000;
            EXPECT_NEAR(p.heard_seconds[k], section_start + into, 1.0 / s.rate) << at;
            EXPECT_NEAR(static_cast<double>(p.heard_pcm[k]), file_frames + into * s.rate, 1.0) << at;
        }
        from += length;
        section_start += static_cast<double>(s.frames) / s.rate;
        file_frames += s.frames;
    }
    // Every section's whole length, the end of each drained before the next.
    EXPECT_NEAR(static_cast<double>(p.out.size() / 2), static_cast<double>(from), 2.0);
}

TEST(FileDecoder, SeeksByTimeAndByFrame)
{
    for (const file_case &c : FILE_CASES) {
        if (!c.seekable || c.holed)
            continue;
        SCOPED_TRACE(c.name);
        const bytes data = case_bytes(c);
        const frames ref = reference(data, true);
        // Into the last section, past a section's first packets.
        double into = 0;
        long frame = 0;
        for (size_t i = 0; i + 1 < c.sections.size(); i++) {
            into += static_cast<double>(c.sections[i].frames) / c.sections[i].rate;
            frame += c.sections[i].frames;
        }
        const section &last = c.sections.back();
        into += 0.1;
        frame += static_cast<long>(0.1 * last.rate);
        for (bool by_time : {true, false}) {
            SCOPED_TRACE(by_time ? "by time" : "by frame");
            file_decoder d;
            ASSERT_TRUE(open_case(d, c, data));
            // The seek lands even after the end has been read.
            play(d, 1 << 16, 64);
            ASSERT_TRUE(d.ended);
            int r = by_time ? filedecoder_seek(d, into) : filedecoder_seek_pcm(d, frame);
            ASSERT_EQ(r, 0);
            EXPECT_FALSE(d.ended);
            playback p = play(d, 1 << 16, 64);
            ASSERT_FALSE(p.heard_pcm.empty());
            ogg_int64_t first = p.heard_pcm[0];
            EXPECT_NEAR(static_cast<double>(first), static_cast<double>(frame), 1.0);
            EXPECT_NEAR(p.heard_seconds[0], into, 1.0 / last.rate);
            ASSERT_EQ(p.out.size(), ref.size() - 2 * static_cast<size_t>(first));
            EXPECT_TRUE(std::equal(p.out.begin(), p.out.end(), ref.begin() + 2 * first));
        }
    }
}

// The main thread answers `seek` and `start` without the decoder: its check must agree with
// what ov_time_seek then does.
TEST(FileDecoder, SeekCheckAgreesWithTheDecoder)
{
    for (const file_case &c : FILE_CASES) {
        SCOPED_TRACE(c.name);
        const bytes data = case_bytes(c);
        file_decoder probe;
        ASSERT_TRUE(open_case(probe, c, data));
        filedecoder_facts facts = filedecoder_facts_of(probe);
        const double times[] = {-1, -1e-9, 0, 0.25, facts.seconds * 0.999, facts.seconds,
                                facts.seconds + 1, std::nan("")};
        for (double t : times) {
            file_decoder d;
            ASSERT_TRUE(open_case(d, c, data));
            EXPECT_EQ(filedecoder_seek_accepted(facts, t), filedecoder_seek(d, t) >= 0) << t;
        }
    }
    EXPECT_FALSE(filedecoder_seek_accepted(filedecoder_facts{}, 0));
}

TEST(FileDecoder, OnlyReadsThatBreakTheDecoderAreFatal)
{
    struct Case {
        long result;
        bool fatal;
    };
    const Case cases[] = {
        {OV_EBADLINK, true}, {OV_EFAULT, true}, {OV_EREAD, true},    {OV_HOLE, false},
        {OV_EINVAL, false},  {OV_ENOSEEK, false}, {OV_ENOTVORBIS, false}, {0, false}, {1024, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(filedecoder_fatal(c.result), c.fatal) << c.result;
}

TEST(FileDecoder, WhatIsNoVorbisFileDoesNotOpen)
{
    const bytes good = make_file({{2, 44100, 5000}});
    const bytes cases[] = {
        bytes(), bytes(4000, 'x'), bytes(good.begin(), good.begin() + 300),
    };
    sample_ring ring;
    ASSERT_TRUE(ring.allocate(1024));
    for (const bytes &data : cases) {
        file_decoder d;
        EXPECT_FALSE(filedecoder_open(d, memory_file(data))) << data.size();
        EXPECT_FALSE(d.open);
        EXPECT_EQ(filedecoder_read_into(d, ring, 64).status, filedecoder_status::end);
        EXPECT_EQ(ring.write_position(), 0u);
    }
}

TEST(FileDecoder, MarksTellPositionsAsTimes)
{
    filedecoder_marks marks;
    double seconds = -1;
    ogg_int64_t pcm = -1;
    EXPECT_FALSE(marks.at(0, &seconds, &pcm));
    marks.add({100, 5000, 0.5, 10000});
    marks.add({300, 20000, 2.0, 1000}); // a new section at another rate
    struct Case {
        uint64_t position;
        bool known;
        ogg_int64_t pcm;
        double seconds;
    };
    const Case cases[] = {
        {99, false, 0, 0},      {100, true, 5000, 0.5},  {102, true, 5001, 0.5001},
        {299, true, 5099, 0.5099}, {300, true, 20000, 2.0}, {500, true, 20100, 2.1},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(marks.at(c.position, &seconds, &pcm), c.known) << c.position;
        if (!c.known)
            continue;
        EXPECT_EQ(pcm, c.pcm) << c.position;
        EXPECT_NEAR(seconds, c.seconds, 1e-12) << c.position;
    }
    // Dropping keeps the mark that times the frames from the read position on.
    marks.drop_before(299);
    ASSERT_TRUE(marks.at(299, &seconds, &pcm));
    EXPECT_EQ(pcm, 5099);
    marks.drop_before(400);
    EXPECT_FALSE(marks.at(299, &seconds, &pcm));
    ASSERT_TRUE(marks.at(400, &seconds, &pcm));
    EXPECT_EQ(pcm, 20050);
    marks.clear();
    EXPECT_FALSE(marks.at(400, &seconds, &pcm));
    // Frames converted from 24 kHz to 48 kHz: the ring's frames are timed at 48 kHz, and two
    // of them make one frame of the file.
    marks.add({1000, 3000, 0.125, 48000, 24000});
    ASSERT_TRUE(marks.at(1000 + 2 * 4800, &seconds, &pcm));
    EXPECT_NEAR(seconds, 0.225, 1e-12);
    EXPECT_EQ(pcm, 3000 + 2400);
}

} // namespace
