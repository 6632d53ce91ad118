#include "resampler.h"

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
// Frames of input kept while equal rates pass through trimmable, to prime the variable-rate
// filter when the first trim comes (longer than its filter).
constexpr size_t history_frames = 4096;
// Output frames over which the first trim of equal rates crosses from the copy.
constexpr size_t fade_frames = 256;
// Output frames over which a trim's change of ratio is spread.
constexpr unsigned trim_slew_frames = 0;
// Input frames of the warm-up at least (about 1.5 s at 44.1 kHz: every buffer sized).
constexpr size_t warmup_frames_min = 65536;
// The warm-ups' call sizes.
constexpr size_t warmup_sizes[] = {chunk_frames, 1, 777, 64, chunk_frames, 333, chunk_frames - 1};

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

soxr_t make_variable(double io_ratio, int channels, const char **error)
{
    soxr_error_t e = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, SOXR_VR);
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    // Created for the largest input/output ratio that a trim can ask for.
    double io_max = io_ratio * (1 + vk_resampler::max_trim) * 1.001;
    soxr_t s = soxr_create(io_max, 1, static_cast<unsigned>(channels), &e, &io, &q, &rt);
    if (!s) {
        *error = e ? e : "resampler set-up failed";
        return nullptr;
    }
    e = soxr_set_io_ratio(s, io_ratio, 0);
    if (e) {
        *error = e;
        soxr_delete(s);
        return nullptr;
    }
    return s;
}

} // namespace

struct vk_resampler::engine {
    // The library's converter: fixed-ratio, or variable-rate when trimmable; none when equal
    // rates pass through for good.
    soxr_t conv = nullptr;
    int channels = 0;
    double ratio = 1; // out / in, nominal
    // Converted output not yet handed out: frames [begin, end) of `staged`.
    std::vector<float> staged;
    size_t staged_frames = 0, begin = 0, end = 0;
    size_t staged_need = 0; // free frames a library call needs
    // Output frames still to be dropped: the warm-up's and the primer's.
    uint64_t skip = 0;
    std::vector<float> scratch; // one chunk interleaved, from arrays or zeros
    std::vector<float> history; // the last history_frames input frames (a ring)
    uint64_t history_count = 0; // input frames remembered: frame i sits at i % history_frames
    uint64_t fade_from = 0;     // the first converted output frame of equal rates
    bool fading = false;        // its first frames cross from the copy to the conversion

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
    expected_out_ = 0;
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

// The variable filter's queues grow with the trims too, so its warm-up swings the ratio
// between the largest trims; its phase is then wherever the swing left it, and one impulse
// through it at the nominal ratio shows which output frame stands for which input frame. The
// skip makes the first input frame after the warm-up come out as output frame 0 (to a
// fraction of a frame, which is only a delay).
bool vk_resampler::warm_up_variable()
{
    engine &e = *e_;
    uint64_t fed = 0, produced = 0;
    auto feed = [&](size_t n, std::vector<float> *capture) {
        size_t idone = 0, odone = 0;
        soxr_process(e.conv, e.scratch.data(), n, &idone, e.staged.data(), e.staged_frames, &odone);
        if (capture)
            for (size_t i = 0; i < odone; i++)
                capture->push_back(e.staged[i * channels_]);
        fed += idone;
        produced += odone;
        return idone || odone;
    };
    for (int k = 0; k < 96; k++) {
        double f = k % 2 ? 1 + max_trim : 1 - max_trim;
        soxr_set_io_ratio(e.conv, 1.0 / (e.ratio * f), 0);
        if (!feed(warmup_sizes[k % 7], nullptr))
            return false;
    }
    soxr_set_io_ratio(e.conv, 1.0 / e.ratio, 0);
    for (int k = 0; k < 16; k++)
        feed(warmup_sizes[k % 7], nullptr);
    // The impulse, then zeros until it has long left the filter.
    uint64_t impulse_at = fed, capture_from = produced;
    std::vector<float> seen;
    e.scratch[0] = 1.f;
    feed(1, &seen);
    e.scratch[0] = 0.f;
    for (int k = 0; k < 40; k++)
        feed(warmup_sizes[k % 7], &seen);
    size_t peak = 0;
    for (size_t i = 0; i < seen.size(); i++)
        if (std::fabs(seen[i]) > std::fabs(seen[peak]))
            peak = i;
    if (seen.empty() || !(std::fabs(seen[peak]) > 0.1f))
        return false;
    // Where the impulse stands is its response's centre of mass: the filter's delay for the
    // low frequencies that carry most of a signal (its phase is not linear, so the peak is not).
    double mass = 0, moment = 0;
    size_t lo = peak > 256 ? peak - 256 : 0, hi = std::min(seen.size(), peak + 257);
    for (size_t i = lo; i < hi; i++) {
        mass += seen[i];
        moment += seen[i] * static_cast<double>(i);
    }
    double at = std::fabs(mass) > 0.1 ? moment / mass : static_cast<double>(peak);
    double first_out =
        static_cast<double>(capture_from) + at + static_cast<double>(fed - impulse_at) * e.ratio;
    long long skip = std::llround(first_out) - static_cast<long long>(produced);
    e.skip = skip > 0 ? static_cast<uint64_t>(skip) : 0;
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
        if (trimmable)
            e->conv = make_variable(1.0 / ratio, channels, &err);
        else if (!same)
            e->conv = make_fixed(in_rate, out_rate, channels, &err);
        if ((trimmable || !same) && !e->conv) {
            error_ = err;
            return false;
        }
        if (trimmable && same)
            e->history.assign(history_frames * channels, 0.f);
        // Room for the output of a chunk at the largest trim, twice, and what the filter may
        // release at once besides.
        size_t chunk_out =
            static_cast<size_t>(std::ceil(chunk_frames * ratio * (1 + 2 * max_trim))) + 64;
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

    std::fill(e_->scratch.begin(), e_->scratch.end(), 0.f);
    if (e_->conv) {
        if (!(trimmable ? warm_up_variable() : warm_up_fixed())) {
            error_ = "resampler warm-up failed";
            release();
            return false;
        }
    }
    frames_in_ = frames_out_ = 0;
    expected_out_ = 0;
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
    return soxr_delay(e_->conv) + static_cast<double>(e_->end - e_->begin);
}

size_t vk_resampler::take_staged(float *out, size_t out_room)
{
    engine &e = *e_;
    size_t n = std::min(out_room, e.end - e.begin);
    if (n) {
        std::memcpy(out, &e.staged[e.begin * channels_], n * channels_ * sizeof(float));
        e.begin += n;
        frames_out_ += n;
    }
    if (e.begin == e.end)
        e.begin = e.end = 0;
    return n;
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

// The first converted frames of equal rates, `count` of them from output frame `index` on,
// cross from the input (what the copy gave) to the conversion: the conversion stands a
// fraction of a frame off the copy, which a hard switch would make a click.
void vk_resampler::fade_in(float *frames, size_t count, uint64_t index)
{
    engine &e = *e_;
    size_t ch = static_cast<size_t>(channels_);
    for (size_t i = 0; i < count; i++, index++) {
        if (index < e.fade_from)
            continue;
        uint64_t k = index - e.fade_from;
        if (k >= fade_frames) {
            e.fading = false;
            return;
        }
        if (index >= e.history_count || e.history_count - index > history_frames)
            continue;
        float a = (static_cast<float>(k) + 0.5f) / fade_frames;
        const float *src = &e.history[(index % history_frames) * ch];
        for (size_t c = 0; c < ch; c++)
            frames[i * ch + c] = a * frames[i * ch + c] + (1 - a) * src[c];
    }
}

// Equal rates leave their passthrough: the variable filter is fed the input that went before,
// and its output for it is skipped, so that its output goes on from the frame where the copy
// stopped.
bool vk_resampler::start_variable()
{
    engine &e = *e_;
    size_t ch = static_cast<size_t>(channels_);
    uint64_t have = std::min<uint64_t>(e.history_count, history_frames);
    uint64_t from = e.history_count - have;
    e.skip += have;
    for (uint64_t k = 0; k < have;) {
        size_t at = static_cast<size_t>((from + k) % history_frames);
        size_t n =
            static_cast<size_t>(std::min<uint64_t>({chunk_frames, have - k, history_frames - at}));
        size_t idone = 0, odone = 0;
        // Output room is ample: the primer's calls are no larger than the warm-up's.
        soxr_process(e.conv, &e.history[at * ch], n, &idone, e.staged.data(), e.staged_frames,
                     &odone);
        e.skip -= std::min<uint64_t>(e.skip, odone);
        k += idone;
        if (!idone)
            break;
    }
    e.begin = e.end = 0;
    e.fade_from = frames_out_;
    e.fading = true;
    variable_ = true;
    return true;
}

size_t vk_resampler::convert(const float *in, size_t in_frames, size_t *used, float *out,
                             size_t out_room)
{
    engine &e = *e_;
    size_t ch = static_cast<size_t>(channels_);
    size_t written = take_staged(out, out_room);
    size_t taken = 0;
    soxr_t s = e.conv;
    while (written < out_room && taken < in_frames) {
        // Room in the staging area for one call's output.
        if (e.staged_frames - e.end < e.staged_need) {
            size_t left = e.end - e.begin;
            std::memmove(e.staged.data(), &e.staged[e.begin * ch], left * ch * sizeof(float));
            e.begin = 0;
            e.end = left;
        }
        size_t n = std::min(chunk_frames, in_frames - taken);
        size_t idone = 0, odone = 0;
        soxr_process(s, in + taken * ch, n, &idone, &e.staged[e.end * ch], e.staged_frames - e.end,
                     &odone);
        if (e.fading)
            remember(in + taken * ch, idone);
        taken += idone;
        expected_out_ += idone * e.ratio * trim_;
        // The warm-up's and the primer's output goes nowhere.
        size_t drop = static_cast<size_t>(std::min<uint64_t>(e.skip, odone));
        e.skip -= drop;
        if (drop && odone > drop)
            std::memmove(&e.staged[e.end * ch], &e.staged[(e.end + drop) * ch],
                         (odone - drop) * ch * sizeof(float));
        if (e.fading)
            fade_in(&e.staged[e.end * ch], odone - drop, frames_out_ + (e.end - e.begin));
        e.end += odone - drop;
        written += take_staged(out + written * ch, out_room - written);
        if (!idone && !odone)
            break;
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
        expected_out_ += n;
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
    if (passthrough()) {
        drained_ = true;
        return 0;
    }
    engine &e = *e_;
    // Zeros push out what the filter holds, until the output reaches the length the input
    // stands for (the filters' own flush would allocate).
    uint64_t target = static_cast<uint64_t>(std::llround(expected_out_));
    size_t written = 0;
    std::fill(e.scratch.begin(), e.scratch.end(), 0.f);
    while (written < out_room && frames_out_ < target) {
        size_t room =
            static_cast<size_t>(std::min<uint64_t>(out_room - written, target - frames_out_));
        if (e.end > e.begin) {
            written += take_staged(out + written * channels_, room);
            continue;
        }
        size_t u = 0;
        double keep = expected_out_;
        uint64_t keep_in = frames_in_;
        size_t got = convert(e.scratch.data(), chunk_frames, &u, out + written * channels_, room);
        expected_out_ = keep; // zeros are no input
        frames_in_ = keep_in;
        written += got;
        if (!u && !got)
            break;
    }
    if (frames_out_ >= target) {
        // Whatever the zeros produced beyond the length is not part of the run.
        e.begin = e.end = 0;
        drained_ = true;
    }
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
    soxr_set_io_ratio(e_->conv, 1.0 / (e_->ratio * factor), trim_slew_frames);
    return true;
}
