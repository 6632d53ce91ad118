#pragma once
// Ogg Vorbis streams made in memory with libvorbisenc, for the tests of the decoding code.
#include <vorbis/vorbisenc.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <vector>

using bytes = std::vector<unsigned char>;

// One Vorbis stream: its three header packets and the whole stream as a file holds it.
struct encoded {
    bytes header[3];
    bytes file;
};

inline void append_page(bytes *out, const ogg_page &page)
{
    out->insert(out->end(), page.header, page.header + page.header_len);
    out->insert(out->end(), page.body, page.body + page.body_len);
}

// `frames` frames of `channels` channels at `rate`, sample(channel, frame) each, encoded at
// `quality` in chunks of 2048 frames.
inline encoded vorbis_encode(int channels, long rate, long frames, int serial, float quality,
                             const std::function<float(int, long)> &sample)
{
    encoded e;
    vorbis_info info;
    vorbis_comment tags;
    vorbis_dsp_state dsp;
    vorbis_block block;
    ogg_stream_state stream;
    vorbis_info_init(&info);
    vorbis_encode_init_vbr(&info, channels, rate, quality);
    vorbis_comment_init(&tags);
    vorbis_analysis_init(&dsp, &info);
    vorbis_block_init(&dsp, &block);
    ogg_stream_init(&stream, serial);
    ogg_packet header[3];
    vorbis_analysis_headerout(&dsp, &tags, &header[0], &header[1], &header[2]);
    for (int i = 0; i < 3; i++) {
        e.header[i].assign(header[i].packet, header[i].packet + header[i].bytes);
        ogg_stream_packetin(&stream, &header[i]);
    }
    ogg_page page;
    while (ogg_stream_flush(&stream, &page))
        append_page(&e.file, page);
    const long chunk = 2048;
    for (long done = 0;; done += chunk) {
        const long n = done < frames ? std::min(chunk, frames - done) : 0;
        if (n) {
            float **buffer = vorbis_analysis_buffer(&dsp, static_cast<int>(n));
            for (int c = 0; c < channels; c++)
                for (long f = 0; f < n; f++)
                    buffer[c][f] = sample(c, done + f);
        }
        vorbis_analysis_wrote(&dsp, static_cast<int>(n));
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
                ogg_stream_packetin(&stream, &packet);
                while (ogg_stream_pageout(&stream, &page))
                    append_page(&e.file, page);
            }
        }
        if (!n)
            break;
    }
    while (ogg_stream_flush(&stream, &page))
        append_page(&e.file, page);
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&tags);
    vorbis_info_clear(&info);
    return e;
}

// A file holding `data`, read from its start.
inline FILE *memory_file(const bytes &data)
{
    FILE *file = std::tmpfile();
    if (!data.empty())
        std::fwrite(data.data(), 1, data.size(), file);
    std::rewind(file);
    return file;
}
