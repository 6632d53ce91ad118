// streamplay~'s worker: a link's frames into the ring, through the resamplers and the channel
// mapping.
#include "objects/streamplay/streamplay_internal.h"

#include <algorithm>
#include <climits>

// A prebuffer to an asked latency keeps the newest audio of the server's burst and skips
// the rest, but no more than this: a server that sends faster than real time for longer has
// a backlog for us, not a burst.
static constexpr double STREAMPLAY_SKIP_MAX_S = 30.0;

// ---------------------------------------------------------------- links into the ring

// Where a resampler's output goes: straight into the ring's free stretch up to its end, or,
// when not one whole frame fits before the end (a capacity that is no multiple of the
// outlets), through c.resampled.
struct ring_room {
    float *to;
    size_t frames;
    bool direct;
};

static ring_room streamplay_ring_room(streamplay_core &c)
{
    const size_t outlets = static_cast<size_t>(c.outlet_channels);
    size_t area = 0;
    float *to = c.ring->write_area(&area);
    if (area / outlets > 0)
        return {to, area / outlets, true};
    return {c.resampled.get(),
            std::min<size_t>(c.ring->writable() / outlets, STREAMPLAY_RESAMPLED_FRAMES), false};
}

static void streamplay_ring_wrote(streamplay_core &c, const ring_room &room, size_t frames)
{
    const size_t samples = frames * static_cast<size_t>(c.outlet_channels);
    if (room.direct)
        c.ring->written(samples);
    else
        c.ring->write(room.to, samples);
}

// What a resampler gives for `frames` frames in the outlets' layout (`in`: one vector per
// outlet) into the ring, as far as the ring has room; returns the frames it took.
static int streamplay_resample_into_ring(streamplay_core &c, vk_resampler &r,
                                         const float *const *in, int frames)
{
    int taken = 0;
    for (;;) {
        ring_room room = streamplay_ring_room(c);
        if (room.frames == 0)
            break;
        const float *from[2] = {in[0] + taken, in[c.outlet_channels - 1] + taken};
        size_t used = 0;
        size_t got = r.process(from, static_cast<size_t>(frames - taken), &used, room.to,
                               room.frames);
        streamplay_ring_wrote(c, room, got);
        taken += static_cast<int>(used);
        // Output that found no room waits in the resampler and comes first next time.
        if (taken == frames || (got == 0 && used == 0))
            break;
    }
    return taken;
}

// The end of a resampler's input: what its filter holds back, into the ring. True once all
// of it is there.
bool streamplay_drain_into_ring(streamplay_core &c, vk_resampler &r)
{
    for (;;) {
        ring_room room = streamplay_ring_room(c);
        if (room.frames == 0)
            return false;
        size_t got = r.drain(room.to, room.frames);
        streamplay_ring_wrote(c, room, got);
        if (got < room.frames)
            return true;
    }
}

// A link's frames into the ring at Pd's rate and in the outlets' layout, as many as the ring
// has room for, after the end of the link before when its rate differed.
static int streamplay_map_to_ring(streamplay_core &c, float **pcm, int frames)
{
    if (c.draining) {
        if (!streamplay_drain_into_ring(c, c.resamplers[1 - c.resampler]))
            return 0;
        c.resamplers[1 - c.resampler].release();
        c.draining = false;
    }
    const streamplay_layout &layout = c.layout;
    const int outlets = layout.outlet_channels;
    vk_resampler &r = c.resamplers[c.resampler];
    if (!r.ready())
        return 0;
    int room = static_cast<int>(std::min<size_t>(c.ring->writable() / outlets, INT_MAX));
    if (r.passthrough() && !r.trimmable() && layout.stream_channels <= outlets) {
        // One channel to each outlet, or one to both, at Pd's rate: straight from the decoder.
        int n = std::min(frames, room);
        const float *vectors[2] = {pcm[0], pcm[layout.stream_channels - 1]};
        c.ring->write_frames(vectors, outlets, n);
        return n;
    }
    const float *direct[2] = {pcm[0], pcm[layout.stream_channels - 1]};
    if (layout.stream_channels <= outlets)
        return streamplay_resample_into_ring(c, r, direct, frames);
    float *mapped[2] = {c.mapped[0].data(), c.mapped[1].data()};
    const float *in[4]; // a playable link has at most two channels for each outlet
    int taken = 0;
    while (taken < frames) {
        int n = std::min(frames - taken, STREAMPLAY_MAP_FRAMES);
        for (int ch = 0; ch < layout.stream_channels; ch++)
            in[ch] = pcm[ch] + taken;
        streamplay_map(in, n, layout, mapped);
        const float *from[2] = {mapped[0], mapped[1]};
        int took = streamplay_resample_into_ring(c, r, from, n);
        taken += took;
        if (took < n)
            break;
    }
    return taken;
}

// While the signal routine does not play (only the worker sets the state to stream), the
// reader's side of the ring is ours: a prebuffer to an asked latency keeps only the newest
// `keep` samples of what the server's burst brought.
void streamplay_keep_newest(streamplay_core &c, size_t keep)
{
    if (c.start_samples == 0 || c.state.load() == streamplay_state::stream)
        return;
    size_t held = c.ring->readable();
    const double rate = static_cast<double>(c.host_rate) * c.outlet_channels;
    if (held <= keep || static_cast<double>(c.skipped) >= STREAMPLAY_SKIP_MAX_S * rate)
        return;
    c.ring->skip_to(c.ring->write_position() - keep);
    c.skipped += held - keep;
}

// The decoder's sink: the link's frames into the ring, at the speed the clock following
// asks for, counted into the batch of pages that is coming.
int streamplay_to_ring(streamplay_core &c, float **pcm, int frames)
{
    // The resampler takes (1 + correction) stream frames where it would take one; a
    // correction of 0 leaves a link at Pd's rate untouched, sample for sample.
    const double factor = 1.0 / (1.0 + c.correction);
    vk_resampler &r = c.resamplers[c.resampler];
    if (r.ready() && r.trimmable() && r.trim() != factor)
        r.set_trim(factor);
    if (c.batch == 0)
        c.batch_at = streamplay_now_s();
    int taken = streamplay_map_to_ring(c, pcm, frames);
    if (taken < frames)
        c.batch_clipped = true;
    if (taken > 0) {
        c.received_s += static_cast<double>(taken) / static_cast<double>(c.decoder.info.rate);
        c.page_written = true;
        c.batch += static_cast<size_t>(taken) * static_cast<size_t>(c.outlet_channels);
    }
    if (c.live_batches == 0)
        streamplay_keep_newest(c, c.start_samples);
    return taken;
}

// Says how the link's rate meets Pd's and sets the way of its frames into the ring: a link at
// the rate of the one before goes on through its resampler; at another rate, that one's end
// is drained into the ring before the new link's first frames, through a new one.
static void streamplay_announce_ratio(streamplay_core &c)
{
    const int rate = static_cast<int>(c.decoder.info.rate), host = c.host_rate;
    streamplay_ratio ratio = streamplay_resample_ratio(host, rate);
    c.layout = {c.decoder.info.channels, c.outlet_channels, ratio};
    if (host != rate) {
        if (ratio.supported)
            c.box->post("%s from %d Hz to %d Hz", host > rate ? "upsampling" : "downsampling",
                        rate, host);
        else
            c.box->post("resampling from %d Hz to %d Hz", rate, host);
    }
    vk_resampler &now = c.resamplers[c.resampler];
    if (now.ready() && now.in_rate() == rate)
        return;
    if (now.ready() && !c.draining) {
        c.resampler = 1 - c.resampler;
        c.draining = true;
    } else {
        // A tail that never found room before yet another rate: it is dropped.
        now.release();
    }
    vk_resampler &next = c.resamplers[c.resampler];
    // At Pd's rate a trimmable one copies frames until it is first trimmed.
    if (!next.setup(rate, host, c.outlet_channels, c.follow_clock))
        c.box->post("resampling from %d Hz to %d Hz not supported !", rate, host);
}

int streamplay_open_link(streamplay_core &c, const net_cancel &cancelled)
{
    int r = streamdecoder_headers(c.decoder, streamplay_reader(c, cancelled), *c.box);
    if (r != 1)
        return r;
    streamplay_announce_ratio(c);
    const char *vendor = c.decoder.comment.vendor;
    c.box->post("encoded by: %s", vendor ? vendor : "");
    return streamdecoder_start(c.decoder, *c.box) ? 1 : -1;
}

void streamplay_commit_link(streamplay_core &c, worker_lock &)
{
    c.stream_channels = c.decoder.info.channels;
    c.stream_rate = static_cast<int>(c.decoder.info.rate);
    c.stream_bitrate = c.decoder.info.bitrate_nominal;
    // The frames of the link before are all in the ring already: the signal routine plays
    // them out, then the silence of a link it cannot show.
    c.unplayable.store(!streamplay_playable(c.layout) || !c.resamplers[c.resampler].ready());
}
