// Writes chimes.ogg, the short stereo piece that help-fileplay~.pd plays: a few bell-like
// notes made here from sine partials, encoded with libvorbisenc, so the package ships no
// recording of anyone else's.
//   make_chimes OUTPUT.ogg
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int RATE = 44100;
constexpr double SECONDS = 4.0;
constexpr double PI = 3.14159265358979323846;

struct Note {
    double start;  // seconds
    double freq;   // Hz
    double pan;    // 0 left .. 1 right
};

// A rising pentatonic figure and a low closing note.
const Note NOTES[] = {
    {0.00, 523.25, 0.30}, {0.40, 587.33, 0.45}, {0.80, 659.26, 0.60}, {1.20, 783.99, 0.70},
    {1.60, 880.00, 0.55}, {2.00, 783.99, 0.40}, {2.40, 659.26, 0.50}, {2.80, 261.63, 0.50},
};

// Bell partials: ratio to the fundamental, level, decay rate per second.
const double PARTIALS[][3] = {{1.0, 1.0, 2.2}, {2.76, 0.45, 4.0}, {5.40, 0.22, 7.0}, {8.93, 0.10, 11.0}};

void synthesize(std::vector<float> &left, std::vector<float> &right)
{
    const size_t frames = static_cast<size_t>(SECONDS * RATE);
    left.assign(frames, 0.f);
    right.assign(frames, 0.f);
    for (const Note &n : NOTES) {
        const size_t first = static_cast<size_t>(n.start * RATE);
        for (size_t i = first; i < frames; i++) {
            const double t = double(i - first) / RATE;
            const double attack = t < 0.004 ? t / 0.004 : 1.0;
            double v = 0;
            for (const auto &p : PARTIALS)
                v += p[1] * std::exp(-p[2] * t) * std::sin(2 * PI * n.freq * p[0] * t);
            v *= 0.3 * attack;
            left[i] += float(v * (1.0 - n.pan));
            right[i] += float(v * n.pan);
        }
    }
    // Fade the last tenth of a second so the file ends in silence.
    const size_t fade = RATE / 10;
    for (size_t k = 0; k < fade; k++) {
        const float g = float(k) / fade;
        left[frames - 1 - k] *= g;
        right[frames - 1 - k] *= g;
    }
}

bool write_pages(ogg_stream_state &os, FILE *out, bool flush)
{
    ogg_page og;
    while (flush ? ogg_stream_flush(&os, &og) : ogg_stream_pageout(&os, &og)) {
        if (fwrite(og.header, 1, og.header_len, out) != size_t(og.header_len) ||
            fwrite(og.body, 1, og.body_len, out) != size_t(og.body_len))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.ogg\n", argv[0]);
        return 2;
    }
    std::vector<float> left, right;
    synthesize(left, right);

    FILE *out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }

    vorbis_info vi;
    vorbis_info_init(&vi);
    if (vorbis_encode_init_vbr(&vi, 2, RATE, 0.4f) != 0) {
        std::fprintf(stderr, "make_chimes: encoder set-up refused\n");
        return 1;
    }
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_comment_add_tag(&vc, "TITLE", "chimes");
    vorbis_comment_add_tag(&vc, "ARTIST", "vorbkit");
    vorbis_comment_add_tag(&vc, "DESCRIPTION", "synthesized for help-fileplay~.pd");

    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);

    ogg_stream_state os;
    // A fixed serial number keeps the file identical from build to build.
    ogg_stream_init(&os, 0x76626b31);

    ogg_packet header, header_comm, header_code;
    vorbis_analysis_headerout(&vd, &vc, &header, &header_comm, &header_code);
    ogg_stream_packetin(&os, &header);
    ogg_stream_packetin(&os, &header_comm);
    ogg_stream_packetin(&os, &header_code);
    bool ok = write_pages(os, out, true);

    // Feed the analysis in blocks; the final wrote(0) marks the end so the last page carries
    // the end-of-stream flag.
    const size_t frames = left.size();
    constexpr size_t CHUNK = 1024;
    for (size_t pos = 0; ok;) {
        const size_t n = std::min(CHUNK, frames - pos);
        if (n) {
            float **buffer = vorbis_analysis_buffer(&vd, int(n));
            for (size_t i = 0; i < n; i++) {
                buffer[0][i] = left[pos + i];
                buffer[1][i] = right[pos + i];
            }
        }
        vorbis_analysis_wrote(&vd, int(n));
        pos += n;
        while (ok && vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            ogg_packet op;
            while (ok && vorbis_bitrate_flushpacket(&vd, &op)) {
                ogg_stream_packetin(&os, &op);
                ok = write_pages(os, out, false);
            }
        }
        if (!n)
            break;
    }
    ok = ok && write_pages(os, out, true);

    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    if (std::fclose(out) != 0 || !ok) {
        std::fprintf(stderr, "make_chimes: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
