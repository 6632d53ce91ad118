// Measures the resampler candidates for the library: quality (passband flatness, images and
// aliases) and cost (CPU per second of a stereo stream, set against decoding a Vorbis stream),
// whether a ratio can be trimmed by a few ppm per call, and whether processing allocates.
//   resampler_bench FILE.ogg     (a stereo Vorbis file for the decode cost; 60 s or so)
// Built by bench/resampler.sh; not part of the library or the test command.
#include "dsp/resampler.h"

#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>
#include <vorbis/vorbisfile.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Every malloc of the process is counted, so that the allocations of a resampler's process
// calls show (the libraries' calls resolve to this definition).
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_calloc(size_t, size_t);
static std::atomic<long> g_allocs{0};
extern "C" void *malloc(size_t n)
{
    g_allocs++;
    return __libc_malloc(n);
}
extern "C" void *realloc(void *p, size_t n)
{
    g_allocs++;
    return __libc_realloc(p, n);
}
extern "C" void *calloc(size_t a, size_t b)
{
    g_allocs++;
    return __libc_calloc(a, b);
}

static double cpu_now()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// One candidate: process interleaved stereo float frames, trim the ratio.
struct Candidate {
    virtual ~Candidate() = default;
    // Returns frames written; *used frames taken.
    virtual long process(const float *in, long in_frames, long *used, float *out,
                         long out_room) = 0;
    // Multiplies the out/in ratio by factor, without a rebuild; false when not possible.
    virtual bool trim(double factor) = 0;
    virtual void reset() = 0;
};

struct Src : Candidate {
    SRC_STATE *st;
    double ratio, base;
    Src(int type, int ch, double in, double out) : ratio(out / in), base(out / in)
    {
        int e = 0;
        st = src_new(type, ch, &e);
    }
    ~Src() override { src_delete(st); }
    long process(const float *in, long n, long *used, float *out, long room) override
    {
        SRC_DATA d{};
        d.data_in = in;
        d.input_frames = n;
        d.data_out = out;
        d.output_frames = room;
        d.src_ratio = ratio;
        src_process(st, &d);
        *used = d.input_frames_used;
        return d.output_frames_gen;
    }
    bool trim(double f) override
    {
        ratio = base * f;
        return true;
    }
    void reset() override { src_reset(st); }
};

struct Soxr : Candidate {
    soxr_t s;
    bool vr;
    double io; // in/out
    Soxr(unsigned long recipe, bool variable, int ch, double in, double out)
        : vr(variable), io(in / out)
    {
        soxr_error_t e;
        soxr_io_spec_t ios = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t q = soxr_quality_spec(recipe, variable ? SOXR_VR : 0);
        soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        if (variable) {
            // The largest io ratio it will be asked for: 1% above the nominal one.
            s = soxr_create(io * 1.011, 1, ch, &e, &ios, &q, &rt);
            soxr_set_io_ratio(s, io, 0);
        } else {
            s = soxr_create(in, out, ch, &e, &ios, &q, &rt);
        }
        if (!s)
            std::fprintf(stderr, "soxr: %s\n", e);
    }
    ~Soxr() override { soxr_delete(s); }
    long process(const float *in, long n, long *used, float *out, long room) override
    {
        size_t idone = 0, odone = 0;
        soxr_process(s, in, n, &idone, out, room, &odone);
        *used = (long)idone;
        return (long)odone;
    }
    bool trim(double f) override
    {
        if (!vr)
            return false;
        soxr_set_io_ratio(s, io / f, 1024);
        return true;
    }
    void reset() override
    {
        soxr_clear(s);
        if (vr)
            soxr_set_io_ratio(s, io, 0);
    }
};

struct Speex : Candidate {
    SpeexResamplerState *st;
    unsigned in_rate, out_rate;
    Speex(int q, int ch, unsigned in, unsigned out) : in_rate(in), out_rate(out)
    {
        int e = 0;
        st = speex_resampler_init(ch, in, out, q, &e);
        speex_resampler_skip_zeros(st);
    }
    ~Speex() override { speex_resampler_destroy(st); }
    long process(const float *in, long n, long *used, float *out, long room) override
    {
        spx_uint32_t il = n, ol = room;
        speex_resampler_process_interleaved_float(st, in, &il, out, &ol);
        *used = il;
        return ol;
    }
    bool trim(double f) override
    {
        // Its ratio is a fraction in_rate:out_rate; a ppm step needs a denominator of a million.
        spx_uint32_t num = in_rate * 1000000u / 1000,
                     den = (spx_uint32_t)std::lround(out_rate * f * 1000000 / 1000);
        return speex_resampler_set_rate_frac(st, num, den, in_rate,
                                             (spx_uint32_t)std::lround(out_rate * f)) == 0;
    }
    void reset() override { speex_resampler_reset_mem(st); }
};

// The library's own converter (dsp/resampler.cpp) as the objects use it.
struct Vk : Candidate {
    vk_resampler r;
    int in, out;
    bool trimmable;
    Vk(bool t, double i, double o) : in((int)i), out((int)o), trimmable(t)
    {
        r.setup(in, out, 2, t);
    }
    long process(const float *src, long n, long *used, float *dst, long room) override
    {
        size_t u = 0;
        long got = (long)r.process(src, n, &u, dst, room);
        *used = (long)u;
        return got;
    }
    bool trim(double f) override { return r.set_trim(f); }
    void reset() override { r.restart(); }
};

struct Entry {
    std::string name;
    std::function<Candidate *(double in, double out)> make;
};

static std::vector<Entry> candidates()
{
    return {
        {"libsamplerate sinc_best",
         [](double i, double o) { return new Src(SRC_SINC_BEST_QUALITY, 2, i, o); }},
        {"libsamplerate sinc_medium",
         [](double i, double o) { return new Src(SRC_SINC_MEDIUM_QUALITY, 2, i, o); }},
        {"libsamplerate sinc_fastest",
         [](double i, double o) { return new Src(SRC_SINC_FASTEST, 2, i, o); }},
        {"soxr HQ fixed", [](double i, double o) { return new Soxr(SOXR_HQ, false, 2, i, o); }},
        {"soxr HQ variable (SOXR_VR)",
         [](double i, double o) { return new Soxr(SOXR_HQ, true, 2, i, o); }},
        {"soxr VHQ fixed", [](double i, double o) { return new Soxr(SOXR_VHQ, false, 2, i, o); }},
        {"vk_resampler fixed", [](double i, double o) { return new Vk(false, i, o); }},
        {"vk_resampler trimmable", [](double i, double o) { return new Vk(true, i, o); }},
        {"speexdsp q10",
         [](double i, double o) { return new Speex(10, 2, (unsigned)i, (unsigned)o); }},
        {"speexdsp q5 (default)",
         [](double i, double o) { return new Speex(5, 2, (unsigned)i, (unsigned)o); }},
    };
}

// Runs the whole input through in blocks, draining the tail with zeros.
static std::vector<float> run(Candidate &c, const std::vector<float> &in, long block,
                              double trim_each = 0, double trim_base = 1)
{
    std::vector<float> out;
    std::vector<float> buf(block * 8 * 2 + 4096);
    long frames = in.size() / 2, pos = 0;
    std::vector<float> zeros(block * 2, 0.f);
    int pass = 0;
    long tail = 0;
    while (tail < 16 * block) {
        const float *src;
        long n;
        if (pos < frames) {
            src = &in[pos * 2];
            n = std::min(block, frames - pos);
        } else {
            src = zeros.data();
            n = block;
        }
        if (trim_each != 0)
            c.trim(trim_base + trim_each * ((pass++ % 40) < 20 ? 1 : -1));
        long used = 0;
        long got = c.process(src, n, &used, buf.data(), buf.size() / 2);
        out.insert(out.end(), buf.begin(), buf.begin() + got * 2);
        if (pos < frames)
            pos += used;
        else
            tail += used ? used : block;
    }
    return out;
}

static void fft(std::vector<std::complex<double>> &a)
{
    size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        double ang = -2 * M_PI / len;
        std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t j = 0; j < len / 2; j++) {
                auto u = a[i + j], v = a[i + j + len / 2] * w;
                a[i + j] = u + v;
                a[i + j + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

static double bessel_i0(double x)
{
    double s = 1, t = 1;
    for (int k = 1; k < 60; k++) {
        t *= (x / (2 * k)) * (x / (2 * k));
        s += t;
    }
    return s;
}

struct Spectrum {
    double tone_db; // level of the tone's frequency, relative to the input amplitude
    double spur_db; // strongest other component, relative to the input amplitude
    double spur_hz;
};

// A Kaiser window (beta 24: side lobes far below -150 dB) over N frames of the left channel
// from the middle of the output.
static Spectrum analyse(const std::vector<float> &out, double rate, double tone_hz, double amp,
                        bool tone_passes)
{
    const size_t N = 1 << 16;
    size_t frames = out.size() / 2;
    size_t start = frames > N ? (frames - N) / 2 : 0;
    std::vector<std::complex<double>> a(N);
    double beta = 24, wsum = 0;
    for (size_t i = 0; i < N; i++) {
        double r = 2.0 * i / (N - 1) - 1;
        double w = bessel_i0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / bessel_i0(beta);
        wsum += w;
        a[i] = (start + i < frames ? out[(start + i) * 2] : 0.f) * w;
    }
    fft(a);
    auto mag = [&](size_t k) { return 2 * std::abs(a[k]) / wsum; };
    size_t tk = (size_t)std::lround(tone_hz / rate * N);
    // The tone's level at its exact frequency (no bin's scalloping): the windowed DTFT there.
    std::complex<double> acc = 0;
    for (size_t i = 0; i < N; i++) {
        double r = 2.0 * i / (N - 1) - 1;
        double w = bessel_i0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / bessel_i0(beta);
        double x = start + i < frames ? out[(start + i) * 2] : 0.f;
        acc += x * w * std::polar(1.0, -2 * M_PI * tone_hz / rate * (double)i);
    }
    double peak = 2 * std::abs(acc) / wsum;
    Spectrum s{20 * std::log10(peak / amp + 1e-30), -400, 0};
    for (size_t k = 8; k < N / 2; k++) {
        if (tone_passes && k + 60 > tk && k < tk + 60)
            continue;
        double db = 20 * std::log10(mag(k) / amp + 1e-30);
        if (db > s.spur_db) {
            s.spur_db = db;
            s.spur_hz = k * rate / N;
        }
    }
    return s;
}

static std::vector<float> tone(double rate, double hz, double amp, double seconds)
{
    size_t n = (size_t)(rate * seconds);
    std::vector<float> v(n * 2);
    for (size_t i = 0; i < n; i++)
        v[2 * i] = v[2 * i + 1] = (float)(amp * std::sin(2 * M_PI * hz * i / rate));
    return v;
}

static std::vector<float> decode_file(const char *path, double *cpu_s, double *seconds)
{
    OggVorbis_File vf;
    std::vector<float> pcm;
    if (ov_fopen(path, &vf) != 0) {
        std::fprintf(stderr, "cannot open %s\n", path);
        std::exit(1);
    }
    double t0 = cpu_now();
    int section = 0;
    float **ch;
    for (;;) {
        long r = ov_read_float(&vf, &ch, 4096, &section);
        if (r <= 0)
            break;
        for (long i = 0; i < r; i++) {
            pcm.push_back(ch[0][i]);
            pcm.push_back(ch[1][i]);
        }
    }
    *cpu_s = cpu_now() - t0;
    *seconds = pcm.size() / 2.0 / ov_info(&vf, -1)->rate;
    ov_clear(&vf);
    return pcm;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.ogg\n", argv[0]);
        return 2;
    }
    double dec_cpu = 0, dec_s = 0;
    // Decode twice and keep the faster, so that the file cache does not count.
    std::vector<float> music = decode_file(argv[1], &dec_cpu, &dec_s);
    double dec2 = 0;
    decode_file(argv[1], &dec2, &dec_s);
    dec_cpu = std::min(dec_cpu, dec2);
    std::printf("decode: %.1f s of stereo Vorbis at 44100 Hz in %.4f s CPU (%.3f%% of a core per "
                "stream)\n\n",
                dec_s, dec_cpu, 100 * dec_cpu / dec_s);

    struct Pair {
        double in, out, trim;
    };
    // The last ones hold the ratio trimmed (clock following), where a candidate can.
    const Pair pairs[] = {{44100, 48000, 1},     {48000, 44100, 1},     {22050, 48000, 1},
                          {8000, 44100, 1},      {44100, 48000, 1.005}, {44100, 44100, 1.005},
                          {44100, 44100, 0.995}, {44100, 44100, 1.01},  {44100, 44100, 0.99}};
    std::printf("quality: tone amplitude 0.5, level of the tone (passband) and the strongest other "
                "component\n");
    std::printf("%-30s %-13s %8s %8s %8s %8s %14s %14s\n", "candidate", "pair", "1k dB", "10k dB",
                "18k dB", "flat", "spur dB (18k)", "alias dB");
    for (const Entry &c : candidates()) {
        for (const Pair &p : pairs) {
            double worst_flat = 0, level[3] = {0, 0, 0}, spur = -400, spur_hz = 0;
            const double hzs[3] = {1000, 10000, 18000};
            for (int t = 0; t < 3; t++) {
                double hz = std::min(hzs[t], 0.4 * std::min(p.in, p.out));
                std::unique_ptr<Candidate> r(c.make(p.in, p.out));
                if (p.trim != 1 && !r->trim(p.trim))
                    break;
                auto out = run(*r, tone(p.in, hz, 0.5, 3.0), 1024);
                Spectrum s = analyse(out, p.out, hz / p.trim, 0.5, true);
                level[t] = s.tone_db;
                worst_flat = std::max(worst_flat, std::fabs(s.tone_db));
                if (s.spur_db > spur) {
                    spur = s.spur_db;
                    spur_hz = s.spur_hz;
                }
            }
            // Alias: downsampling a tone above the output's Nyquist (which a 48 -> 44.1 filter
            // must remove), or for upsampling, the strongest image of an 18 kHz (or 0.45 fs) tone.
            double alias = -400;
            if (p.out < p.in) {
                double hz = 0.5 * p.out + 0.3 * (0.5 * p.in - 0.5 * p.out);
                std::unique_ptr<Candidate> r(c.make(p.in, p.out));
                auto out = run(*r, tone(p.in, hz, 0.5, 3.0), 1024);
                alias = analyse(out, p.out, hz, 0.5, false).spur_db;
            }
            if (p.trim != 1 && level[2] == 0)
                continue;
            char pr[32];
            if (p.trim != 1)
                std::snprintf(pr, sizeof pr, "%.0f>%.0f%+.1f%%", p.in, p.out, (p.trim - 1) * 100);
            else
                std::snprintf(pr, sizeof pr, "%.0f>%.0f", p.in, p.out);
            std::printf("%-30s %-13s %8.3f %8.3f %8.3f %8.3f %8.1f@%-5.0f %14.1f\n", c.name.c_str(),
                        pr, level[0], level[1], level[2], worst_flat, spur, spur_hz, alias);
        }
    }

    std::printf("\ncost: the decoded file at 44100 Hz, stereo, blocks of 1024 frames; share of a "
                "core per stream "
                "and against the decode\n");
    std::printf("%-30s %-13s %10s %10s %9s %12s %12s %10s\n", "candidate", "pair", "cpu s",
                "% core", "x decode", "allocs/call", "trim ppm ok", "set-up ms");
    struct Run {
        double out_rate, trim;
    };
    // Trimmed runs (+0.5%, the ratio then moved by 100 ppm each call) for those that can trim
    // (not speexdsp: its fractional ratio steps lose the output, at a hundred decodes' cost).
    const Run runs[] = {{48000, 1}, {22050, 1}, {48000, 1.005}, {44100, 1.005}};
    for (const Entry &c : candidates()) {
        for (const Run &rn : runs) {
            double out_rate = rn.out_rate;
            if (rn.trim != 1 && c.name.rfind("speexdsp", 0) == 0)
                continue;
            double s0 = cpu_now();
            std::unique_ptr<Candidate> r(c.make(44100, out_rate));
            double setup_ms = (cpu_now() - s0) * 1000;
            if (rn.trim != 1 && !r->trim(rn.trim))
                continue;
            // Warm up (first calls may allocate), then count the allocations of the timed run.
            run(*r, std::vector<float>(music.begin(), music.begin() + 44100 * 2), 1024);
            r->reset();
            if (rn.trim != 1)
                r->trim(rn.trim);
            long a0 = g_allocs;
            double t0 = cpu_now();
            auto out = run(*r, music, 1024, rn.trim != 1 ? 100e-6 : 0, rn.trim);
            double cpu = cpu_now() - t0;
            long calls = (long)(music.size() / 2 / 1024 + 16);
            long allocs = g_allocs - a0 - 64; // the output vector's growth
            // Trimming: a ratio changed by 100 ppm each call, counting the allocations.
            long b0 = g_allocs;
            std::vector<float> part(music.begin(), music.begin() + 44100 * 2 * 5);
            auto trimmed = run(*r, part, 1024, 100e-6);
            long tallocs = g_allocs - b0 - 40;
            bool trims = r->trim(1.0001);
            char pr[32];
            if (rn.trim != 1)
                std::snprintf(pr, sizeof pr, "44100>%.0f%+.1f%%", out_rate, (rn.trim - 1) * 100);
            else
                std::snprintf(pr, sizeof pr, "44100>%.0f", out_rate);
            std::printf("%-30s %-13s %10.4f %10.3f %9.2f %12.3f %12s %10.2f\n", c.name.c_str(), pr,
                        cpu, 100 * cpu / dec_s, cpu / dec_cpu, std::max(0L, allocs) / (double)calls,
                        !trims        ? "no"
                        : tallocs > 5 ? "allocates"
                                      : "yes",
                        setup_ms);
        }
    }
    return 0;
}
