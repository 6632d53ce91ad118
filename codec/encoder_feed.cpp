/*
 * Moves interleaved frames from a ring into the Vorbis encoder, splitting them into one array per
 * channel and resampling them when start() was given a source rate. start() prepares the path,
 * write() runs for each batch, and drain() or close() ends the stream. Unconverted frames land
 * directly in the encoder's analysis buffer; converted ones pass through at_host_, then
 * converted_, then encode_converted(). resampler_.ready() selects the path, so releasing the
 * converter also switches the feed to the direct one.
 */
#include "codec/encoder_feed.h"

#include <algorithm>
#include <array>
#include <new>

// A Vorbis stream holds at most this many channels.
static constexpr int FEED_MAX_CHANNELS = 255;

// NaN passes unchanged, as the comparisons are false for it.
static inline float feed_clip(float v)
{
    return v > 1.f ? 1.f : v < -1.f ? -1.f : v;
}

void encoder_feed_map(const float *in, int frames, int inlets, float *const *out, int channels,
                      bool clip)
{
    const float *frame = in;
    // Tested first, because the general path would leave the upper half silent. Two inlets into
    // four channels put inlet 0 in channels 0 and 1, and inlet 1 in channels 2 and 3.
    if (channels == 2 * inlets) {
        for (int k = 0; k < frames; k++, frame += inlets)
            for (int c = 0; c < inlets; c++)
                out[2 * c][k] = out[2 * c + 1][k] = clip ? feed_clip(frame[c]) : frame[c];
        return;
    }
    // Surplus inlets are dropped, but `frame` still steps over all of them: with 3 inlets and 2
    // channels, the third sample of each frame is skipped.
    int taken = channels < inlets ? channels : inlets;
    for (int k = 0; k < frames; k++, frame += inlets) {
        for (int c = 0; c < taken; c++)
            out[c][k] = clip ? feed_clip(frame[c]) : frame[c];
        for (int c = taken; c < channels; c++)
            out[c][k] = 0.0f;
    }
}

bool encoder_feed::start(int inlets, int most_frames, bool clip, int from_rate)
{
    inlets_ = inlets;
    clip_ = clip;
    // Must precede the early return: write() goes by ready(), and a leftover converter would send
    // unconverted input down the wrong path.
    resampler_.release();
    if (from_rate <= 0)
        return true;
    const int channels = encoder_.channels();
    try {
        if (!resampler_.setup(from_rate, encoder_.rate(), channels))
            return false;
        size_t most = static_cast<size_t>(most_frames);
        at_host_.assign(static_cast<size_t>(channels), std::vector<float>(most));
        // These pointers hold until the next start(), as nothing else resizes at_host_.
        at_host_vectors_.clear();
        for (std::vector<float> &v : at_host_)
            at_host_vectors_.push_back(v.data());
        // Room for all that a write's frames give, and what the filter held back before.
        converted_.assign((resampler_.out_frames_max(most) + 1024) * static_cast<size_t>(channels),
                          0.f);
        return true;
    } catch (const std::bad_alloc &) {
        // Makes ready() false again, so write() never uses buffers that were only partly
        // allocated.
        resampler_.release();
        return false;
    }
}

// `frames` converted frames (interleaved in converted_) into the encoder; as its wrote().
int encoder_feed::encode_converted(int frames, vorbis_sink sink)
{
    if (frames <= 0)
        return 0;
    const int channels = encoder_.channels();
    float **pcm = encoder_.buffer(frames);
    const float *from = converted_.data();
    for (int k = 0; k < frames; k++)
        for (int c = 0; c < channels; c++)
            pcm[c][k] = *from++;
    return encoder_.wrote(frames, sink);
}

int encoder_feed::write(sample_ring &ring, int frames, vorbis_sink sink)
{
    if (frames <= 0)
        return 0;
    const int channels = encoder_.channels();
    const bool convert = resampler_.ready();
    // Straight into the encoder's analysis buffer, unless the converter comes between.
    float *const *to = convert ? at_host_vectors_.data() : encoder_.buffer(frames);
    // The frames may lie in two stretches, at the ring's end and at its start.
    std::array<float *, FEED_MAX_CHANNELS> at{};
    int done = 0;
    while (done < frames) {
        size_t count;
        const float *area = ring.read_area(&count);
        // Whole frames only. For 64 frames of 2 inlets with 40 samples before the ring's end, the
        // first piece is 20 frames and the second 44.
        int piece = static_cast<int>(std::min<size_t>(count / static_cast<size_t>(inlets_),
                                                      static_cast<size_t>(frames - done)));
        if (piece == 0)
            break;
        for (int c = 0; c < channels; c++)
            at[static_cast<size_t>(c)] = to[c] + done;
        encoder_feed_map(area, piece, inlets_, at.data(), channels, clip_);
        // Comes after the mapping, because `area` points into the ring and the space may be
        // overwritten once released.
        ring.consumed(static_cast<size_t>(piece) * static_cast<size_t>(inlets_));
        done += piece;
    }
    if (!convert)
        return encoder_.wrote(done, sink);
    std::array<const float *, vk_resampler::max_channels> from{};
    std::copy(at_host_vectors_.begin(), at_host_vectors_.end(), from.begin());
    // converted_ counts samples, while the converter is told its room in frames.
    const size_t room = converted_.size() / static_cast<size_t>(channels);
    int pages = 0;
    // One call may take just part of the input, so `used` moves every channel pointer on for the
    // next round. A negative result lands in `pages` and ends the loop.
    for (size_t taken = 0; taken < static_cast<size_t>(done) && pages >= 0;) {
        size_t used = 0;
        size_t got = resampler_.process(from.data(), static_cast<size_t>(done) - taken, &used,
                                        converted_.data(), room);
        int r = encode_converted(static_cast<int>(got), sink);
        pages = r < 0 ? r : pages + r;
        taken += used;
        for (int c = 0; c < channels; c++)
            from[static_cast<size_t>(c)] += used;
        // Neither input taken nor output given: another round would change nothing and the loop
        // would spin.
        if (!used && !got)
            break;
    }
    return pages;
}

bool encoder_feed::fed() const
{
    // After a short first write the converter may hold input while the encoder still counts 0
    // frames.
    return encoder_.frames() > 0 || (resampler_.ready() && resampler_.frames_in() > 0);
}

int encoder_feed::drain(vorbis_sink sink)
{
    if (!encoder_.running() || encoder_.failed()) {
        close();
        return 0;
    }
    int pages = 0;
    if (resampler_.ready()) {
        const size_t room = converted_.size() / static_cast<size_t>(encoder_.channels());
        for (size_t got; (got = resampler_.drain(converted_.data(), room)) > 0;) {
            int r = encode_converted(static_cast<int>(got), sink);
            // Closing keeps the encoder's failed() set, so the caller can still tell this from a
            // normal end.
            if (r < 0) {
                close();
                return pages;
            }
            pages += r;
        }
        resampler_.release();
    }
    int last = encoder_.finish(sink);
    // A negative result is left out of the sum, so the pages handed earlier are still reported.
    return last > 0 ? pages + last : pages;
}

void encoder_feed::close()
{
    resampler_.release();
    encoder_.close();
}
