#include "objects/streamplay/streamplay_worker.h"

#include "net/dial.h"
#include "net/url.h"
#include "objects/streamplay/playlist.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <new>

// A server silent this long while we wait for its reply or its stream has failed.
static constexpr int STREAMPLAY_SILENCE_MS = 10000;
static constexpr int STREAMPLAY_CONNECT_MS = 10000;
// Anything that arrives this soon after connecting came before our request.
static constexpr int STREAMPLAY_EARLY_MS = 20;
// A reply header longer than this never ends.
static constexpr size_t STREAMPLAY_HEADER_MAX = 65536;
// A TLS handshake, and reading a playlist, get this long in all.
static constexpr int STREAMPLAY_TLS_MS = 10000;
static constexpr int STREAMPLAY_PLAYLIST_MS = 5000;
// Redirects followed, and playlists read, on the way to one stream.
static constexpr int STREAMPLAY_REDIRECTS_MAX = 5;
static constexpr int STREAMPLAY_PLAYLISTS_MAX = 2;
// Pauses between the attempts of a reconnection that fails: doubling from the first to the
// longest.
static constexpr int STREAMPLAY_RETRY_MS = 1000;
static constexpr int STREAMPLAY_RETRY_MAX_MS = 4000;
// The worker's own schedule while the ring needs nothing: it looks again after this long at
// the least, and after the longest at the most.
static constexpr int STREAMPLAY_POLL_MS = 5;
static constexpr int STREAMPLAY_SLEEP_MAX_MS = 100;
// A wait this long for the next bytes means we have read all the server had: what the ring
// holds then is the delay of the newest sample. A server's burst, or a backlog, comes
// without such pauses.
static constexpr int STREAMPLAY_EDGE_MS = 20;
// A prebuffer to an asked latency keeps the newest audio of the server's burst and skips
// the rest, but no more than this: a server that sends faster than real time for longer has
// a backlog for us, not a burst.
static constexpr double STREAMPLAY_SKIP_MAX_S = 30.0;

bool streamplay_core_setup(streamplay_core &c, int outlet_channels, int capacity, int host_rate)
{
    c.outlet_channels = outlet_channels;
    c.host_rate = host_rate > 0 ? host_rate : 44100;
    c.levels = streamplay_ring_levels(static_cast<size_t>(capacity), outlet_channels);
    c.layout = {2, outlet_channels, {false}};
    c.decoder.silence_ms = STREAMPLAY_SILENCE_MS; // what every reader of the stream waits
    // Left uninitialised: its pages become resident only once something is resampled.
    c.resampled.reset(new (std::nothrow) float[STREAMPLAY_RESAMPLED_FRAMES * 2]);
    // Only the worker writes: the pages come in as it fills, none for an object never connected.
    c.ring.reset(new (std::nothrow) sample_ring);
    return c.resampled && c.ring && c.ring->allocate(static_cast<size_t>(capacity), true);
}

// ---------------------------------------------------------------- waits and requests

// True once the connection is to end: a request replaced the busy mark, or an underrun
// asked for a close or a reconnection (the object's clock then wakes the worker, as the
// signal routine may not).
static net_cancel streamplay_cancel(streamplay_core &c)
{
    net_cancel replaced = worker_cancel_unless(c.worker, vk_request::busy);
    return net_cancel([&c, replaced] { return c.dry.load() != vk_request::nothing || replaced(); },
                      replaced.wake_fd);
}

static streamdecoder_read streamplay_reader(streamplay_core &c, const net_cancel &cancelled)
{
    return [&c, cancelled](void *data, size_t size) {
        return connection_receive(c.link, data, size, STREAMPLAY_SILENCE_MS, cancelled);
    };
}

// Takes what the signal routine asked for when the ring ran dry, unless a request of the
// main thread's stands.
static void streamplay_take_dry(streamplay_core &c, worker_lock &)
{
    vk_request asked = c.dry.exchange(vk_request::nothing);
    if (asked == vk_request::nothing ||
        (c.worker.request != vk_request::busy && c.worker.request != vk_request::nothing))
        return;
    c.disconnect_requested = true;
    c.worker.request = asked;
}

// How long to sleep while the ring holds `held` samples: until it has played down to `due`
// at Pd's rate, but a few milliseconds at the least and never long. -1 (until a request)
// when nothing can change.
static int streamplay_sleep_ms(const streamplay_core &c, size_t held, size_t due)
{
    if (c.unplayable.load())
        return -1;
    if (held <= due)
        return STREAMPLAY_POLL_MS;
    double ms = 1000.0 * static_cast<double>(held - due) /
                (static_cast<double>(c.host_rate) * c.outlet_channels);
    return std::clamp(static_cast<int>(ms), STREAMPLAY_POLL_MS, STREAMPLAY_SLEEP_MAX_MS);
}

static void streamplay_set_status(streamplay_core &c, worker_lock &, int status)
{
    c.connection_status.store(status);
    c.box->clock(c.status_clock);
}

static void streamplay_busy_done(streamplay_core &c, worker_lock &)
{
    if (c.worker.request == vk_request::busy)
        c.worker.request = vk_request::nothing;
}

// ---------------------------------------------------------------- the connection

static void streamplay_close_socket(streamplay_core &c)
{
    connection_close(c.link);
    c.box->post("connection closed");
}

streamplay_reply streamplay_read_reply(streamplay_core &c, const net_cancel &cancelled,
                                       bool named_playlist)
{
    const connection_head_limits limits{STREAMPLAY_HEADER_MAX, STREAMPLAY_SILENCE_MS};
    outbox &box = *c.box;
    streamplay_reply reply;
    std::string line;
    int r = connection_read_line(c.link, &line, limits, cancelled);
    const bool redirect = r == CONNECTION_OK &&
                          streamplay_redirect_code(streamplay_status_code(line));
    if (r == CONNECTION_OK && !redirect && !streamplay_status_ok(line)) {
        box.post("unknown response from server");
        return reply;
    }
    if (r == CONNECTION_OK && !redirect)
        box.post("IceCast2 server detected");
    content_kind kind = content_kind::none;
    std::string type;
    while (r == CONNECTION_OK) {
        r = connection_read_line(c.link, &line, limits, cancelled);
        if (r != CONNECTION_OK || line.empty())
            break;
        std::string value;
        if (redirect) {
            if (streamplay_header_value(line, "location", &value))
                reply.location = value;
            continue;
        }
        if (streamplay_header_value(line, "content-type", &value)) {
            type = value;
            kind = content_type_kind(value);
            if (kind == content_kind::ogg)
                box.post("Ogg Vorbis stream found");
        } else if (streamplay_header_value(line, "content-length", &value)) {
            reply.length = std::strtol(value.c_str(), nullptr, 10);
        }
        std::string name;
        if (streamplay_ice_name(line, &name))
            box.post("\"%s\"", name.c_str());
    }
    if (r == CONNECTION_TOO_LONG)
        box.error("reply header too long, quitting");
    else if (r != CONNECTION_OK && r != CONNECTION_CANCELLED)
        box.error("could not read from socket, quitting");
    if (r != CONNECTION_OK)
        return reply;
    if (redirect) {
        if (reply.location.empty())
            box.error("redirected without a location, quitting");
        else
            reply.kind = streamplay_reply_kind::redirect;
        return reply;
    }
    if (kind == content_kind::playlist || (named_playlist && kind != content_kind::ogg))
        reply.kind = streamplay_reply_kind::playlist;
    else if (kind == content_kind::other)
        box.error("not an Ogg stream: the server sends %s", type.c_str());
    else
        reply.kind = streamplay_reply_kind::stream;
    return reply;
}

bool streamplay_read_playlist(streamplay_core &c, const streamplay_reply &reply,
                              const net_cancel &cancelled, std::string *entry)
{
    size_t limit = PLAYLIST_MAX_BYTES;
    if (reply.length >= 0 && static_cast<unsigned long>(reply.length) < limit)
        limit = static_cast<size_t>(reply.length);
    using steady = std::chrono::steady_clock;
    const steady::time_point until = steady::now() + std::chrono::milliseconds(STREAMPLAY_PLAYLIST_MS);
    std::string text;
    char chunk[4096];
    while (text.size() < limit) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now());
        if (left.count() <= 0)
            break;
        size_t want = std::min(sizeof chunk, limit - text.size());
        ssize_t n = connection_receive(c.link, chunk, want, static_cast<int>(left.count()),
                                       cancelled);
        if (n == NET_CANCELLED)
            return false;
        if (n <= 0)
            break; // the end of the playlist (or of the time for it): read what came
        text.append(chunk, static_cast<size_t>(n));
    }
    if (!playlist_first_entry(text, entry)) {
        c.box->error("no http or https stream in the playlist");
        return false;
    }
    return true;
}

// Whether the request can go to `at` once its host is found; false after saying why.
static bool streamplay_request_fits(streamplay_core &c, const web_url &at)
{
    if (at.port < 1 || at.port > 65535) {
        c.box->post("bad port %d", at.port);
        return false;
    }
    if (streamplay_check_request(url_host_text(at.host), at.mountpoint) != STREAMPLAY_REQUEST_OK) {
        c.box->post("host name or mount point refused");
        return false;
    }
    return true;
}

// Connects c.link to `at` (TLS for https) and sends the request; false after saying why.
static bool streamplay_open_request(streamplay_core &c, const web_url &at,
                                    const std::string &cafile, const net_cancel &cancelled)
{
    const dial_plan plan{STREAMPLAY_CONNECT_MS, STREAMPLAY_EARLY_MS, STREAMPLAY_TLS_MS,
                         "connecting to " + url_text(at),
                         [&c, &at] { return streamplay_request_fits(c, at); }};
    int r = dial_server(c.link, at.host, at.port, at.tls, cafile, plan, *c.box, cancelled);
    if (r != CONNECTION_OK)
        return false;
    const std::string host_text = url_host_text(at.host);
    r = connection_send(c.link, streamplay_request(host_text, at.mountpoint), STREAMPLAY_SILENCE_MS,
                        cancelled);
    if (r != CONNECTION_OK && r != CONNECTION_CANCELLED)
        c.box->post("could not contact server...");
    if (r != CONNECTION_OK)
        connection_close(c.link);
    return r == CONNECTION_OK;
}

// Connects c.link and reads the reply header, following redirects and playlists to the
// stream; false (nothing left open) when that fails.
static bool streamplay_child_connect(streamplay_core &c, web_url at, const std::string &cafile,
                                     const net_cancel &cancelled)
{
    outbox &box = *c.box;
    int redirects = 0, playlists = 0;
    for (;;) {
        if (!streamplay_open_request(c, at, cafile, cancelled))
            return false;
        streamplay_reply reply = streamplay_read_reply(c, cancelled, url_names_playlist(at.mountpoint));
        web_url next;
        if (reply.kind == streamplay_reply_kind::stream) {
            c.served_whole = reply.length >= 0;
            web_url official = at;
            official.host = c.link.official;
            box.post("connected to %s", url_text(official).c_str());
            return true;
        }
        if (reply.kind == streamplay_reply_kind::redirect) {
            if (!url_resolve(at, reply.location, &next))
                box.error("redirected to an address that is not http or https: %s",
                          reply.location.c_str());
            else if (++redirects > STREAMPLAY_REDIRECTS_MAX)
                box.error("too many redirects, quitting");
            else {
                box.post("redirected to %s", url_text(next).c_str());
                connection_close(c.link);
                at = next;
                continue;
            }
        } else if (reply.kind == streamplay_reply_kind::playlist) {
            std::string entry;
            if (++playlists > STREAMPLAY_PLAYLISTS_MAX)
                box.error("a playlist leads to playlists only, quitting");
            else if (streamplay_read_playlist(c, reply, cancelled, &entry) &&
                     url_parse_absolute(entry, &next)) {
                box.post("playlist leads to %s", url_text(next).c_str());
                connection_close(c.link);
                at = next;
                continue;
            }
        }
        connection_close(c.link);
        return false;
    }
}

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
static bool streamplay_drain_into_ring(streamplay_core &c, vk_resampler &r)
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

static double streamplay_now_s();

// While the signal routine does not play (only the worker sets the state to stream), the
// reader's side of the ring is ours: a prebuffer to an asked latency keeps only the newest
// `keep` samples of what the server's burst brought.
static void streamplay_keep_newest(streamplay_core &c, size_t keep)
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
static int streamplay_to_ring(streamplay_core &c, float **pcm, int frames)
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

// ---------------------------------------------------------------- following the clock

static double streamplay_seconds(const streamplay_core &c, size_t samples)
{
    return static_cast<double>(samples) / (static_cast<double>(c.host_rate) * c.outlet_channels);
}

static double streamplay_now_s()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The loop starts afresh at the next measurement, and print shows nothing of the last.
static void streamplay_follow_afresh(streamplay_core &c)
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
static void streamplay_follow_settings(streamplay_core &c, worker_lock &)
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
static size_t streamplay_follow_level(const streamplay_core &c)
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

// ---------------------------------------------------------------- the sequences

// Releases the decoder and closes the socket, unlocked; the caller decides about the bar.
static void streamplay_shut(streamplay_core &c, worker_lock &lock)
{
    bool for_good = c.disconnect_requested;
    lock.unlock();
    streamdecoder_finish(c.decoder, *c.box, for_good);
    streamplay_close_socket(c);
    lock.lock();
    c.connected = false;
}

static void streamplay_shut_and_erase(streamplay_core &c, worker_lock &lock)
{
    if (!c.connected)
        return;
    streamplay_shut(c, lock);
    streamplay_bar_erase(c.bar, *c.box);
}

static void streamplay_close_sequence(streamplay_core &c, worker_lock &lock)
{
    streamplay_shut_and_erase(c, lock);
    vk_request &request = c.worker.request;
    if (request == vk_request::close || request == vk_request::busy ||
        request == vk_request::connect)
        request = vk_request::nothing;
    streamplay_set_status(c, lock, 0);
    worker_answer(c.worker);
}

static void streamplay_reconnect_sequence(streamplay_core &c, worker_lock &lock)
{
    streamplay_shut_and_erase(c, lock);
    if (c.worker.request == vk_request::reconnect) {
        c.worker.request = vk_request::connect;
        c.reconnecting = true;
    }
    streamplay_set_status(c, lock, 0);
    worker_answer(c.worker);
}

// The fill loop of one connection; returns when the connection is to end.
static void streamplay_fill_loop(streamplay_core &c, worker_lock &lock)
{
    net_cancel cancelled = streamplay_cancel(c);
    bool filling = true;
    for (;;) {
        streamplay_take_dry(c, lock);
        if (c.worker.request != vk_request::busy)
            return;
        streamplay_follow_settings(c, lock);
        size_t held = c.ring->readable();
        // The ring is topped up once it has played down to the refill level (with an asked
        // latency it stays below that: the server's batches are read as they come).
        if (held >= c.levels.prebuffer) {
            c.state.store(streamplay_state::stream);
            filling = false;
        } else if (c.default_follow && held >= streamplay_follow_level(c)) {
            c.state.store(streamplay_state::stream);
        } else if (held <= c.levels.refill) {
            filling = true;
        }
        if (c.tail_due) {
            // The last link's end: what the resamplers hold back, into the ring as it frees.
            vk_resampler &last = c.resamplers[c.resampler];
            if (c.draining && streamplay_drain_into_ring(c, c.resamplers[1 - c.resampler]))
                c.draining = false;
            if (!c.draining && (!last.ready() || streamplay_drain_into_ring(c, last)))
                c.tail_due = false;
        }
        if (!filling || c.server_gone.load() || c.unplayable.load()) {
            size_t due = c.server_gone.load() ? 0 : c.levels.refill;
            worker_sleep(c.worker, lock, streamplay_sleep_ms(c, held, due));
            continue;
        }
        lock.unlock();
        streamplay_turn turn = streamplay_fill_turn(c, cancelled);
        lock.lock();
        if (c.worker.request != vk_request::busy)
            return;
        switch (turn) {
        case streamplay_turn::more:
        case streamplay_turn::cancelled:
            break;
        case streamplay_turn::link:
            streamplay_commit_link(c, lock);
            // What the ring holds plays now, however little: nothing more will come.
            if (c.unplayable.load())
                c.state.store(streamplay_state::stream);
            break;
        case streamplay_turn::ended:
            // The last link of a server that has gone: play it out (it may be shorter than
            // the prebuffer), then the recover mode applies.
            c.server_gone.store(true);
            c.tail_due = true;
            c.state.store(streamplay_state::stream);
            break;
        case streamplay_turn::failed:
            // Let the signal routine play what is left and then report the failure, also
            // when it came before playback started.
            c.error_code.store(-1);
            c.state.store(streamplay_state::stream);
            streamplay_busy_done(c, lock);
            return;
        case streamplay_turn::broken:
            c.state.store(streamplay_state::idle);
            c.disconnect_requested = true;
            streamplay_close_sequence(c, lock);
            return;
        }
        worker_answer(c.worker);
    }
}

// In recover mode reconnect, a reconnection that fails (a server restarting, a network
// down for a while) is tried again after a pause, until one succeeds or a request comes.
// False when no retry is due: the failure stands.
static bool streamplay_retry_later(streamplay_core &c, worker_lock &lock)
{
    if (!c.reconnecting || c.recover_mode.load() != streamplay_recover_mode::reconnect)
        return false;
    c.retry_ms = c.retry_ms ? std::min(2 * c.retry_ms, STREAMPLAY_RETRY_MAX_MS)
                            : STREAMPLAY_RETRY_MS;
    using steady = std::chrono::steady_clock;
    const steady::time_point until = steady::now() + std::chrono::milliseconds(c.retry_ms);
    while (c.worker.request == vk_request::busy) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now());
        if (left.count() <= 0)
            break;
        worker_sleep(c.worker, lock, static_cast<int>(left.count()));
    }
    if (c.worker.request == vk_request::busy)
        c.worker.request = vk_request::connect;
    return true;
}

// Connects and reads the first link's headers; false when the connection is over already.
static bool streamplay_open_connection(streamplay_core &c, worker_lock &lock,
                                       const net_cancel &cancelled)
{
    web_url at;
    at.tls = c.tls;
    at.host = c.hostname;
    at.port = c.port;
    at.mountpoint = c.mountpoint;
    std::string cafile = c.cafile;
    lock.unlock();
    bool ok = streamplay_child_connect(c, at, cafile, cancelled);
    lock.lock();
    streamplay_set_status(c, lock, 1);
    c.connected = ok;
    if (!ok) {
        streamplay_set_status(c, lock, 0);
        // A new request that cut the attempt short is no failure of that request.
        if (c.worker.request == vk_request::busy && !streamplay_retry_later(c, lock))
            c.error_code.store(-1);
        streamplay_busy_done(c, lock);
        return false;
    }
    c.retry_ms = 0;
    lock.unlock();
    int r = streamplay_open_link(c, cancelled);
    lock.lock();
    if (r < 0) {
        lock.unlock();
        // A silent server has said so already (the decoder's line): no stream of its is to
        // blame, and it may be back on the next try.
        const bool silent = r == NET_TIMEOUT;
        bool quiet = r == NET_CANCELLED || silent;
        if (!quiet)
            c.box->post("could not init decoder");
        streamplay_close_socket(c);
        if (!quiet)
            c.box->post("connection closed due to bitstream error");
        lock.lock();
        c.connected = false;
        streamplay_set_status(c, lock, 0);
        if (silent && c.worker.request == vk_request::busy && streamplay_retry_later(c, lock))
            return false;
        c.disconnect_requested = true;
        streamplay_busy_done(c, lock);
        return false;
    }
    streamplay_commit_link(c, lock);
    c.box->post("decoder initialised");
    streamplay_bar_frame(c.bar, *c.box);
    return c.worker.request == vk_request::busy;
}

// A new connection: a new sender, perhaps on another clock.
static void streamplay_follow_restart(streamplay_core &c, worker_lock &lock)
{
    c.correction = 0;
    c.page_written = false;
    c.batch = 0;
    c.batch_fill_known = false;
    c.skipped = 0;
    c.live_batches = 0;
    c.live_pause_s = 0;
    c.asked_latency_s = -1; // taken again below
    c.following = c.follow;
    c.served_whole = false;
    c.default_follow = false;
    c.batch_clipped = false;
    clock_follow_reset(c.follow_loop, 0.0);
    streamplay_follow_settings(c, lock);
    streamplay_follow_afresh(c);
}

static void streamplay_connect_sequence(streamplay_core &c, worker_lock &lock)
{
    c.disconnect_requested = false;
    worker_take(c.worker, lock, vk_request::busy);
    c.error_code.store(0);
    c.server_gone.store(false);
    c.unplayable.store(false);
    // The signal routine reads the ring only in the stream state, and nothing has set that
    // since the request that brought us here (a method's, or an underrun's): the ring is ours
    // to empty.
    c.ring->reset();
    for (vk_resampler &r : c.resamplers)
        r.release();
    c.draining = c.tail_due = false;
    streamplay_follow_restart(c, lock);
    streamdecoder_restart(c.decoder);
    net_cancel cancelled = streamplay_cancel(c);
    if (c.connected) {
        lock.unlock();
        streamplay_close_socket(c);
        lock.lock();
        streamplay_set_status(c, lock, 0);
        c.connected = false;
    }
    if (c.worker.request == vk_request::busy && streamplay_open_connection(c, lock, cancelled))
        streamplay_fill_loop(c, lock);
    streamplay_shut_and_erase(c, lock);
    worker_answer(c.worker);
}

void streamplay_worker_main(streamplay_core &c)
{
    worker_lock lock(c.worker.mutex);
    for (;;) {
        streamplay_take_dry(c, lock);
        switch (c.worker.request) {
        case vk_request::connect:
            streamplay_connect_sequence(c, lock);
            break;
        case vk_request::close:
            streamplay_close_sequence(c, lock);
            break;
        case vk_request::reconnect:
            streamplay_reconnect_sequence(c, lock);
            break;
        case vk_request::quit:
            if (c.connected)
                streamplay_shut(c, lock);
            streamplay_set_status(c, lock, 0);
            return;
        case vk_request::nothing: {
            // What a connection left in the ring still plays, and may run dry: the request
            // of that underrun is ours to take.
            bool playing = c.state.load() == streamplay_state::stream ||
                           c.dry.load() != vk_request::nothing;
            worker_sleep(c.worker, lock, playing ? streamplay_sleep_ms(c, c.ring->readable(), 0)
                                                 : -1);
            break;
        }
        default: // a busy mark left from no connection: nothing runs
            c.worker.request = vk_request::nothing;
            break;
        }
    }
}
