// streamsend~: encodes the patch's audio to Ogg Vorbis and sends it as a source to Icecast2.
//
// A worker per object (objects/streamsend/streamsend_worker) logs in, takes the ring's audio,
// encodes it and sends the pages, and tries again after a loss; it talks to Pd only through
// the object's outbox. This unit holds the Pd methods, which set what the worker reads under its
// mutex, and the signal routine, which only copies the inlets into the ring and sets atomics.
#include "pd/vkpd.h"

#include "codec/tags.h"
#include "net/url.h"
#include "objects/streamsend/streamsend_logic.h"
#include "objects/streamsend/streamsend_worker.h"
#include "pd/mailbox.h"
#include "pd/numbers.h"

#include <atomic>
#include <cstdint>
#include <string>

constexpr int STREAMSEND_DEFAULT_PORT = 8000;
constexpr int STREAMSEND_MAX_CHANNELS = 255; // an Ogg Vorbis stream holds at most 255

static t_class *streamsend_class;

struct t_streamsend {
    t_object obj;
    t_float scalar;

    // Main thread only (methods, clocks and the signal routine all run there).
    t_outlet *status_outlet = nullptr;
    t_outlet *pages_outlet = nullptr;
    t_clock *drop_clock = nullptr;  // the stall line, posted outside the signal routine
    t_mailbox *box = nullptr;       // console lines, the worker's and ours, in order
    t_sample *in_vectors[2] = {nullptr, nullptr};
    bool stalled = false;           // the ring was full: its line is out, the stall goes on
    uint64_t dropped_frames = 0;    // since the last connect
    // Shared with the worker (the ring, atomics, and what its mutex guards), and the
    // worker's own: see objects/streamsend/streamsend_worker.h.
    streamsend_core core;
};

// ---------------------------------------------------------------- signal routine

// Copies the block into the ring, nothing more: a ring without room (the worker held up by
// a server that stopped reading) drops the block and counts it, and one line tells of the
// stall. The stall ends once half the ring is free again, so that a ring that hovers at full
// does not fill the console.
static t_int *streamsend_perform(t_int *w)
{
    t_streamsend *x = reinterpret_cast<t_streamsend *>(w[1]);
    streamsend_core &c = x->core;
    int frames = static_cast<int>(w[2]);
    if (!c.writing.load(std::memory_order_acquire)) {
        // Only this thread writes the count (the connect method resets it, here too).
        if (c.off_air.load(std::memory_order_relaxed))
            c.off_air_frames.store(c.off_air_frames.load(std::memory_order_relaxed) +
                                   static_cast<uint64_t>(frames), std::memory_order_relaxed);
        return w + 3;
    }
    sample_ring &ring = *c.ring;
    if (ring.write_frames(x->in_vectors, c.inlet_channels, frames)) {
        if (x->stalled && ring.writable() >= ring.capacity() / 2)
            x->stalled = false;
        return w + 3;
    }
    x->dropped_frames += static_cast<uint64_t>(frames);
    if (!x->stalled) {
        x->stalled = true;
        clock_delay(x->drop_clock, 0);
    }
    return w + 3;
}

static void streamsend_dsp(t_streamsend *x, t_signal **sp)
{
    streamsend_core &c = x->core;
    for (int ch = 0; ch < c.inlet_channels; ch++)
        x->in_vectors[ch] = sp[ch]->s_vec;
    {
        worker_lock lock(c.worker.mutex);
        c.host_rate = sys_getsr();
    }
    dsp_add(streamsend_perform, 2, x, static_cast<t_int>(sp[0]->s_n));
}

// ---------------------------------------------------------------- clocks

static void streamsend_drop_tick(t_streamsend *x)
{
    console_post(x->box, "no room in the buffer, audio dropped");
}

// ---------------------------------------------------------------- methods

// With the mutex held: a new connection to the stored server, with the audio from now on.
static void streamsend_request_connect(t_streamsend *x, worker_lock &lock)
{
    streamsend_core &c = x->core;
    c.begin_position = c.ring->write_position();
    x->dropped_frames = 0;
    x->stalled = false;
    c.off_air.store(false, std::memory_order_relaxed);
    c.off_air_frames.store(0, std::memory_order_relaxed);
    c.writing.store(true, std::memory_order_release);
    worker_request_locked(c.worker, lock, vk_request::connect);
}

static void streamsend_store_and_connect(t_streamsend *x, const std::string &host,
                                         const std::string &mount, float port, bool tls)
{
    streamsend_core &c = x->core;
    worker_lock lock(c.worker.mutex);
    if (c.connected) {
        console_post(x->box, "already connected");
        return;
    }
    c.port = port;
    c.tls = tls;
    c.texts.hostname = host;
    // Icecast2 refuses "//live.ogg": the slash users copy from its status page goes.
    c.texts.mountpoint = url_mount(mount);
    streamsend_request_connect(x, lock);
}

static void streamsend_connect(t_streamsend *x, t_symbol *, int argc, t_atom *argv)
{
    t_symbol *host = atom_getsymbolarg(0, argc, argv);
    t_symbol *mount = atom_getsymbolarg(1, argc, argv);
    t_float port = atom_getfloatarg(2, argc, argv);
    if (!*host->s_name)
        return;
    if (port == 0)
        port = STREAMSEND_DEFAULT_PORT;
    streamsend_store_and_connect(x, host->s_name, mount->s_name, port, false);
}

// http:// or https:// (or no prefix), split as streamplay~ splits it; the path is the mount.
static void streamsend_connecturl(t_streamsend *x, t_symbol *text)
{
    web_url url = url_split(text->s_name);
    if (url.host.empty()) {
        console_post(x->box, "no server in the URL %s", text->s_name);
        return;
    }
    streamsend_store_and_connect(x, url.host, url.mountpoint, static_cast<float>(url.port),
                                 url.tls);
}

// A trust file for a server whose certificate no authority of the system's signed; an
// empty symbol goes back to the system's alone.
static void streamsend_cafile(t_streamsend *x, t_symbol *file)
{
    streamsend_core &c = x->core;
    worker_lock lock(c.worker.mutex);
    c.cafile = file->s_name;
}

static void streamsend_disconnect(t_streamsend *x)
{
    streamsend_core &c = x->core;
    worker_lock lock(c.worker.mutex);
    // Off the air and trying again counts as connected: disconnect ends the tries.
    if (!c.connected && !c.retrying) {
        console_post(x->box, "not connected");
        return;
    }
    // The stream ends with the audio up to this message.
    c.writing.store(false, std::memory_order_release);
    worker_request_locked(c.worker, lock, vk_request::close);
}

static void streamsend_float(t_streamsend *x, t_floatarg f)
{
    streamsend_core &c = x->core;
    if (f == 0) {
        streamsend_disconnect(x);
        return;
    }
    worker_lock lock(c.worker.mutex);
    if (c.connected) {
        console_post(x->box, "already connected");
        return;
    }
    if (c.texts.hostname.empty()) {
        console_post(x->box, "no server to connect to yet (send connect first)");
        return;
    }
    streamsend_request_connect(x, lock);
}

// With the mutex held: off the air and between tries, a message ends the pause, so that
// what it changed is tried at once.
static void streamsend_retry_soon(t_streamsend *x, worker_lock &lock)
{
    streamsend_core &c = x->core;
    if (!c.retrying)
        return;
    c.retry_now = true;
    worker_wake(c.worker, lock);
}

static void streamsend_password(t_streamsend *x, t_symbol *s)
{
    streamsend_core &c = x->core;
    std::string password = s->s_name;
    if (!streamsend_header_safe(password)) {
        console_post(x->box, "password refused: it holds a line break");
        return;
    }
    worker_lock lock(c.worker.mutex);
    c.texts.password = password;
    streamsend_retry_soon(x, lock);
}

static void streamsend_reconnect(t_streamsend *x, t_floatarg f)
{
    streamsend_core &c = x->core;
    worker_lock lock(c.worker.mutex);
    c.reconnect = f != 0;
    console_post(x->box, "reconnect %s", c.reconnect ? "on" : "off");
    // Off the air, reconnect 0 ends the tries as disconnect does.
    if (!c.reconnect && c.retrying && !c.connected) {
        c.writing.store(false, std::memory_order_release);
        worker_request_locked(c.worker, lock, vk_request::close);
    }
}

// With the mutex held: settings that change while streaming start a new stream, at this
// place in the audio (the signal routine, on this thread, has written up to here).
static void streamsend_restart_rule(t_streamsend *x, worker_lock &lock)
{
    streamsend_core &c = x->core;
    streamsend_retry_soon(x, lock);
    if (!c.streaming)
        return;
    c.restart_position = c.ring->write_position();
    c.restart_asked = true;
    worker_wake(c.worker, lock);
}

static bool streamsend_format_ok(t_streamsend *x, int rate, int channels)
{
    if (channels >= 1 && channels <= STREAMSEND_MAX_CHANNELS && rate >= 1)
        return true;
    console_post(x->box, "refused %d channels @ %d Hz: the channels must be 1 to %d and the "
                 "rate at least 1 Hz", channels, rate, STREAMSEND_MAX_CHANNELS);
    return false;
}

static void streamsend_vorbis(t_streamsend *x, t_floatarg rate, t_floatarg channels,
                              t_floatarg max, t_floatarg nominal, t_floatarg min)
{
    int r = truncate_int(rate), c = truncate_int(channels);
    if (!streamsend_format_ok(x, r, c))
        return;
    worker_lock lock(x->core.worker.mutex);
    vorbis_settings &s = x->core.settings;
    s.quality_mode = false;
    s.rate = r;
    s.channels = c;
    s.max_bitrate = truncate_int(max);
    s.nominal_bitrate = truncate_int(nominal);
    s.min_bitrate = truncate_int(min);
    console_post(x->box, "%d channels @ %d Hz, bitrates: max. %d / nom. %d / min. %d", c, r,
                 s.max_bitrate, s.nominal_bitrate, s.min_bitrate);
    streamsend_restart_rule(x, lock);
}

static void streamsend_vbr(t_streamsend *x, t_floatarg rate, t_floatarg channels,
                           t_floatarg quality)
{
    int r = truncate_int(rate), c = truncate_int(channels);
    if (!streamsend_format_ok(x, r, c))
        return;
    worker_lock lock(x->core.worker.mutex);
    vorbis_settings &s = x->core.settings;
    s.quality_mode = true;
    s.rate = r;
    s.channels = c;
    s.quality = quality;
    console_post(x->box, "%d channels @ %d Hz, quality %.2f", c, r, quality);
    streamsend_restart_rule(x, lock);
}

static void streamsend_comment(t_streamsend *x, t_symbol *s, int argc, t_atom *argv)
{
    streamsend_core &c = x->core;
    if (argc < 1) {
        console_post(x->box, "%s needs a value", s->s_name);
        return;
    }
    std::string value = tag_blank(atom_gensym(argv)->s_name, "=_");
    worker_lock lock(c.worker.mutex);
    tag_key key = tag_match(s->s_name);
    if (key == TAG_NONE) {
        console_post(x->box, "no method for %s", s->s_name);
    } else {
        *tag_field(c.texts, key) = value;
        console_post(x->box, "%s=%s", tag_name(key), value.c_str());
    }
    streamsend_restart_rule(x, lock);
}

static void streamsend_print(t_streamsend *x)
{
    streamsend_core &c = x->core;
    streamsend_texts t;
    vorbis_settings s;
    bool reconnect, retrying;
    int tries;
    {
        worker_lock lock(c.worker.mutex);
        t = c.texts;
        s = c.settings;
        reconnect = c.reconnect;
        retrying = c.retrying;
        tries = c.tries;
    }
    t_mailbox *box = x->box;
    console_post(box, "mountpoint at IceCast2: %s", t.mountpoint.c_str());
    if (s.quality_mode)
        console_post(box, "Ogg Vorbis encoder: %d channels @ %d Hz, quality %.2f", s.channels,
                     s.rate, s.quality);
    else
        console_post(box, "Ogg Vorbis encoder: %d channels @ %d Hz, bitrates: max. %d, nom. %d, "
                     "min. %d", s.channels, s.rate, s.max_bitrate, s.nominal_bitrate,
                     s.min_bitrate);
    console_post(box, "Ogg Vorbis comments:");
    console_post_plain(box, "          TITLE = %s", t.title.c_str());
    console_post_plain(box, "          ARTIST = %s", t.artist.c_str());
    console_post_plain(box, "          PERFORMER = %s", t.performer.c_str());
    console_post_plain(box, "          GENRE = %s", t.genre.c_str());
    console_post_plain(box, "          LOCATION = %s", t.location.c_str());
    console_post_plain(box, "          COPYRIGHT = %s", t.copyright.c_str());
    console_post_plain(box, "          CONTACT = %s", t.contact.c_str());
    console_post_plain(box, "          DESCRIPTION = %s", t.description.c_str());
    console_post_plain(box, "          DATE = %s", t.date.c_str());
    if (x->dropped_frames > 0)
        console_post(box, "audio dropped for want of room since connecting: %llu frames",
                     static_cast<unsigned long long>(x->dropped_frames));
    console_post(box, "reconnect %s", reconnect ? "on" : "off");
    if (retrying)
        console_post(box, "off the air, reconnecting (try %d)", tries);
    uint64_t off_air = c.off_air_frames.load(std::memory_order_relaxed);
    if (off_air > 0)
        console_post(box, "audio dropped while off the air since connecting: %llu frames",
                     static_cast<unsigned long long>(off_air));
}

// ---------------------------------------------------------------- life cycle

static void *streamsend_new(t_floatarg channels_argument, t_floatarg buffer_argument)
{
    int channels = streamsend_channels(channels_argument);
    int capacity = streamsend_capacity(buffer_argument, channels);
    t_streamsend *x = vk_object_new<t_streamsend>(streamsend_class);
    streamsend_core &c = x->core;
    if (!streamsend_core_setup(c, channels, capacity)) {
        // No ring: no object, and nothing to say.
        pd_free(&x->obj.ob_pd);
        return nullptr;
    }
    if (channels == 2)
        inlet_new(&x->obj, &x->obj.ob_pd, gensym("signal"), gensym("signal"));
    x->status_outlet = outlet_new(&x->obj, gensym("float"));
    x->pages_outlet = outlet_new(&x->obj, gensym("float"));
    c.status_outlet = x->status_outlet;
    c.pages_outlet = x->pages_outlet;
    x->drop_clock = clock_new(x, VK_METHOD(streamsend_drop_tick));
    c.texts.password = VK_DEFAULT_PASSWORD;
    c.host_rate = sys_getsr();
    c.settings.rate = static_cast<int>(c.host_rate);
    c.settings.channels = channels;
    x->box = mailbox_new(&x->obj);
    if (!x->box) {
        // Frees the clocks and outlets made above; the free method skips the missing box.
        pd_free(&x->obj.ob_pd);
        return nullptr;
    }
    c.box = &mailbox_outbox(x->box);

    console_post(x->box, "ogg/vorbis streaming client version 0.2g");
    console_post(x->box, "set buffer to %dk bytes", capacity / 1024);
    console_post(x->box, "encoding %d channels @ %d Hz", c.settings.channels, c.settings.rate);
    if (!worker_start(c.worker, "streamsend~", [&c] { streamsend_worker_main(c); }))
        console_error(x->box, "could not start the streaming thread");
    return x;
}

static void streamsend_free(t_streamsend *x)
{
    streamsend_core &c = x->core;
    if (x->box && c.worker.started) {
        console_post_plain(x->box, "stopping streamsend thread...");
        console_post_plain(x->box, "signalling...");
        worker_quit(c.worker);
        // After the worker's last lines (the stream's end).
        console_post_plain(x->box, "... done.");
    }
    mailbox_free(x->box);
    if (x->drop_clock)
        clock_free(x->drop_clock);
    vk_object_destroy(x);
}

VK_EXPORT void streamsend_tilde_setup(void)
{
    streamsend_class = class_new(gensym("streamsend~"), VK_NEW(streamsend_new),
                                 VK_METHOD(streamsend_free), sizeof(t_streamsend), CLASS_DEFAULT,
                                 A_DEFFLOAT, A_DEFFLOAT, A_NULL);
    CLASS_MAINSIGNALIN(streamsend_class, t_streamsend, scalar);
    class_doaddfloat(streamsend_class, VK_METHOD(streamsend_float));
    class_addmethod(streamsend_class, VK_METHOD(streamsend_disconnect), gensym("disconnect"), A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_connect), gensym("connect"), A_GIMME,
                    A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_print), gensym("print"), A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_connecturl), gensym("connecturl"),
                    A_SYMBOL, A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_cafile), gensym("cafile"),
                    A_DEFSYMBOL, A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_password), gensym("passwd"), A_SYMBOL,
                    A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_reconnect), gensym("reconnect"),
                    A_FLOAT, A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_vorbis), gensym("vorbis"), A_FLOAT,
                    A_FLOAT, A_FLOAT, A_FLOAT, A_FLOAT, A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_vbr), gensym("vbr"), A_FLOAT, A_FLOAT,
                    A_FLOAT, A_NULL);
    class_addanything(streamsend_class, VK_METHOD(streamsend_comment));
    class_sethelpsymbol(streamsend_class, gensym("help-streamsend~.pd"));
}
