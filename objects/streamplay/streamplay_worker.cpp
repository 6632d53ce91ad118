// streamplay~'s worker: its requests, and the sequences of a connection (connect, the fill loop,
// reconnect, close) that its main runs; streamplay_internal.h names the files of its other jobs.
#include "objects/streamplay/streamplay_internal.h"

#include <algorithm>
#include <chrono>
#include <new>

// Pauses between the attempts of a reconnection that fails: doubling from the first to the
// longest.
static constexpr int STREAMPLAY_RETRY_MS = 1000;
static constexpr int STREAMPLAY_RETRY_MAX_MS = 4000;
// The worker's own schedule while the ring needs nothing: it looks again after this long at
// the least, and after the longest at the most.
static constexpr int STREAMPLAY_POLL_MS = 5;
static constexpr int STREAMPLAY_SLEEP_MAX_MS = 100;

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

streamdecoder_read streamplay_reader(streamplay_core &c, const net_cancel &cancelled)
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
    worker_sleep_until(c.worker, lock, until, [&c] { return c.worker.request == vk_request::busy; });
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
