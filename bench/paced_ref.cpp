// Reference for the CPU rows: libvorbis doing a stream's work the way a real-time worker
// does it, in bursts of BURST_MS of audio once every BURST_MS, sleeping in between, set
// against the same work done flat out (BURST_MS 0), as oggenc and oggdec do it.
//   paced_ref decode FILE.ogg BURST_MS
//   paced_ref encode FILE.wav QUALITY BURST_MS   (16-bit stereo PCM WAV)
// Prints the process's CPU seconds (user + system) and the seconds of audio done.
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

using steady = std::chrono::steady_clock;

// Totals user and system time for the whole process since it started. Both modes call it once
// after teardown, so opening the file, codec set-up and clean-up count too, while time asleep
// costs nothing.
static double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

// Sleeps until the next burst is due, when pacing.
struct pacer {
    int burst_ms;
    steady::time_point next = steady::now();
    void wait()
    {
        if (burst_ms <= 0)
            return;
        // The deadline moves on from the previous deadline, not from now, so a slow burst does not
        // shift the later ones. With 100 ms bursts, a wait reached at 130 ms returns at once and
        // the next deadline is still 200 ms.
        next += std::chrono::milliseconds(burst_ms);
        std::this_thread::sleep_until(next);
    }
};

static int decode(const char *path, int burst_ms)
{
    OggVorbis_File vf;
    if (ov_fopen(path, &vf) != 0) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    long rate = ov_info(&vf, -1)->rate;
    // At 44100 Hz, 100 ms gives 4410 frames. Without pacing, the huge limit lets the inner loop
    // run to the end of the stream.
    long per_burst = burst_ms > 0 ? rate * burst_ms / 1000 : 1L << 40;
    std::vector<float> sink(8192);
    pacer p{burst_ms};
    long total = 0;
    for (;;) {
        long done = 0;
        bool end = false;
        while (done < per_burst) {
            float **pcm;
            int section;
            long n = ov_read_float(&vf, &pcm, 1024, &section);
            // Zero is the end of the stream and a negative value an error; either one ends the
            // decode.
            if (n <= 0) {
                end = true;
                break;
            }
            // Touch the samples, as a copy into a ring would.
            for (long i = 0; i < n && i < 4096; i++)
                sink[i] = pcm[0][i];
            done += n;
        }
        // Counted before the end test, so that a short last burst is included.
        total += done;
        if (end)
            break;
        p.wait();
    }
    ov_clear(&vf);
    std::printf("%.4f %.3f\n", cpu_seconds(), static_cast<double>(total) / rate);
    return 0;
}

static int encode(const char *path, float quality, int burst_ms)
{
    FILE *in = std::fopen(path, "rb");
    if (!in)
        return 1;
    char header[44];
    if (std::fread(header, 1, 44, in) != 44)
        return 1;
    const long rate = 44100;
    vorbis_info vi;
    vorbis_info_init(&vi);
    if (vorbis_encode_init_vbr(&vi, 2, rate, quality) != 0)
        return 1;
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    ogg_stream_init(&os, 1);
    ogg_packet h[3];
    vorbis_analysis_headerout(&vd, &vc, &h[0], &h[1], &h[2]);
    for (auto &pk : h)
        ogg_stream_packetin(&os, &pk);
    FILE *out = std::fopen("/dev/null", "wb");
    ogg_page og;
    while (ogg_stream_flush(&os, &og)) {
        std::fwrite(og.header, 1, og.header_len, out);
        std::fwrite(og.body, 1, og.body_len, out);
    }
    // A burst is handed to libvorbis a piece at a time, as oggenc and the objects' workers
    // do: written at once, its analysis buffer would hold the whole burst, and libvorbis
    // moves what it holds down after every block, which costs more the longer the burst.
    const long piece = 1024;
    long per_burst = burst_ms > 0 ? rate * burst_ms / 1000 : piece;
    std::vector<short> pcm(per_burst * 2);
    pacer p{burst_ms};
    long total = 0;
    for (;;) {
        size_t n = std::fread(pcm.data(), 4, per_burst, in);
        for (size_t at = 0;; at += piece) {
            size_t m = std::min<size_t>(n - at, piece);
            float **buf = vorbis_analysis_buffer(&vd, static_cast<int>(m ? m : 1));
            for (size_t i = 0; i < m; i++) {
                buf[0][i] = pcm[2 * (at + i)] / 32768.0f;
                buf[1][i] = pcm[2 * (at + i) + 1] / 32768.0f;
            }
            // 0 frames, at the end of the file, ends the stream.
            vorbis_analysis_wrote(&vd, static_cast<int>(m));
            while (vorbis_analysis_blockout(&vd, &vb) == 1) {
                vorbis_analysis(&vb, nullptr);
                vorbis_bitrate_addblock(&vb);
                ogg_packet op;
                while (vorbis_bitrate_flushpacket(&vd, &op)) {
                    ogg_stream_packetin(&os, &op);
                    while (ogg_stream_pageout(&os, &og)) {
                        std::fwrite(og.header, 1, og.header_len, out);
                        std::fwrite(og.body, 1, og.body_len, out);
                    }
                }
            }
            if (at + m >= n)
                break;
        }
        total += static_cast<long>(n);
        if (n == 0)
            break;
        if (burst_ms > 0)
            p.wait();
    }
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    std::fclose(out);
    std::fclose(in);
    std::printf("%.4f %.3f\n", cpu_seconds(), static_cast<double>(total) / rate);
    return 0;
}

int main(int argc, char **argv)
{
    // A BURST_MS that isn't a number becomes 0 through atoi, and so runs flat out.
    if (argc == 4 && !std::strcmp(argv[1], "decode"))
        return decode(argv[2], std::atoi(argv[3]));
    if (argc == 5 && !std::strcmp(argv[1], "encode"))
        return encode(argv[2], static_cast<float>(std::atof(argv[3])), std::atoi(argv[4]));
    std::fprintf(stderr, "usage: paced_ref decode FILE.ogg BURST_MS | "
                         "encode FILE.wav QUALITY BURST_MS\n");
    return 2;
}
