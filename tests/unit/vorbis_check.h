/*
 * Reads a finished Ogg Vorbis stream back and records what a test may want to compare: its pages,
 * settings, comments and samples. Data goes from one buffer to pages, from pages to packets, and
 * from packets to samples; the first three packets are headers and set up the decoder for the
 * rest. Small helpers measure a decoded tone and supply repeatable noise as input.
 */
#pragma once
// Ogg Vorbis bytes read back with libogg and libvorbis, for the tests' checks.
#include <vorbis/codec.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

struct checked_page {
    // libogg gives -1 for a page on which no packet ends.
    long long granule;
    bool end_of_stream;
    int serial;
};

struct checked_stream {
    bool clean = true;          // no bytes skipped, every page and header accepted
    std::vector<checked_page> pages;
    int header_pages = 0;       // the pages that carry the three header packets
    bool audio_on_fresh_page = true; // no audio packet shares a page with a header packet
    int channels = 0;
    long rate = 0, bitrate_upper = 0, bitrate_nominal = 0, bitrate_lower = 0;
    std::vector<std::string> comments;
    std::vector<std::vector<float>> pcm; // one vector per channel
};

// A decoded tone's pitch from the sign changes in the middle half of `v`.
inline double pitch_hz(const std::vector<float> &v, long rate)
{
    // A cycle has two sign changes. For one second of 440 Hz at 44100, the range is 11025 to
    // 33075, about 440 changes in 22050 samples: 440 / 2 * 44100 / 22050 = 440. At least two
    // samples are needed, or the range is empty and the division is by zero.
    size_t from = v.size() / 4, to = 3 * v.size() / 4, changes = 0;
    for (size_t k = from + 1; k < to; k++)
        changes += (v[k - 1] < 0) != (v[k] < 0);
    return changes / 2.0 * static_cast<double>(rate) / static_cast<double>(to - from);
}

inline float peak(const std::vector<float> &v)
{
    float most = 0;
    for (float x : v)
        most = std::max(most, std::fabs(x));
    return most;
}

// The same noise for the same frame every time: many pages for few frames.
inline float check_noise(int channel, long frame)
{
    // The product wraps as unsigned, and its top 24 bits fit a float exactly, giving -0.5 up to
    // but not including 0.5. Channels 0 and 1 never share an input; channel 2 would repeat channel
    // 0 of the next frame.
    unsigned v = static_cast<unsigned>(frame * 2 + channel) * 2654435761u;
    return static_cast<float>(v >> 8) / (1u << 24) - 0.5f;
}

// One logical stream (the first one in `data`), decoded.
inline checked_stream vorbis_check(const std::vector<unsigned char> &data)
{
    checked_stream out;
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    // All the data goes in at once, so a 0 from ogg_sync_pageout means the end, not a need for
    // more.
    char *buffer = ogg_sync_buffer(&oy, static_cast<long>(data.size()));
    if (!data.empty())
        std::memcpy(buffer, data.data(), data.size());
    ogg_sync_wrote(&oy, static_cast<long>(data.size()));
    ogg_stream_state os;
    vorbis_info vi;
    vorbis_comment vc;
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_info_init(&vi);
    vorbis_comment_init(&vc);
    bool stream = false, synthesis = false;
    int headers = 0;
    ogg_page og;
    ogg_packet op;
    int r;
    while ((r = ogg_sync_pageout(&oy, &og)) != 0) {
        if (r < 0) {
            out.clean = false;
            continue;
        }
        out.pages.push_back({ogg_page_granulepos(&og), ogg_page_eos(&og) != 0,
                             ogg_page_serialno(&og)});
        // The first page's serial fixes the stream; ogg_stream_pagein refuses a page with another
        // serial, which clears the clean flag.
        if (!stream)
            ogg_stream_init(&os, ogg_page_serialno(&og));
        stream = true;
        if (ogg_stream_pagein(&os, &og) != 0)
            out.clean = false;
        bool headers_here = false;
        // Tested before the page's packets are taken, so the page that completes the third header
        // still counts.
        if (headers < 3)
            out.header_pages++;
        while ((r = ogg_stream_packetout(&os, &op)) != 0) {
            // A negative result marks a gap in the packets; later ones can still be read.
            if (r < 0) {
                out.clean = false;
                continue;
            }
            if (headers < 3) {
                headers_here = true;
                if (vorbis_synthesis_headerin(&vi, &vc, &op) != 0)
                    out.clean = false;
                // The decoder can only be set up once all three headers are in.
                if (++headers == 3) {
                    vorbis_synthesis_init(&vd, &vi);
                    vorbis_block_init(&vd, &vb);
                    synthesis = true;
                    out.pcm.resize(static_cast<size_t>(vi.channels));
                }
                continue;
            }
            if (headers_here)
                out.audio_on_fresh_page = false;
            if (vorbis_synthesis(&vb, &op) == 0)
                vorbis_synthesis_blockin(&vd, &vb);
            float **pcm;
            int n;
            // The samples belong to the decoder, so they are copied before vorbis_synthesis_read
            // releases them. Without that call the same samples would be offered again and the
            // loop would not end.
            while ((n = vorbis_synthesis_pcmout(&vd, &pcm)) > 0) {
                for (int c = 0; c < vi.channels; c++)
                    out.pcm[static_cast<size_t>(c)].insert(out.pcm[static_cast<size_t>(c)].end(),
                                                           pcm[c], pcm[c] + n);
                vorbis_synthesis_read(&vd, n);
            }
        }
    }
    if (headers < 3)
        out.clean = false;
    out.channels = vi.channels;
    out.rate = vi.rate;
    out.bitrate_upper = vi.bitrate_upper;
    out.bitrate_nominal = vi.bitrate_nominal;
    out.bitrate_lower = vi.bitrate_lower;
    for (int i = 0; i < vc.comments; i++)
        out.comments.emplace_back(vc.user_comments[i]);
    // Only what was set up is cleared, as short input may never get that far. The decoder state
    // refers to vi, so vi is cleared after it.
    if (synthesis) {
        vorbis_block_clear(&vb);
        vorbis_dsp_clear(&vd);
    }
    if (stream)
        ogg_stream_clear(&os);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    ogg_sync_clear(&oy);
    return out;
}
