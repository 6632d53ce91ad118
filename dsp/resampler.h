#pragma once
// The library's one sample-rate converter (no Pd calls here): a stream's or a file's rate to
// Pd's on a player's worker, Pd's rate to a recording's or a stream's on an encoder's worker,
// with a ratio that a clock-following loop can trim by a few ppm per call.
//
// Fixed ratios go through libsoxr's fixed-ratio filter (bench/resampler.sh, BENCHMARKS.md): flat
// to 0.002 dB, everything else below -140 dB, for less CPU than decoding the stream. A trimmable
// converter adds a trim stage of our own after it (or alone at equal rates): a near-unity
// polyphase windowed-sinc resampler, flat to 18 kHz at 44.1 kHz (0.41 of the rate) and with
// images below -105 dB, that costs under half a stereo decode; libsoxr's variable-rate mode cost
// four decodes and a warm-up of ~25 ms at each set-up, libsamplerate's sinc filters 2 to 18
// decodes, and speexdsp's fractional ratio steps break its output.
//
// Built for one pair of rates and a channel count on a worker (set-up allocates); processing,
// trims and the end-of-input drain allocate nothing afterwards: set-up runs libsoxr's filter
// through a warm-up in the same call pattern, whose output is skipped (the trim stage needs
// none). A new pair of rates or channel count, or a fresh start (a seek), is a new set-up.
//
// Frames are interleaved, channel 1 first, on both sides (or one array per channel on input,
// as a decoder gives them). The output keeps the input's timeline: frame k of the output stands
// at input time k * in_rate / out_rate, with no lead-in of filter delay; the filter holds back
// delay() frames at any moment, which drain() delivers at the end of the input, so a run of N
// input frames gives round(N * out_rate / in_rate) frames (times the trims in force).
#include <cstddef>
#include <cstdint>
#include <memory>

class vk_resampler {
public:
    static constexpr int max_channels = 8;
    // The largest trim either way: the clock following's clamp.
    static constexpr double max_trim = 0.01;

    vk_resampler();
    ~vk_resampler();
    vk_resampler(const vk_resampler &) = delete;
    vk_resampler &operator=(const vk_resampler &) = delete;

    // Builds the converter from in_rate to out_rate frames per second for `channels`
    // channels (1 to max_channels). `trimmable` also builds the trim stage that set_trim
    // needs. Equal rates pass frames through unchanged until a trim other than 1 is
    // first asked for. Allocates (run it on a worker). False, with error() telling why, when
    // the rates or the channel count are refused or memory is short; the converter is then
    // released.
    bool setup(int in_rate, int out_rate, int channels, bool trimmable = false);
    // Frees everything; ready() is false until the next set-up.
    void release();
    // The same rates and channels again from a clean start (a seek, an unrelated next run):
    // a new set-up, so it allocates.
    bool restart();

    bool ready() const;
    int in_rate() const { return in_rate_; }
    int out_rate() const { return out_rate_; }
    int channels() const { return channels_; }
    bool trimmable() const { return trimmable_; }
    // Frames pass unchanged (the same rates and no trim yet).
    bool passthrough() const;
    const char *error() const { return error_; }

    // Converts from in_frames interleaved input frames into at most out_room output frames;
    // returns the frames written and sets *used to the input frames taken. Takes less than all
    // the input when the output room runs short: call again with the rest (what was converted
    // and did not fit waits inside, and comes first in the next call).
    size_t process(const float *in, size_t in_frames, size_t *used, float *out, size_t out_room);
    // The same from one array per channel (channels() arrays of in_frames samples).
    size_t process(const float *const *in, size_t in_frames, size_t *used, float *out,
                   size_t out_room);
    // Output frames that in_frames more input frames give at most (with the largest trim and
    // what the filter still holds back): room enough for a call to take all its input.
    size_t out_frames_max(size_t in_frames) const;

    // The end of the input: delivers the rest of the output, what the filter holds back, so that
    // the run's length comes out right. Returns the frames written; call until it returns 0.
    // Input after a drain needs restart() or setup().
    size_t drain(float *out, size_t out_room);

    // Multiplies the ratio out_rate / in_rate by `factor` (clamped to 1 +- max_trim), spread
    // smoothly over about the next 1024 output frames; a factor of exactly 1 plays at the
    // nominal ratio. No rebuild, no allocation. False (and nothing changes) when not set up
    // trimmable. Equal rates leave their passthrough at the first factor other than 1 and stay
    // converted from then on (back at factor 1 the ratio is exactly 1, not a copy).
    bool set_trim(double factor);
    double trim() const { return trim_; }

    // Output frames that the filter holds back now (its delay, in output frames).
    double delay() const;
    // Input frames taken and output frames given since the set-up.
    uint64_t frames_in() const { return frames_in_; }
    uint64_t frames_out() const { return frames_out_; }

private:
    struct engine;
    size_t convert(const float *in, size_t in_frames, size_t *used, float *out, size_t out_room);
    size_t convert_chunk(const float *in, size_t in_frames);
    size_t take_staged(float *out, size_t out_room);
    bool start_variable();
    bool warm_up_fixed();
    void remember(const float *in, size_t frames);
    void remember_planar(const float *const *in, size_t frames);

    std::unique_ptr<engine> e_;
    int in_rate_ = 0, out_rate_ = 0, channels_ = 0;
    bool trimmable_ = false;
    bool variable_ = false; // the trim stage runs (trimmable, and trimmed or other rates)
    bool drained_ = false;
    double trim_ = 1.0;
    uint64_t frames_in_ = 0, frames_out_ = 0;
    const char *error_ = "";
};
