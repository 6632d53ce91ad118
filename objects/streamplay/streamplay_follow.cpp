// streamplay~'s worker: following the sender's clock, and the fill step whose reader measures it.
#include "objects/streamplay/streamplay_internal.h"

#include <algorithm>
#include <chrono>

// A wait this long for the next bytes means we have read all the server had: what the ring
// holds then is the delay of the newest sample. A server's burst, or a backlog, comes
// without such pauses.
static constexpr int STREAMPLAY_EDGE_MS = 20;

// ---------------------------------------------------------------- following the clock

static double streamplay_seconds(const streamplay_core &c, size_t samples)
{
    return static_cast<double>(samples) / (static_cast<double>(c.host_rate) * c.outlet_channels);
}

double streamplay_now_s()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The loop starts afresh at the next measurement, and print shows nothing of the last.
void streamplay_follow_afresh(streamplay_core &c)
{
    c.follow_fresh = true;
    c.correction = 0;
    c.shown_target_s.store(0);
    c.shown_delay_s.store(0);
    c.shown_correction.store(0);
    c.shown_offset.store(0);
    c.shown_uncertainty.store(0);
    c.shown_sure.store(false);
}

// With the mutex held, once per turn of the fill loop: takes the patch's settings.
void streamplay_follow_settings(streamplay_core &c, worker_lock &)
{
    if (c.following != c.follow) {
        c.following = c.follow;
        streamplay_follow_afresh(c);
    }
    if (c.asked_latency_s != c.latency_s) {
        c.asked_latency_s = c.latency_s;
        c.start_samples = 0;
        if (c.latency_s > 0) {
            // Whole frames, and no more than the prebuffer: the ring holds no more.
            const size_t frame = static_cast<size_t>(c.outlet_channels);
            double samples = c.latency_s * c.host_rate * c.outlet_channels;
            const double most = static_cast<double>(c.levels.prebuffer);
            size_t asked = static_cast<size_t>(std::min(samples, most));
            c.start_samples = std::max(frame, asked - asked % frame);
        }
        clock_follow_retarget(c.follow_loop, streamplay_seconds(c, c.start_samples));
    }
    const bool by_default = c.following && c.start_samples == 0 && !c.served_whole;
    if (by_default != c.default_follow) {
        c.default_follow = by_default;
        streamplay_follow_afresh(c);
    }
}

// Where playback starts while following without an asked latency: the prebuffer less a
// quarter of the ring, room for the batches of a sender whose pages come a second apart.
size_t streamplay_follow_level(const streamplay_core &c)
{
    const size_t frame = static_cast<size_t>(c.outlet_channels);
    size_t level = c.levels.prebuffer - std::min(c.levels.prebuffer, c.levels.size / 4);
    return std::max(frame, level - level % frame);
}

// Samples that the current link's resampler holds back (its filter's delay and converted
// output that found no room yet): they play before anything that comes next, as the ring's do.
static size_t streamplay_held_back(const streamplay_core &c)
{
    double frames = 0;
    for (int i = 0; i < 2; i++) {
        const vk_resampler &r = c.resamplers[i];
        if (r.ready() && (i == c.resampler || c.draining))
            frames += r.delay();
    }
    return static_cast<size_t>(frames + 0.5) * static_cast<size_t>(c.outlet_channels);
}

// A batch of pages has come: the ring held `before` samples as it began and holds `after`
// at `at_s`, as it ends.
static void streamplay_follow_measure(streamplay_core &c, size_t before, size_t after, double at_s)
{
    // Not while the ring is filled and topped up in bursts (following off, a file served
    // whole): what it holds as a batch comes then jumps with the phase of those bursts.
    if (!c.following || (c.start_samples == 0 && !c.default_follow) ||
        !c.resamplers[c.resampler].trimmable()) {
        c.shown_delay_s.store(streamplay_seconds(c, before));
        return;
    }
    if (c.follow_fresh) {
        // Playback (re)started, or following was turned on: the points before it were
        // taken against another start of what has played.
        c.follow_fresh = false;
        c.correction = 0;
        clock_follow_reset(c.follow_loop, streamplay_seconds(c, c.start_samples));
    }
    c.correction = clock_follow_update(c.follow_loop, at_s, c.received_s,
                                       streamplay_seconds(c, before), streamplay_seconds(c, after));
    const clock_follow_view v = clock_follow_shown(c.follow_loop);
    c.shown_correction.store(c.correction);
    c.shown_delay_s.store(v.delay_s);
    c.shown_target_s.store(v.target_s);
    c.shown_offset.store(v.offset);
    c.shown_uncertainty.store(v.uncertainty);
    c.shown_sure.store(v.engaged);
}

// A batch has ended, and no playback yet. With an asked latency, once the ring holds it (the
// burst is over), the next batches are live ones; at the second of them the ring keeps the
// latency and the longest time from one batch to the next, less what has played since the
// last began, and plays: the next batch then finds the latency in the ring. The longest of
// the two times from the burst on: a server sometimes splits what the sender sent at once,
// and the time from the burst to the first live batch may be any part of a pause (Icecast2
// sends the burst with a live page, a full pause before the next; a server that sends it at
// once gives less).
static void streamplay_start_live(streamplay_core &c, size_t held, double at)
{
    if (c.start_samples == 0 || (c.live_batches == 0 && held < c.start_samples))
        return;
    c.live_batches++;
    if (c.live_batches >= 2)
        c.live_pause_s = std::max(c.live_pause_s, c.batch_at - c.live_at);
    c.live_at = c.batch_at;
    if (c.live_batches < 3)
        return;
    const double rate = static_cast<double>(c.host_rate) * c.outlet_channels;
    // What the resampler holds back plays before the next batch as the ring's samples do, and
    // the delay measured counts it: the ring keeps that much less (at 48 kHz into 44.1 kHz it
    // is 3 to 20 ms, which otherwise started the delay up to 20 ms above the target).
    const double back = static_cast<double>(streamplay_held_back(c));
    const double least = std::max(static_cast<double>(c.outlet_channels),
                                  static_cast<double>(c.start_samples) - back);
    double keep = static_cast<double>(c.start_samples) - back +
                  (c.live_pause_s - (at - c.batch_at)) * rate;
    const size_t frame = static_cast<size_t>(c.outlet_channels);
    size_t whole = static_cast<size_t>(std::max(keep, least));
    streamplay_keep_newest(c, std::min(whole - whole % frame, c.levels.prebuffer));
    worker_lock lock(c.worker.mutex);
    if (c.worker.request == vk_request::busy && c.state.load() != streamplay_state::stream)
        c.state.store(streamplay_state::stream);
    // A refill after an underrun waits for the live batches again.
    c.live_batches = 0;
    c.live_pause_s = 0;
}

// The fill step's reader. Pages come in batches (a server writes what the sender sent at
// once, one page or a few, a millisecond or so apart), with pauses between them; a read
// that has to wait shows that all the server had was read, and what the ring held as that
// batch began to come is the delay measured, the least it holds: the target.
static streamdecoder_read streamplay_fill_reader(streamplay_core &c, const net_cancel &cancelled)
{
    return [&c, cancelled](void *data, size_t size) -> ssize_t {
        const int silence = STREAMPLAY_SILENCE_MS;
        if (!c.page_written || connection_pending(c.link))
            return connection_receive(c.link, data, size, silence, cancelled);
        c.page_written = false;
        const size_t held = c.ring->readable();
        const double at = streamplay_now_s();
        ssize_t r = connection_receive(c.link, data, size, STREAMPLAY_EDGE_MS, cancelled);
        if (r != NET_TIMEOUT)
            return r;
        // A batch that found the ring without room for all of it waited in the decoder or
        // the socket: what the ring held as it came is not the delay.
        if (c.state.load() == streamplay_state::stream && c.batch_fill_known && !c.batch_clipped) {
            streamplay_follow_measure(c, c.batch_fill, held + streamplay_held_back(c), at);
        } else if (c.state.load() != streamplay_state::stream) {
            c.follow_fresh = true;
            streamplay_start_live(c, held, streamplay_now_s());
        }
        c.batch = 0;
        r = connection_receive(c.link, data, size, silence - STREAMPLAY_EDGE_MS, cancelled);
        // The next batch has begun to come: what the ring holds now, before any of it is
        // decoded, is what it held as it came.
        c.batch_fill = c.ring->readable() + streamplay_held_back(c);
        c.batch_fill_known = r > 0;
        c.batch_clipped = false;
        return r;
    };
}

streamplay_turn streamplay_fill_turn(streamplay_core &c, const net_cancel &cancelled)
{
    streamdecoder_read read = streamplay_fill_reader(c, cancelled);
    int n = streamdecoder_step(c.decoder, read, *c.box, [&c](float **pcm, int frames) {
        return streamplay_to_ring(c, pcm, frames);
    });
    streamplay_bar_fill(c.bar, *c.box, c.ring->readable(), c.levels.size);
    if (n < 0)
        return streamplay_turn::failed;
    if (n > 0)
        return streamplay_turn::more;
    if (!c.decoder.end_of_stream)
        return c.decoder.peer_closed ? streamplay_turn::ended : streamplay_turn::more;
    // The link has ended: does another follow, or has the server gone?
    if (!c.decoder.peer_closed && !streamdecoder_buffered(c.decoder)) {
        ssize_t got = streamdecoder_read_more(c.decoder, read, *c.box);
        if (got == NET_CANCELLED)
            return streamplay_turn::cancelled;
        if (got < 0)
            return streamplay_turn::failed;
    }
    if (c.decoder.peer_closed && !streamdecoder_buffered(c.decoder))
        return streamplay_turn::ended;
    streamdecoder_finish(c.decoder, *c.box, false);
    int r = streamplay_open_link(c, cancelled);
    if (r == NET_CANCELLED)
        return streamplay_turn::cancelled;
    return r < 0 ? streamplay_turn::broken : streamplay_turn::link;
}
