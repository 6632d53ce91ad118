// streamplay~: receives an Ogg Vorbis stream from an Icecast2 server and plays it.
//
// A worker per object (objects/streamplay/streamplay_worker) connects, decodes the stream
// (objects/streamplay/streamdecoder) into the shared sample ring at Pd's rate and in the
// outlets' layout, and draws the fill bar (objects/streamplay/streamplay_bar); it talks to Pd
// only through the object's outbox. This unit holds the Pd methods and the signal routine, which only copies
// frames out of the ring and, when it runs dry, applies the recover mode through atomics.
#include "pd/vkpd.h"

#include "pd/mailbox.h"
#include "g_canvas.h"
#include "net/url.h"
#include "objects/streamplay/streamplay_logic.h"
#include "objects/streamplay/streamplay_worker.h"

#include <algorithm>
#include <array>
#include <string>

static t_class *streamplay_class;

struct t_streamplay {
    t_object obj;
    // Main thread only (methods, clocks and the signal routine all run there).
    t_outlet *status_outlet = nullptr;
    t_clock *status_clock = nullptr; // sends the connection status the worker set
    t_clock *report_clock = nullptr; // posts the signal routine's "dsp: error" line
    t_clock *dry_clock = nullptr;    // wakes the worker for the request of an underrun
    t_mailbox *box = nullptr;        // the worker's lines, clock armings and bar, and ours
    int report_code = 0;             // the error the report clock posts
    int block_size = 64;
    std::array<t_sample *, 2> out_vectors{};
    bool worker_started = false;
    // Shared with the worker (the ring, atomics, and what its mutex guards), and the
    // worker's own: see objects/streamplay/streamplay_worker.h.
    streamplay_core core;
};

// ---------------------------------------------------------------- clocks

static void streamplay_status_tick(t_streamplay *x)
{
    outlet_float(x->status_outlet, x->core.connection_status.load());
}

static void streamplay_report_tick(t_streamplay *x)
{
    console_error_plain(x->box, "dsp: error %d", x->report_code);
}

// The worker sleeps in its socket waits until a wake: the signal routine, which may not make
// the system call, leaves the underrun's wake to this clock.
static void streamplay_dry_tick(t_streamplay *x)
{
    worker_lock lock(x->core.worker.mutex);
    worker_wake(x->core.worker, lock);
}

// ---------------------------------------------------------------- methods

// Under the mutex: a new connection to the stored address.
static void streamplay_connect_reset(t_streamplay *x, worker_lock &lock)
{
    streamplay_core &c = x->core;
    c.reconnecting = false;
    c.retry_ms = 0;
    c.stream_channels = 2;
    c.error_code.store(0);
    // An underrun of the connection before asks for nothing any more.
    c.dry.store(vk_request::nothing);
    c.state.store(streamplay_state::startup);
    worker_request_locked(c.worker, lock, vk_request::connect);
}

static bool streamplay_request_refused(t_streamplay *x, const std::string &host,
                                       const std::string &mount)
{
    switch (streamplay_check_request(host, mount)) {
    case STREAMPLAY_REQUEST_TOO_LONG:
        console_post(x->box, "host name and mount point too long for the request");
        return true;
    case STREAMPLAY_REQUEST_CONTROL:
        console_post(x->box, "host name or mount point holds a control character");
        return true;
    default:
        return false;
    }
}

static void streamplay_store_and_connect(t_streamplay *x, const std::string &host,
                                         const std::string &mount, int port, bool tls)
{
    if (streamplay_request_refused(x, host, mount))
        return;
    streamplay_core &c = x->core;
    worker_lock lock(c.worker.mutex);
    if (c.connected) {
        console_post(x->box, "already connected");
        return;
    }
    c.hostname = host;
    c.mountpoint = mount;
    c.port = port;
    c.tls = tls;
    streamplay_connect_reset(x, lock);
}

static void streamplay_disconnect(t_streamplay *x)
{
    streamplay_core &c = x->core;
    worker_lock lock(c.worker.mutex);
    c.disconnect_requested = true;
    c.dry.store(vk_request::nothing);
    c.state.store(streamplay_state::idle);
    worker_request_locked(c.worker, lock, vk_request::close);
}

static void streamplay_float(t_streamplay *x, t_floatarg f)
{
    if (f == 0) {
        streamplay_disconnect(x);
        return;
    }
    streamplay_core &c = x->core;
    worker_lock lock(c.worker.mutex);
    if (c.connected) {
        console_post(x->box, "already connected");
        return;
    }
    if (c.hostname.empty()) {
        console_post(x->box, "no address to connect to yet: use connect or connecturl first");
        return;
    }
    streamplay_connect_reset(x, lock);
}

static void streamplay_connect(t_streamplay *x, t_symbol *, int argc, t_atom *argv)
{
    t_symbol *host = atom_getsymbolarg(0, argc, argv);
    t_symbol *mount = atom_getsymbolarg(1, argc, argv);
    t_float port = atom_getfloatarg(2, argc, argv);
    if (!*host->s_name)
        return;
    int p = port == 0 ? STREAMPLAY_DEFAULT_PORT : static_cast<int>(port);
    streamplay_store_and_connect(x, host->s_name, url_mount(mount->s_name), p, false);
}

static void streamplay_connecturl(t_streamplay *x, t_symbol *url)
{
    web_url parts = url_split(url->s_name);
    streamplay_store_and_connect(x, parts.host, parts.mountpoint, parts.port, parts.tls);
}

// A trust file for https servers whose certificate no authority of the system's signed
// (a private server's own); an empty symbol goes back to the system's alone.
static void streamplay_cafile(t_streamplay *x, t_symbol *file)
{
    worker_lock lock(x->core.worker.mutex);
    x->core.cafile = file->s_name;
}

static const char *streamplay_mode_text(streamplay_recover_mode mode)
{
    switch (mode) {
    case streamplay_recover_mode::disconnect:
        return "\"disconnect\" (0)";
    case streamplay_recover_mode::reconnect:
        return "\"reconnect\" (1)";
    default:
        return "\"resume\" (-1)";
    }
}

static streamplay_recover_mode streamplay_recover_from(t_floatarg f)
{
    if (f <= -1)
        return streamplay_recover_mode::resume;
    if (f >= 1)
        return streamplay_recover_mode::reconnect;
    return streamplay_recover_mode::disconnect;
}

static void streamplay_recover(t_streamplay *x, t_floatarg f)
{
    streamplay_recover_mode mode = streamplay_recover_from(f);
    x->core.recover_mode.store(mode);
    console_post(x->box, "set recover mode to %s", streamplay_mode_text(mode));
}

// The target, the delay held, the correction and the sender's offset found, as the worker
// left them.
static void streamplay_print_follow(t_streamplay *x, worker_lock &)
{
    streamplay_core &c = x->core;
    double target = c.shown_target_s.load();
    if (c.latency_s > 0)
        console_post(x->box, "latency %g s asked", c.latency_s);
    if (!c.connected || target <= 0) {
        console_post(x->box, "clock following %s", c.follow ? "on" : "off");
        return;
    }
    console_post(x->box,
                 "clock following %s: target %.3f s, delay %.3f s, correction %.1f ppm, "
                 "sender %+.1f ppm +- %.1f ppm (%s)",
                 c.follow ? "on" : "off", target, c.shown_delay_s.load(),
                 1e6 * c.shown_correction.load(), 1e6 * c.shown_offset.load(),
                 1e6 * c.shown_uncertainty.load(), c.shown_sure.load() ? "sure" : "not yet sure");
}

// The delay to hold from now on; 0 goes back to the prebuffer's.
static void streamplay_latency(t_streamplay *x, t_floatarg seconds)
{
    if (seconds != 0 && !(seconds >= STREAMPLAY_LATENCY_MIN_S)) {
        console_post(x->box, "latency %g s refused: at least %g s (or 0 for the prebuffer's)",
                     seconds, STREAMPLAY_LATENCY_MIN_S);
        return;
    }
    streamplay_core &c = x->core;
    double most = static_cast<double>(c.levels.prebuffer) /
                  (static_cast<double>(c.host_rate) * c.outlet_channels);
    double latency = seconds;
    if (latency > most) {
        console_post(x->box, "latency %g s is more than the buffer holds: %.3f s", seconds, most);
        latency = most;
    }
    worker_lock lock(c.worker.mutex);
    // The worker takes it at its next turn.
    c.latency_s = latency;
}

static void streamplay_drift(t_streamplay *x, t_floatarg on)
{
    streamplay_core &c = x->core;
    worker_lock lock(c.worker.mutex);
    c.follow = on != 0;
    console_post(x->box, "clock following %s", c.follow ? "on" : "off");
}

static void streamplay_print(t_streamplay *x)
{
    streamplay_core &c = x->core;
    worker_lock lock(c.worker.mutex);
    if (!c.connected)
        console_post(x->box, "not connected");
    else {
        console_post(x->box, "connected to %s",
                     url_text(web_url{c.tls, c.hostname, c.port, c.mountpoint}).c_str());
        console_post(x->box, "bitstream is %d channels @ %d Hz with %ldkbps nominal bitrate",
                     c.stream_channels, c.stream_rate, c.stream_bitrate / 1000);
    }
    console_post(x->box, "recover mode set to %s", streamplay_mode_text(c.recover_mode.load()));
    streamplay_print_follow(x, lock);
}

// ---------------------------------------------------------------- signal routine

// The ring has run dry while playing: silence until the worker has refilled it (resume), or
// the request of the recover mode for the worker to take. The failure that ended the
// connection, if any, is reported from a clock.
static void streamplay_underrun(t_streamplay *x)
{
    streamplay_core &c = x->core;
    const streamplay_recover_mode mode = c.recover_mode.load();
    vk_request asked = vk_request::nothing;
    if (int code = c.error_code.load()) {
        x->report_code = code;
        clock_delay(x->report_clock, 0);
        // A connection that failed is what recover mode reconnect is for.
        asked = mode == streamplay_recover_mode::reconnect ? vk_request::reconnect
                                                            : vk_request::close;
    } else if (mode == streamplay_recover_mode::disconnect ||
               (c.server_gone.load() && mode == streamplay_recover_mode::resume)) {
        // Waiting for a refill from a server that has closed would show a connection that
        // is no more.
        asked = vk_request::close;
    } else if (mode == streamplay_recover_mode::reconnect) {
        asked = vk_request::reconnect;
    }
    // The request before the state: a worker that finds the state changed finds it too.
    if (asked != vk_request::nothing) {
        c.dry.store(asked);
        clock_delay(x->dry_clock, 0);
    }
    c.state.store(streamplay_state::idle);
}

static t_int *streamplay_perform(t_int *w)
{
    t_streamplay *x = reinterpret_cast<t_streamplay *>(w[1]);
    streamplay_core &c = x->core;
    const int n = x->block_size, outlets = c.outlet_channels;
    const bool playing = c.state.load() == streamplay_state::stream;
    int got = playing ? c.ring->read_frames(x->out_vectors.data(), outlets, n) : 0;
    for (int m = 0; m < outlets; m++)
        std::fill(x->out_vectors[m] + got, x->out_vectors[m] + n, 0.0f);
    // A link that cannot be shown plays silence once the ring is empty, for as long as it
    // lasts: no underrun.
    if (playing && got < n && !c.unplayable.load())
        streamplay_underrun(x);
    return w + 2;
}

static void streamplay_dsp(t_streamplay *x, t_signal **sp)
{
    x->block_size = sp[0]->s_n;
    for (int m = 0; m < x->core.outlet_channels; m++)
        x->out_vectors[m] = sp[m]->s_vec;
    dsp_add(streamplay_perform, 1, x);
}

// ---------------------------------------------------------------- creation and deletion

static void streamplay_free(t_streamplay *x)
{
    streamplay_core &c = x->core;
    if (x->worker_started) {
        // Lines the worker queued so far come before ours.
        mailbox_deliver(x->box);
        console_post_plain(x->box, "stopping streamplay thread...");
        {
            worker_lock lock(c.worker.mutex);
            c.disconnect_requested = true;
        }
        console_post_plain(x->box, "signalling...");
        // Every wait of the worker is bounded and ends on a request: prompt.
        worker_quit(c.worker);
        console_post_plain(x->box, "... done.");
    }
    // The worker leaves the bar when it quits; a box deleted from an open window must not
    // leave it behind (nothing queued can redraw it now).
    if (c.bar.shown && c.bar.canvas && glist_isvisible(static_cast<t_glist *>(c.bar.canvas)))
        for (const std::string &command : streamplay_bar_erase_commands(c.bar))
            sys_vgui("%s", command.c_str());
    // Prints what is still queued, "... done." last.
    mailbox_free(x->box);
    if (x->status_clock)
        clock_free(x->status_clock);
    if (x->report_clock)
        clock_free(x->report_clock);
    if (x->dry_clock)
        clock_free(x->dry_clock);
    vk_object_destroy(x);
}

static void *streamplay_new(t_floatarg show, t_floatarg channels, t_floatarg buffer)
{
    int outlet_channels = streamplay_outlet_channels(channels);
    int capacity = streamplay_fifo_capacity(buffer, outlet_channels);
    t_streamplay *x = vk_object_new<t_streamplay>(streamplay_class);
    streamplay_core &c = x->core;
    if (!streamplay_core_setup(c, outlet_channels, capacity, static_cast<int>(sys_getsr()))) {
        // No ring: no object, and nothing to say.
        pd_free(&x->obj.ob_pd);
        return nullptr;
    }
    for (int m = 0; m < outlet_channels; m++)
        outlet_new(&x->obj, gensym("signal"));
    x->status_outlet = outlet_new(&x->obj, gensym("float"));
    x->status_clock = clock_new(x, VK_METHOD(streamplay_status_tick));
    x->report_clock = clock_new(x, VK_METHOD(streamplay_report_tick));
    x->dry_clock = clock_new(x, VK_METHOD(streamplay_dry_tick));
    c.status_clock = x->status_clock;
    c.bar.shown = static_cast<int>(show) != 0;
    c.bar.canvas = canvas_getcurrent();
    c.bar.owner = x;
    x->box = mailbox_new(&x->obj);
    if (!x->box) {
        console_error_unboxed(&x->obj, false, "could not start the worker thread");
        pd_free(&x->obj.ob_pd);
        return nullptr;
    }
    c.box = &mailbox_outbox(x->box);
    console_post(x->box, "ogg/vorbis streaming client version 0.2f");
    console_post(x->box, "set buffer to %dk bytes", capacity / 1024);
    x->worker_started = worker_start(c.worker, "streamplay~", [&c] { streamplay_worker_main(c); });
    if (!x->worker_started) {
        console_error(x->box, "could not start the worker thread");
        pd_free(&x->obj.ob_pd);
        return nullptr;
    }
    return x;
}

VK_EXPORT void streamplay_tilde_setup(void)
{
    streamplay_class = class_new(gensym("streamplay~"), VK_NEW(streamplay_new),
                                 VK_METHOD(streamplay_free), sizeof(t_streamplay), CLASS_DEFAULT,
                                 A_DEFFLOAT, A_DEFFLOAT, A_DEFFLOAT, A_NULL);
    class_doaddfloat(streamplay_class, VK_METHOD(streamplay_float));
    class_addmethod(streamplay_class, VK_METHOD(streamplay_disconnect), gensym("disconnect"),
                    A_NULL);
    class_addmethod(streamplay_class, VK_METHOD(streamplay_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(streamplay_class, VK_METHOD(streamplay_connect), gensym("connect"), A_GIMME,
                    A_NULL);
    class_addmethod(streamplay_class, VK_METHOD(streamplay_connecturl), gensym("connecturl"),
                    A_SYMBOL, A_NULL);
    class_addmethod(streamplay_class, VK_METHOD(streamplay_recover), gensym("recover"), A_FLOAT,
                    A_NULL);
    class_addmethod(streamplay_class, VK_METHOD(streamplay_cafile), gensym("cafile"),
                    A_DEFSYMBOL, A_NULL);
    class_addmethod(streamplay_class, VK_METHOD(streamplay_print), gensym("print"), A_NULL);
    class_addmethod(streamplay_class, VK_METHOD(streamplay_latency), gensym("latency"), A_FLOAT,
                    A_NULL);
    class_addmethod(streamplay_class, VK_METHOD(streamplay_drift), gensym("drift"), A_FLOAT,
                    A_NULL);
    class_sethelpsymbol(streamplay_class, gensym("help-streamplay~.pd"));
}
