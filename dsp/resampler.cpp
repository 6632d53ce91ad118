#include "dsp/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

namespace {

// Input frames handed to the library per call: the warm-up uses the same size, so that its
// buffers have grown to what later calls need before the set-up returns.
constexpr size_t chunk_frames = 1024;
// Input frames of the warm-up at least (about 1.5 s at 44.1 kHz: every buffer sized).
constexpr size_t warmup_frames_min = 65536;
// The warm-ups' call sizes.
constexpr size_t warmup_sizes[] = {chunk_frames, 1, 777, 64, chunk_frames, 333, chunk_frames - 1};

// The trim stage: a near-unity fractional resampler (ratio 1 +- max_trim) of our own, a
// Kaiser-windowed sinc cut off at the Nyquist frequency, tabulated at trim_phases phases of a
// frame and interpolated linearly between adjacent phases. Measured (bench/resampler_bench.cpp):
// flat to 1e-4 dB up to 0.41 of the rate (18 kHz at 44.1 kHz), the images of that band below
// -105 dB at +-1%, the phase interpolation's spurs below -115 dB. Cut off at Nyquist, its phase
// 0 is the identity: an untrimmed run at equal rates, and the join where a copy leaves off, are
// exact.
constexpr int trim_taps = 40;
constexpr int trim_half = trim_taps / 2;
constexpr int trim_phases = 256;
constexpr double trim_beta = 10.5;
// Output frames over which a trim's change of ratio is spread.
constexpr unsigned trim_slew_frames = 1024;
// Frames of the stage's input buffer beyond its filter's span: input goes in in such pieces.
constexpr size_t trim_buffer_frames = 2048;
// Frames of input kept while equal rates pass through trimmable, to prime the stage when the
// first trim comes (the filter's past half).
constexpr size_t history_frames = trim_half;

struct trim_table {
    // Phase p (0..trim_phases) of a frame: the taps for input frames ip - trim_half + 1 + j
    // (j = 0..trim_taps-1) of an output frame at input time ip + p / trim_phases.
    alignas(64) float c[trim_phases + 1][trim_taps];
};

double bessel_i0(double x)
{
    double s = 1, t = 1;
    for (int k = 1; k < 64 && t > 1e-21 * s; k++) {
        t *= (x / (2 * k)) * (x / (2 * k));
        s += t;
    }
    return s;
}

void fill_trim_table(trim_table &t)
{
    const double norm = bessel_i0(trim_beta);
    for (int p = 0; p <= trim_phases; p++) {
        double sum = 0;
        double taps[trim_taps];
        for (int j = 0; j < trim_taps; j++) {
            double d = static_cast<double>(p) / trim_phases + trim_half - 1 - j;
            double r = d / trim_half;
            double w = bessel_i0(trim_beta * std::sqrt(std::max(0.0, 1 - r * r))) / norm;
            double s = d == 0 ? 1.0 : std::sin(M_PI * d) / (M_PI * d);
            taps[j] = s * w;
            sum += taps[j];
        }
        // Each phase passes DC at 1 exactly: no level ripple as the phase moves.
        for (int j = 0; j < trim_taps; j++)
            t.c[p][j] = static_cast<float>(taps[j] / sum);
    }
}

// Built once per process, on the first trimmable set-up (a worker's), in static storage.
const trim_table &trim_kernel()
{
    static trim_table table;
    static const bool filled = (fill_trim_table(table), true);
    (void)filled;
    return table;
}

// Four floats that the compiler keeps in one vector register (GCC's and Clang's vector
// extension: plain arithmetic, no intrinsics); loads and stores go through memcpy, which
// compiles to unaligned moves.
typedef float vk_f4 __attribute__((vector_size(16)));
constexpr int trim_quads = trim_taps / 4;
static_assert(trim_taps % 8 == 0, "the taps fill whole vectors, two accumulators' worth");

inline vk_f4 load4(const float *p)
{
    vk_f4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One output frame of every channel: the phase's taps at `mu` between phases p and p + 1,
// against the input frames from x (one plane of `stride` floats per channel).
inline void trim_frame(const trim_table &k, int p, float mu, const float *x, size_t stride,
                       int channels, float *out)
{
    const float *c0 = k.c[p], *c1 = k.c[p + 1];
    vk_f4 taps[trim_quads];
    const vk_f4 m = {mu, mu, mu, mu};
    // Unrolled whole, so that the taps stay in registers for every channel.
#pragma GCC unroll 16
    for (int q = 0; q < trim_quads; q++) {
        vk_f4 a = load4(c0 + 4 * q), b = load4(c1 + 4 * q);
        taps[q] = a + m * (b - a);
    }
    for (int ch = 0; ch < channels; ch++, x += stride) {
        // Two accumulators, so that the additions do not wait on each other.
        vk_f4 acc0 = taps[0] * load4(x), acc1 = taps[1] * load4(x + 4);
#pragma GCC unroll 16
        for (int q = 2; q < trim_quads; q += 2) {
            acc0 += taps[q] * load4(x + 4 * q);
            acc1 += taps[q + 1] * load4(x + 4 * q + 4);
        }
        vk_f4 acc = acc0 + acc1;
        out[ch] = (acc[0] + acc[2]) + (acc[1] + acc[3]);
    }
}

soxr_t make_fixed(int in_rate, int out_rate, int channels, const char **error)
{
    soxr_error_t e = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    // One thread: the converter runs on the object's worker, never on threads of its own.
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_t s = soxr_create(in_rate, out_rate, static_cast<unsigned>(channels), &e, &io, &q, &rt);
    if (!s)
        *error = e ? e : "resampler set-up failed";
    return s;
}

// The trim stage's state: its input (the nominal-rate frames) in one plane per channel, and
// the time of the next output frame on the input's timeline, frame 0 being the first input
// frame of the run.
struct vk_trim_stage {
    static constexpr uint64_t one_frame = uint64_t(1) << 32;
    int channels = 0;
    size_t cap = 0;         // frames per plane
    std::vector<float> buf; // channel c's frame i at buf[c * cap + i]
    int64_t buf_start = 0;  // the input frame at plane index 0
    size_t buf_len = 0;     // frames held
    // The next output frame's time: ip + frac / 2^32 input frames. Fixed point, so that the
    // time's advance is a short chain of integer steps (a frame's fraction to 2^-32, the step
    // to a ten-thousandth of a ppm: far finer than any trim).
    int64_t ip = 0;
    uint64_t frac = 0;         // below one_frame
    uint64_t step = one_frame; // input frames per output frame
    uint64_t step_target = one_frame;
    int64_t slew_delta = 0;
    unsigned slew_left = 0;
    int64_t end = -1; // at the end of the input: its length (output stops there)

    void setup(int ch)
    {
        channels = ch;
        cap = trim_buffer_frames + 2 * trim_taps;
        buf.assign(cap * static_cast<size_t>(ch), 0.f);
        trim_kernel();
    }
    // Starts at input frame `at`, the filter's past half being `past` (`have` frames of it,
    // interleaved, the latest last; zeros before them).
    void start(int64_t at, const float *past, size_t have)
    {
        std::fill(buf.begin(), buf.end(), 0.f);
        buf_len = trim_half - 1;
        buf_start = at - static_cast<int64_t>(buf_len);
        have = std::min(have, buf_len);
        for (size_t i = 0; i < have; i++)
            for (int c = 0; c < channels; c++)
                buf[c * cap + buf_len - have + i] = past[i * channels + c];
        ip = at;
        frac = 0;
        step = step_target = one_frame;
        slew_left = 0;
        end = -1;
    }
    // The time of the next output frame.
    double time() const
    {
        return static_cast<double>(ip) + std::ldexp(static_cast<double>(frac), -32);
    }
    double step_frames() const { return std::ldexp(static_cast<double>(step), -32); }
    int64_t held_to() const { return buf_start + static_cast<int64_t>(buf_len); }
    bool finished() const { return end >= 0 && time() >= static_cast<double>(end); }

    void set_step(double frames, bool at_once)
    {
        uint64_t s = static_cast<uint64_t>(std::llround(std::ldexp(frames, 32)));
        step_target = s;
        if (at_once) {
            step = s;
            slew_left = 0;
        } else {
            slew_left = trim_slew_frames;
            slew_delta = (static_cast<int64_t>(s) - static_cast<int64_t>(step)) /
                         static_cast<int64_t>(trim_slew_frames);
        }
    }

    // Appends input (interleaved) as far as the buffer has room; returns the frames taken.
    size_t append(const float *in, size_t frames)
    {
        if (cap - buf_len < frames) {
            // Only the filter's span from the next output frame on is still needed.
            int64_t keep_from = ip - trim_half + 1;
            size_t drop = static_cast<size_t>(std::clamp<int64_t>(
                keep_from - buf_start, 0, static_cast<int64_t>(buf_len)));
            if (drop) {
                for (int c = 0; c < channels; c++)
                    std::memmove(&buf[c * cap], &buf[c * cap + drop],
                                 (buf_len - drop) * sizeof(float));
                buf_len -= drop;
                buf_start += static_cast<int64_t>(drop);
            }
        }
        size_t n = std::min(frames, cap - buf_len);
        const size_t ch = static_cast<size_t>(channels);
        for (size_t c = 0; c < ch; c++) {
            float *to = &buf[c * cap + buf_len];
            for (size_t i = 0; i < n; i++)
                to[i] = in[i * ch + c];
        }
        buf_len += n;
        return n;
    }
    // Zeros after the end of the input: the filter's look-ahead there.
    size_t append_zeros(size_t frames)
    {
        static const float zeros[256 * vk_resampler::max_channels] = {};
        size_t done = 0;
        while (done < frames) {
            size_t n = append(zeros, std::min<size_t>(frames - done, 256));
            done += n;
            if (!n)
                break;
        }
        return done;
    }

    // Output frames from what is held, at most `room`; returns how many.
    size_t generate(float *out, size_t room)
    {
        const trim_table &k = trim_kernel();
        const size_t ch = static_cast<size_t>(channels);
        const int64_t last = held_to() - trim_half - 1; // ip may go up to here
        size_t made = 0;
        while (made < room && ip <= last) {
            if (end >= 0 && time() >= static_cast<double>(end))
                break;
            if (frac == 0 && step == one_frame && slew_left == 0) {
                // On a frame and at the nominal ratio: the input itself.
                size_t n = static_cast<size_t>(
                    std::min<int64_t>(static_cast<int64_t>(room - made), last - ip + 1));
                if (end >= 0)
                    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end - ip));
                size_t at = static_cast<size_t>(ip - buf_start);
                for (size_t i = 0; i < n; i++)
                    for (size_t c = 0; c < ch; c++)
                        out[(made + i) * ch + c] = buf[c * cap + at + i];
                made += n;
                ip += static_cast<int64_t>(n);
                continue;
            }
            // The phase: the fraction's top 8 bits, and the 24 below between two phases.
            static_assert(trim_phases == 256, "the phase is the fraction's top byte");
            int p = static_cast<int>(frac >> 24);
            float mu = static_cast<float>(frac & 0xffffff) * (1.0f / 16777216.0f);
            size_t from = static_cast<size_t>(ip - trim_half + 1 - buf_start);
            trim_frame(k, p, mu, &buf[from], cap, channels, out + made * ch);
            made++;
            if (slew_left) {
                step = static_cast<uint64_t>(static_cast<int64_t>(step) + slew_delta);
                if (--slew_left == 0)
                    step = step_target;
            }
            frac += step;
            ip += static_cast<int64_t>(frac >> 32);
            frac &= one_frame - 1;
        }
        return made;
    }

    // Takes input and gives output: output first from what is held, then more input, until
    // the input is all taken or the room is full.
    size_t run(const float *in, size_t frames, size_t *used, float *out, size_t room)
    {
        const size_t ch = static_cast<size_t>(channels);
        size_t made = generate(out, room), taken = 0;
        while (made < room && taken < frames) {
            size_t n = append(in + taken * ch, frames - taken);
            taken += n;
            made += generate(out + made * ch, room - made);
            if (!n)
                break;
        }
        *used = taken;
        return made;
    }
};

} // namespace

struct vk_resampler::engine {
    // The library's fixed-ratio converter; none at equal rates.
    soxr_t conv = nullptr;
    int channels = 0;
    double ratio = 1; // out / in, nominal
    // Converted output not yet handed on: frames [begin, end) of `staged`.
    std::vector<float> staged;
    size_t staged_frames = 0, begin = 0, end = 0;
    size_t staged_need = 0; // free frames a library call needs
    // Output frames still to be dropped: the warm-up's.
    uint64_t skip = 0;
    // Frames the library gave (after the skip): the trim stage's input frames so far.
    uint64_t nominal = 0;
    // At a drain, the library's output beyond this many frames is not part of the run.
    uint64_t nominal_limit = UINT64_MAX;
    std::vector<float> scratch; // one chunk interleaved, from arrays or zeros
    std::vector<float> history; // the last history_frames input frames (a ring)
    uint64_t history_count = 0; // input frames remembered: frame i sits at i % history_frames
    // The trim stage of a trimmable converter (after the library's, at other rates).
    vk_trim_stage trim;
    bool trim_on = false;

    ~engine()
    {
        if (conv)
            soxr_delete(conv);
    }
};

vk_resampler::vk_resampler() = default;
vk_resampler::~vk_resampler() = default;

void vk_resampler::release()
{
    e_.reset();
    in_rate_ = out_rate_ = channels_ = 0;
    trimmable_ = variable_ = drained_ = false;
    trim_ = 1.0;
    frames_in_ = frames_out_ = 0;
}

bool vk_resampler::ready() const
{
    return e_ != nullptr;
}

bool vk_resampler::passthrough() const
{
    return e_ && in_rate_ == out_rate_ && !variable_;
}

bool vk_resampler::restart()
{
    return setup(in_rate_, out_rate_, channels_, trimmable_);
}

// The fixed filters' warm-up: zeros, a whole number of the rates' periods long, so that its
// output ends on a whole frame and the filters' phase is where a fresh start has it; the zeros
// leave the filters' memory as a fresh start does too. Its output is skipped. Calls of uneven
// sizes: the library's queues grow where their data falls, and the warm-up's must have met
// every case before the set-up returns.
bool vk_resampler::warm_up_fixed()
{
    engine &e = *e_;
    int g = std::gcd(in_rate_, out_rate_);
    uint64_t period_in = static_cast<uint64_t>(in_rate_ / g);
    uint64_t periods = (warmup_frames_min + period_in - 1) / period_in;
    uint64_t warm_in = periods * period_in;
    uint64_t skip = periods * static_cast<uint64_t>(out_rate_ / g), fed = 0;
    for (int k = 0; fed < warm_in; k++) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(warmup_sizes[k % 7], warm_in - fed));
        size_t idone = 0, odone = 0;
        soxr_process(e.conv, e.scratch.data(), n, &idone, e.staged.data(), e.staged_frames, &odone);
        fed += idone;
        skip -= std::min<uint64_t>(skip, odone);
        if (!idone && !odone)
            return false;
    }
    e.skip = skip;
    return true;
}

bool vk_resampler::setup(int in_rate, int out_rate, int channels, bool trimmable)
{
    release();
    if (in_rate < 1 || out_rate < 1 || channels < 1 || channels > max_channels) {
        error_ = "rate or channel count out of range";
        return false;
    }
    double ratio = static_cast<double>(out_rate) / in_rate;
    if (ratio > 256 || ratio < 1.0 / 256) {
        error_ = "ratio of the rates out of range";
        return false;
    }
    try {
        auto e = std::make_unique<engine>();
        e->channels = channels;
        e->ratio = ratio;
        const char *err = "";
        bool same = in_rate == out_rate;
        if (!same) {
            e->conv = make_fixed(in_rate, out_rate, channels, &err);
            if (!e->conv) {
                error_ = err;
                return false;
            }
        }
        if (trimmable) {
            e->trim.setup(channels);
            if (same)
                e->history.assign(history_frames * channels, 0.f);
        }
        // Room for the output of a chunk, twice, and what the filter may release at once
        // besides.
        size_t chunk_out = static_cast<size_t>(std::ceil(chunk_frames * ratio)) + 64;
        e->staged_need = 2 * chunk_out + 1024;
        e->staged_frames = 2 * e->staged_need;
        e->staged.assign(e->staged_frames * channels, 0.f);
        e->scratch.assign(chunk_frames * channels, 0.f);
        e_ = std::move(e);
    } catch (const std::bad_alloc &) {
        error_ = "out of memory";
        release();
        return false;
    }
    in_rate_ = in_rate;
    out_rate_ = out_rate;
    channels_ = channels;
    trimmable_ = trimmable;
    variable_ = trimmable && in_rate != out_rate;
    if (variable_) {
        e_->trim.start(0, nullptr, 0);
        e_->trim_on = true;
    }

    std::fill(e_->scratch.begin(), e_->scratch.end(), 0.f);
    if (e_->conv && !warm_up_fixed()) {
        error_ = "resampler warm-up failed";
        release();
        return false;
    }
    frames_in_ = frames_out_ = 0;
    drained_ = false;
    error_ = "";
    return true;
}

size_t vk_resampler::out_frames_max(size_t in_frames) const
{
    if (!e_)
        return 0;
    if (passthrough())
        return in_frames;
    double d = delay();
    return static_cast<size_t>(std::ceil(in_frames * e_->ratio * (1 + max_trim) + d)) + 2;
}

double vk_resampler::delay() const
{
    if (!e_ || passthrough())
        return 0;
    const engine &e = *e_;
    double held = static_cast<double>(e.end - e.begin);
    // What the library holds, less what of it is the warm-up's, still to be dropped.
    if (e.conv)
        held += std::max(0.0, soxr_delay(e.conv) - static_cast<double>(e.skip));
    if (!e.trim_on)
        return held;
    // The stage's input beyond the next output frame's time, at the stage's ratio.
    const vk_trim_stage &t = e.trim;
    double ahead = static_cast<double>(t.held_to()) - t.time();
    return (held + std::max(0.0, ahead)) / t.step_frames();
}

size_t vk_resampler::take_staged(float *out, size_t out_room)
{
    engine &e = *e_;
    size_t n = std::min(out_room, e.end - e.begin);
    if (e.trim_on) {
        // Through the stage, which may also hold input that gives output now.
        size_t used = 0;
        n = e.trim.run(&e.staged[e.begin * channels_], e.end - e.begin, &used, out, out_room);
        e.begin += used;
    } else if (n) {
        std::memcpy(out, &e.staged[e.begin * channels_], n * channels_ * sizeof(float));
        e.begin += n;
    }
    frames_out_ += n;
    if (e.begin == e.end)
        e.begin = e.end = 0;
    return n;
}

// Frames from one array per channel into interleaved `out`, the common counts spelled out so
// that the loops vectorise.
static void interleave_into(float *out, const float *const *in, size_t ch, size_t frames)
{
    if (ch == 1) {
        std::memcpy(out, in[0], frames * sizeof(float));
    } else if (ch == 2) {
        const float *l = in[0], *r = in[1];
        for (size_t i = 0; i < frames; i++) {
            out[2 * i] = l[i];
            out[2 * i + 1] = r[i];
        }
    } else {
        for (size_t c = 0; c < ch; c++) {
            const float *v = in[c];
            for (size_t i = 0; i < frames; i++)
                out[i * ch + c] = v[i];
        }
    }
}

// remember() from one array per channel.
void vk_resampler::remember_planar(const float *const *in, size_t frames)
{
    engine &e = *e_;
    if (e.history.empty())
        return;
    size_t ch = static_cast<size_t>(channels_);
    size_t from = 0;
    if (frames > history_frames) {
        from = frames - history_frames;
        e.history_count += from;
    }
    for (size_t i = from; i < frames; i++) {
        size_t at = static_cast<size_t>(e.history_count % history_frames) * ch;
        for (size_t c = 0; c < ch; c++)
            e.history[at + c] = in[c][i];
        e.history_count++;
    }
}

void vk_resampler::remember(const float *in, size_t frames)
{
    engine &e = *e_;
    if (e.history.empty())
        return;
    size_t ch = static_cast<size_t>(channels_);
    // Only the last history_frames matter.
    if (frames > history_frames) {
        in += (frames - history_frames) * ch;
        e.history_count += frames - history_frames;
        frames = history_frames;
    }
    while (frames) {
        size_t at = static_cast<size_t>(e.history_count % history_frames);
        size_t n = std::min(frames, history_frames - at);
        std::memcpy(&e.history[at * ch], in, n * ch * sizeof(float));
        e.history_count += n;
        in += n * ch;
        frames -= n;
    }
}

// Equal rates leave their passthrough: the trim stage starts on the frame after the last one
// copied, with the frames before it as its filter's past, so its output goes on from the copy.
bool vk_resampler::start_variable()
{
    engine &e = *e_;
    size_t ch = static_cast<size_t>(channels_);
    size_t have = static_cast<size_t>(std::min<uint64_t>(e.history_count, history_frames));
    // The remembered frames in order, through the scratch chunk (free between calls).
    for (size_t k = 0; k < have; k++) {
        uint64_t i = e.history_count - have + k;
        std::memcpy(&e.scratch[k * ch], &e.history[(i % history_frames) * ch], ch * sizeof(float));
    }
    e.trim.start(static_cast<int64_t>(frames_in_), e.scratch.data(), have);
    e.trim_on = true;
    variable_ = true;
    return true;
}

// One call of the library's converter on up to a chunk of input into the staging area; its
// warm-up's output is dropped, and so is what lies beyond the run's end at a drain.
size_t vk_resampler::convert_chunk(const float *in, size_t in_frames)
{
    engine &e = *e_;
    size_t ch = static_cast<size_t>(channels_);
    // Room in the staging area for one call's output.
    if (e.staged_frames - e.end < e.staged_need) {
        size_t left = e.end - e.begin;
        std::memmove(e.staged.data(), &e.staged[e.begin * ch], left * ch * sizeof(float));
        e.begin = 0;
        e.end = left;
    }
    size_t n = std::min(chunk_frames, in_frames);
    size_t idone = 0, odone = 0;
    soxr_process(e.conv, in, n, &idone, &e.staged[e.end * ch], e.staged_frames - e.end, &odone);
    size_t drop = static_cast<size_t>(std::min<uint64_t>(e.skip, odone));
    e.skip -= drop;
    size_t keep = odone - drop;
    keep = static_cast<size_t>(std::min<uint64_t>(keep, e.nominal_limit - e.nominal));
    if (drop && keep)
        std::memmove(&e.staged[e.end * ch], &e.staged[(e.end + drop) * ch],
                     keep * ch * sizeof(float));
    e.end += keep;
    e.nominal += keep;
    if (!idone && !odone)
        return SIZE_MAX;
    return idone;
}

size_t vk_resampler::convert(const float *in, size_t in_frames, size_t *used, float *out,
                             size_t out_room)
{
    engine &e = *e_;
    size_t ch = static_cast<size_t>(channels_);
    size_t written = 0, taken = 0;
    if (!e.conv) {
        // Equal rates, trimmed: the stage alone.
        written = e.trim.run(in, in_frames, &taken, out, out_room);
        frames_out_ += written;
    } else {
        for (;;) {
            written += take_staged(out + written * ch, out_room - written);
            if (written >= out_room || taken >= in_frames || e.end > e.begin)
                break;
            size_t idone = convert_chunk(in + taken * ch, in_frames - taken);
            if (idone == SIZE_MAX)
                break;
            taken += idone;
        }
    }
    frames_in_ += taken;
    *used = taken;
    return written;
}

size_t vk_resampler::process(const float *in, size_t in_frames, size_t *used, float *out,
                             size_t out_room)
{
    *used = 0;
    if (!e_ || drained_)
        return 0;
    if (passthrough()) {
        size_t n = std::min(in_frames, out_room);
        std::memcpy(out, in, n * channels_ * sizeof(float));
        remember(in, n);
        frames_in_ += n;
        frames_out_ += n;
        *used = n;
        return n;
    }
    return convert(in, in_frames, used, out, out_room);
}

size_t vk_resampler::process(const float *const *in, size_t in_frames, size_t *used, float *out,
                             size_t out_room)
{
    *used = 0;
    if (!e_ || drained_)
        return 0;
    size_t ch = static_cast<size_t>(channels_);
    if (passthrough()) {
        // Straight into the output: through the scratch chunk this was two more copies and a
        // loop the compiler could not vectorise, a tenth of a decode's instructions.
        size_t n = std::min(in_frames, out_room);
        interleave_into(out, in, ch, n);
        remember_planar(in, n);
        frames_in_ += n;
        frames_out_ += n;
        *used = n;
        return n;
    }
    size_t written = 0, taken = 0;
    // One chunk at a time through the interleaved path.
    while (taken < in_frames && written < out_room) {
        size_t n = std::min(chunk_frames, in_frames - taken);
        if (passthrough())
            n = std::min(n, out_room - written);
        float *dst = e_->scratch.data();
        for (size_t i = 0; i < n; i++)
            for (size_t c = 0; c < ch; c++)
                dst[i * ch + c] = in[c][taken + i];
        size_t u = 0;
        written += process(dst, n, &u, out + written * ch, out_room - written);
        taken += u;
        if (u < n) {
            // The output ran short: the chunk's remaining frames wait for the next call; the
            // caller sees how many were taken.
            break;
        }
    }
    *used = taken;
    return written;
}

size_t vk_resampler::drain(float *out, size_t out_room)
{
    if (!e_)
        return 0;
    if (passthrough() || drained_) {
        drained_ = true;
        return 0;
    }
    engine &e = *e_;
    size_t ch = static_cast<size_t>(channels_);
    size_t written = 0;
    if (e.conv) {
        // Zeros push out what the library's filter holds, until its output reaches the length
        // the input stands for (its own flush would allocate).
        // In whole numbers: a sum of per-call fractions would stray over a day's stream.
        e.nominal_limit = (frames_in_ * static_cast<uint64_t>(out_rate_) +
                           static_cast<uint64_t>(in_rate_) / 2) /
                          static_cast<uint64_t>(in_rate_);
        std::fill(e.scratch.begin(), e.scratch.end(), 0.f);
        while (written < out_room) {
            written += take_staged(out + written * ch, out_room - written);
            if (written >= out_room || e.end > e.begin || e.nominal >= e.nominal_limit)
                break;
            if (convert_chunk(e.scratch.data(), chunk_frames) == SIZE_MAX)
                break;
        }
        if (e.nominal < e.nominal_limit || e.end > e.begin)
            return written;
    }
    if (e.trim_on) {
        // The stage's input ends here; zeros are its filter's look-ahead past the end.
        vk_trim_stage &t = e.trim;
        if (t.end < 0)
            t.end = e.conv ? static_cast<int64_t>(e.nominal) : static_cast<int64_t>(frames_in_);
        while (written < out_room && !t.finished()) {
            size_t got = t.generate(out + written * ch, out_room - written);
            written += got;
            frames_out_ += got;
            if (written >= out_room || t.finished())
                break;
            if (!got && !t.append_zeros(trim_half))
                break;
        }
        if (!t.finished())
            return written;
    }
    e.begin = e.end = 0;
    drained_ = true;
    return written;
}

bool vk_resampler::set_trim(double factor)
{
    if (!e_ || !trimmable_)
        return false;
    if (!(factor > 0))
        factor = 1;
    factor = std::clamp(factor, 1 - max_trim, 1 + max_trim);
    if (!variable_) {
        if (factor == 1.0) {
            trim_ = 1.0;
            return true;
        }
        start_variable();
    }
    trim_ = factor;
    // Before any output the new ratio holds from the start; later it is spread out.
    e_->trim.set_step(1.0 / factor, frames_out_ == 0);
    return true;
}
