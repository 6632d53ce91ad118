#pragma once
// What filerec~ and streamsend~ feed their encoder with (no Pd calls here): the ring's frames,
// as the signal routine wrote them from the inlets at Pd's rate, mapped onto the stream's
// channels (clipped where the object wants it), converted to the stream's rate where that is
// not Pd's, and encoded, the pages going to the caller's sink; at the stream's end, what the
// converter holds back and the end itself. What each object does with the pages (a file, a
// server and its pacing) and how it counts them stays with the object.
//
// The buffers are made at start(), on the worker; writing and draining allocate nothing.
#include "codec/vorbis_encoder.h"
#include "dsp/resampler.h"
#include "threads/ring.h"

#include <vector>

// `frames` interleaved frames of `inlets` channels into one array per stream channel: channel
// c from inlet c. Stream channels beyond the inlets are silent, except that twice the inlets
// doubles each (one inlet into both channels of a stereo stream). With `clip`, samples beyond
// full scale are set to it (NaN passes).
void encoder_feed_map(const float *in, int frames, int inlets, float *const *out, int channels,
                      bool clip = false);

class encoder_feed {
public:
    // Feeds `encoder`, which the caller opens, watches and (through close()) lets go.
    explicit encoder_feed(vorbis_encoder &encoder) : encoder_(encoder) {}
    encoder_feed(const encoder_feed &) = delete;
    encoder_feed &operator=(const encoder_feed &) = delete;

    // After the encoder's open(), for the stream it began: frames come interleaved from
    // `inlets` channels, at most `most_frames` in a write(), clipped with `clip`. With
    // `from_rate` > 0 they come at that rate and are converted to the stream's. A converter
    // left from the stream before is let go first. False when the conversion cannot be had:
    // the frames then go in unconverted.
    bool start(int inlets, int most_frames, bool clip, int from_rate = 0);

    // The ring's next `frames` frames (readable, whole frames of the inlets, at most
    // most_frames) into the stream: released from the ring before they are encoded. The
    // pages handed to `sink`, or the negative result of the one that failed, after which
    // the encoder hands nothing more (as its wrote()).
    int write(sample_ring &ring, int frames, vorbis_sink sink);

    // The stream has had frames since start(): the encoder has them, or the converter holds
    // them back.
    bool fed() const;

    // Ends the stream: what the converter holds back goes in as its last frames, then the
    // encoder's finish() hands the pages up to the one marked end-of-stream; the converter is
    // let go. A failed page ends it there: the encoder is closed without its end, and its
    // failed() tells it. The pages handed by the steps that completed (each piece of the
    // converter's rest, and the end); a step in which a page failed counts none, and a
    // stream that had failed before gives 0.
    int drain(vorbis_sink sink);

    // Lets the stream go as it stands (the encoder closed, handing nothing more) with the
    // converter.
    void close();

    // Frames are converted on their way to the encoder.
    bool converting() const { return resampler_.ready(); }

private:
    int encode_converted(int frames, vorbis_sink sink);

    vorbis_encoder &encoder_;
    int inlets_ = 2;
    bool clip_ = false;
    vk_resampler resampler_;
    std::vector<std::vector<float>> at_host_; // a write's frames in the stream's channels
    std::vector<float *> at_host_vectors_;
    std::vector<float> converted_; // the converter's output, interleaved
};
