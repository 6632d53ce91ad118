// filerec~: records its two signal inlets into an Ogg Vorbis file. The encoder runs inside
// the signal routine and writes every finished page straight to the file.
#include "vkpd.h"
#include "mailbox.h"
#include "support/numbers.h"
#include "support/page_file.h"
#include "support/serial.h"
#include "support/tags.h"
#include "support/vorbis_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <utility>
#include <vector>

static t_class *filerec_class;

static const int FILEREC_MODE_APPEND = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK;
static const int FILEREC_MODE_TRUNCATE = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK;
static const char *const FILEREC_ENCODER = "filerec~ v0.1b for pure-data";
static const char *const FILEREC_LOCATION = "https://puredata.info";

struct t_filerec {
    t_object obj;
    t_mailbox *mailbox;        // the console; where the file's error lines go
    vorbis_encoder encoder;    // the current logical stream, while running()
    page_file file;            // the file recorded into, while is_open()
    t_float page_count;        // data pages written since creation
    t_outlet *page_outlet;
    vorbis_settings settings;  // for the next stream; channels 1: left inlet alone, 2: both
    std::string title;
    std::string genre;
    std::string description;
    std::string artist;
    std::string location;
    std::string copyright;
    std::string performer;
    std::string contact;
    std::string date;
    int open_flags;            // FILEREC_MODE_APPEND or FILEREC_MODE_TRUNCATE, for the next open
    int recording;
    t_float inlet_scalar;      // the left inlet's number while no signal is connected
    serial_memory serials;     // of the logical streams begun so far
    int drop_noted;            // 1 once the console said that nothing is being written
    // Outlet values that arise in the middle of encoding (in the signal routine or in a method)
    // wait for `report_clock`, so that a patch reacting to them never re-enters the object
    // half-way or changes the DSP chain mid-block.
    t_clock *report_clock;
    int report_pages;          // page_count is due on the right outlet
    int report_closed;         // 0 is due on the left outlet
};

static void filerec_encoder_init(t_filerec *x);
static void filerec_encoder_deinit(t_filerec *x);

// Pd's quit frees no object, so a recording still running would lose what the encoder holds
// and its end-of-stream page. The live objects are listed so that an exit handler can finish
// their streams; while it runs, nothing is posted and no clock is armed.
static std::vector<t_filerec *> filerec_live;
static bool filerec_exiting;

static void filerec_report(t_filerec *x)
{
    if (x->report_pages) {
        x->report_pages = 0;
        outlet_float(x->page_outlet, x->page_count);
    }
    if (x->report_closed) {
        x->report_closed = 0;
        outlet_float(x->obj.ob_outlet, 0);
    }
}

// Writes an audio page, counting it for the right outlet once it is in the file.
static int filerec_write_audio(t_filerec *x, const ogg_page &page)
{
    int r = x->file.write_audio(page);
    if (r == 0)
        x->page_count += 1;
    return r;
}

// After the encoder wrote into the file: its error lines come out now, in their place among
// the console lines, and the count is due on the right outlet after every packet that went
// into the stream, also one that completed no page, but for the one whose page failed.
static void filerec_written(t_filerec *x, long packets_before, int result)
{
    mailbox_deliver(x->mailbox);
    if (filerec_exiting)
        return;
    if (x->encoder.packets() - packets_before > (result < 0 ? 1 : 0)) {
        x->report_pages = 1;
        clock_delay(x->report_clock, 0);
    }
}

static void filerec_close_on_error(t_filerec *x)
{
    if (!x->file.is_open())
        return;
    x->file.close();
    console_post(x->mailbox, "file closed due to an error");
    x->report_closed = 1;
    clock_delay(x->report_clock, 0);
}

static void filerec_encoder_init(t_filerec *x)
{
    filerec_encoder_deinit(x);
    x->file.begin_stream();
    if (static_cast<t_float>(x->settings.rate) != sys_getsr())
        console_post(x->mailbox, "warning: resampling from %d to %.0f not supported",
                     x->settings.rate, sys_getsr());
    vorbis_tag tags[TAG_COUNT];
    for (int i = 0; i < TAG_COUNT; i++) {
        tag_key key = TAG_HEADER_ORDER[i];
        tags[i] = {tag_name(key), tag_field(*x, key)->c_str()};
    }
    int r = x->encoder.open(x->settings, tags, TAG_COUNT, FILEREC_ENCODER, serial_draw(x->serials),
                            [x](const ogg_page &page) { return x->file.write_header(page); });
    if (r == VORBIS_REFUSED) {
        console_post(x->mailbox,
                     "ogg/vorbis mode initialisation failed: invalid parameters for quality");
        return;
    }
    mailbox_deliver(x->mailbox);
    if (r < 0) {
        filerec_close_on_error(x);
        return;
    }
    x->drop_noted = 0;
    console_post(x->mailbox, "ogg/vorbis encoder (re)initialised");
}

// Ends the logical stream properly: what the encoder still holds is encoded and written, and
// the last page carries the end-of-stream mark. With no file to write into, or after a failed
// write, the encoder is only released.
static void filerec_encoder_deinit(t_filerec *x)
{
    if (!x->encoder.running())
        return;
    int r = 0;
    if (x->file.is_open()) {
        long packets = x->encoder.packets();
        r = x->encoder.finish([x](const ogg_page &page) { return filerec_write_audio(x, page); });
        filerec_written(x, packets, r);
    }
    else
        x->encoder.close();
    if (filerec_exiting)
        return;
    console_post(x->mailbox, "ogg/vorbis encoder closed");
    if (r < 0)
        filerec_close_on_error(x);
}

static void filerec_exit(void)
{
    filerec_exiting = true;
    for (t_filerec *x : filerec_live) {
        filerec_encoder_deinit(x);
        x->file.close();
    }
    filerec_live.clear();
}

// NaN passes unchanged, as the comparisons are false for it.
static inline t_float filerec_clip(t_sample v)
{
    return v > 1.f ? 1.f : v < -1.f ? -1.f : v;
}

// A Vorbis block moves the analysis on by at least FILEREC_SHORT_ADVANCE frames; analysing
// one more block per call than can arrive in it keeps the encoder up with the input, while
// the blocks are spread over the calls instead of several landing in one (the analysis of one
// block is what a signal routine call costs at its worst).
static const int FILEREC_SHORT_ADVANCE = 128;
// Should the encoder fall this many frames behind all the same, it catches up at once.
static const long FILEREC_BACKLOG_FRAMES = 4096;

// One block, clipped into -1..1, straight into the encoder, and the analysis paced.
static void filerec_encode(t_filerec *x, const t_sample *left, const t_sample *right, int n)
{
    float **pcm = x->encoder.buffer(n);
    for (int k = 0; k < n; k++)
        pcm[0][k] = filerec_clip(left[k]);
    if (x->encoder.channels() == 2)
        for (int k = 0; k < n; k++)
            pcm[1][k] = filerec_clip(right[k]);
    int blocks = x->encoder.backlog() + n > FILEREC_BACKLOG_FRAMES
        ? VORBIS_ALL_BLOCKS : 1 + n / FILEREC_SHORT_ADVANCE;
    long packets = x->encoder.packets();
    int r = x->encoder.wrote(
        n, [x](const ogg_page &page) { return filerec_write_audio(x, page); }, blocks);
    filerec_written(x, packets, r);
    if (r < 0)
        filerec_close_on_error(x);
}

static t_int *filerec_perform(t_int *w)
{
    const t_sample *left = reinterpret_cast<t_sample *>(w[1]);
    const t_sample *right = reinterpret_cast<t_sample *>(w[2]);
    t_filerec *x = reinterpret_cast<t_filerec *>(w[3]);
    int n = static_cast<int>(w[4]);
    if (x->file.is_open() && x->recording) {
        if (x->encoder.running())
            filerec_encode(x, left, right, n);
        else if (!x->drop_noted) {
            x->drop_noted = 1;
            console_post(x->mailbox, "encoder not set up: nothing is written to the file");
        }
    }
    return w + 5;
}

static void filerec_dsp(t_filerec *x, t_signal **sp)
{
    dsp_add(filerec_perform, 4, sp[0]->s_vec, sp[1]->s_vec, x, static_cast<t_int>(sp[0]->s_n));
}

static void filerec_open(t_filerec *x, t_symbol *name)
{
    // The stream belongs to the old file: it gets its rest there before that is closed (or is
    // dropped if that file is gone), never in the new one.
    filerec_encoder_deinit(x);
    // The outlet goes last, once the object is in its new state: a patch may answer it with
    // a message to this object. A write failure in that drain (or earlier in this tick) has
    // closed the file already; its 0, still waiting for the clock, must come before the 1.
    bool closed = x->file.is_open() || x->report_closed;
    x->report_closed = 0;
    if (x->file.is_open()) {
        x->file.close();
        console_error(x->mailbox, "file closed");
    }
    x->recording = 0;
    if (!x->file.open(name->s_name, x->open_flags)) {
        console_error(x->mailbox, "can not open \"%s\"", name->s_name);
        if (closed)
            outlet_float(x->obj.ob_outlet, 0);
        return;
    }
    console_post(x->mailbox, "\"%s \" opened", name->s_name);
    time_t now = time(nullptr);
    char text[64];
    x->date = ctime_r(&now, text) ? text : "";
    filerec_encoder_init(x);
    if (closed)
        outlet_float(x->obj.ob_outlet, 0);
    outlet_float(x->obj.ob_outlet, 1);
}

static void filerec_start(t_filerec *x)
{
    if (!x->file.is_open()) {
        console_post(x->mailbox, "no file selected");
        return;
    }
    if (x->recording) {
        console_post(x->mailbox, "already recording");
        return;
    }
    if (!x->encoder.running())
        filerec_encoder_init(x);
    x->drop_noted = 0;
    x->recording = 1;
    console_post(x->mailbox, "start recording");
}

static void filerec_stop(t_filerec *x)
{
    x->recording = 0;
    console_post(x->mailbox, "recording stoped");
    filerec_encoder_deinit(x);
}

static void filerec_mode(t_filerec *x, int flags, const char *name)
{
    x->open_flags = flags;
    if (x->file.is_open())
        console_post(x->mailbox, "mode set to %s: open a new file to make changes take effect",
                     name);
}

static void filerec_append(t_filerec *x)
{
    filerec_mode(x, FILEREC_MODE_APPEND, "append");
}

static void filerec_truncate(t_filerec *x)
{
    filerec_mode(x, FILEREC_MODE_TRUNCATE, "truncate");
}

static void filerec_restart(t_filerec *x)
{
    if (x->encoder.running()) {
        filerec_encoder_deinit(x);
        filerec_encoder_init(x);
    }
}

// The signal routine records one or two channels only, and the encoder needs a positive rate.
static bool filerec_format_ok(t_filerec *x, int rate, int channels)
{
    if (channels != 1 && channels != 2) {
        console_post(x->mailbox, "%d channels not supported: use 1 or 2", channels);
        return false;
    }
    if (rate < 1) {
        console_post(x->mailbox, "sample rate %d Hz not supported: use 1 Hz or more", rate);
        return false;
    }
    return true;
}

static void filerec_vorbis(t_filerec *x, t_floatarg rate, t_floatarg channels, t_floatarg max,
                           t_floatarg nominal, t_floatarg min)
{
    if (!filerec_format_ok(x, truncate_int(rate), truncate_int(channels)))
        return;
    vorbis_settings &s = x->settings;
    s.quality_mode = false;
    s.rate = truncate_int(rate);
    s.channels = truncate_int(channels);
    s.max_bitrate = truncate_int(max);
    s.nominal_bitrate = truncate_int(nominal);
    s.min_bitrate = truncate_int(min);
    console_post(x->mailbox, "%d channels @ %d Hz, bitrates: max. %d / nom. %d / min. %d",
                 s.channels, s.rate, s.max_bitrate, s.nominal_bitrate, s.min_bitrate);
    filerec_restart(x);
}

static void filerec_vbr(t_filerec *x, t_floatarg rate, t_floatarg channels, t_floatarg quality)
{
    if (!filerec_format_ok(x, truncate_int(rate), truncate_int(channels)))
        return;
    vorbis_settings &s = x->settings;
    s.quality_mode = true;
    s.rate = truncate_int(rate);
    s.channels = truncate_int(channels);
    s.quality = quality;
    console_post(x->mailbox, "%d channels @ %d Hz, quality %.2f", s.channels, s.rate, s.quality);
    filerec_restart(x);
}

static void filerec_comment(t_filerec *x, t_symbol *selector, int argc, t_atom *argv)
{
    tag_key key = tag_match(selector->s_name);
    if (argc < 1) {
        if (key == TAG_NONE)
            console_post(x->mailbox, "no method for %s", selector->s_name);
        else
            console_post(x->mailbox, "no value for %s: nothing changed", tag_name(key));
        return;
    }
    std::string value = tag_blank(atom_gensym(argv)->s_name, "=");
    if (key == TAG_NONE)
        console_post(x->mailbox, "no method for %s", selector->s_name);
    else {
        *tag_field(*x, key) = value;
        if (key == TAG_DATE)
            console_post(x->mailbox, "DATE=%s", value.c_str());
        else
            console_post(x->mailbox, "%s = %s", tag_name(key), value.c_str());
    }
    filerec_restart(x);
}

static void filerec_print(t_filerec *x)
{
    const vorbis_settings &s = x->settings;
    if (s.quality_mode)
        console_post(x->mailbox, "Ogg Vorbis encoder: %d channels @ %d Hz, quality %.2f",
                     s.channels, s.rate, s.quality);
    else
        console_post(x->mailbox, "Ogg Vorbis encoder: %d channels @ %d Hz, bitrates: max. %d, "
                     "nom. %d, min. %d", s.channels, s.rate, s.max_bitrate, s.nominal_bitrate,
                     s.min_bitrate);
    console_post(x->mailbox, "Ogg Vorbis comments:");
    const std::pair<const char *, const std::string *> lines[] = {
        {"TITLE", &x->title},         {"ARTIST", &x->artist},   {"PERFORMER", &x->performer},
        {"GENRE", &x->genre},         {"LOCATION", &x->location}, {"COPYRIGHT", &x->copyright},
        {"CONTACT", &x->contact},     {"DESCRIPTION", &x->description}, {"DATE", &x->date},
    };
    for (const auto &line : lines)
        console_post_plain(x->mailbox, "          %s = %s", line.first, line.second->c_str());
}

static void *filerec_new(void)
{
    t_filerec *x = reinterpret_cast<t_filerec *>(pd_new(filerec_class));
    inlet_new(&x->obj, &x->obj.ob_pd, gensym("signal"), gensym("signal"));
    outlet_new(&x->obj, gensym("float"));
    x->page_outlet = outlet_new(&x->obj, gensym("float"));
    x->mailbox = mailbox_new(&x->obj);
    new (&x->encoder) vorbis_encoder;
    new (&x->file) page_file(mailbox_outbox(x->mailbox));
    new (&x->settings) vorbis_settings;
    x->settings.rate = truncate_int(sys_getsr());
    x->open_flags = FILEREC_MODE_APPEND;
    x->page_count = 0;
    new (&x->title) std::string("ogg/vorbis stream");
    new (&x->genre) std::string("experimental");
    new (&x->description) std::string("ogg/vorbis stream recorded with pure-data using filerec~");
    new (&x->artist) std::string("pure-data");
    new (&x->location) std::string(FILEREC_LOCATION);
    new (&x->copyright) std::string();
    new (&x->performer) std::string();
    new (&x->contact) std::string();
    new (&x->date) std::string();
    x->report_clock = clock_new(x, VK_METHOD(filerec_report));
    filerec_live.push_back(x);
    console_post(x->mailbox, "ogg/vorbis recorder version 0.1c");
    return x;
}

static void filerec_free(t_filerec *x)
{
    filerec_live.erase(std::remove(filerec_live.begin(), filerec_live.end(), x), filerec_live.end());
    filerec_encoder_deinit(x);
    clock_free(x->report_clock);
    // A failed last write closed the file already; its 0 cannot wait for the clock.
    if (x->file.is_open() || x->report_closed) {
        x->file.close();
        outlet_float(x->obj.ob_outlet, 0);
    }
    using std::string;
    for (string *s : {&x->title, &x->genre, &x->description, &x->artist, &x->location,
                      &x->copyright, &x->performer, &x->contact, &x->date})
        s->~string();
    x->file.~page_file();
    x->encoder.~vorbis_encoder();
    mailbox_free(x->mailbox);
}

VK_EXPORT void filerec_tilde_setup(void)
{
    filerec_class = class_new(gensym("filerec~"), VK_NEW(filerec_new), VK_METHOD(filerec_free),
                              sizeof(t_filerec), CLASS_DEFAULT, A_NULL);
    CLASS_MAINSIGNALIN(filerec_class, t_filerec, inlet_scalar);
    class_sethelpsymbol(filerec_class, gensym("help-filerec~.pd"));
    class_addmethod(filerec_class, VK_METHOD(filerec_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(filerec_class, VK_METHOD(filerec_open), gensym("open"), A_SYMBOL, A_NULL);
    class_addmethod(filerec_class, VK_METHOD(filerec_start), gensym("start"), A_NULL);
    class_addmethod(filerec_class, VK_METHOD(filerec_stop), gensym("stop"), A_NULL);
    class_addmethod(filerec_class, VK_METHOD(filerec_append), gensym("append"), A_NULL);
    class_addmethod(filerec_class, VK_METHOD(filerec_truncate), gensym("truncate"), A_NULL);
    class_addmethod(filerec_class, VK_METHOD(filerec_vorbis), gensym("vorbis"), A_FLOAT, A_FLOAT,
                    A_FLOAT, A_FLOAT, A_FLOAT, A_NULL);
    class_addmethod(filerec_class, VK_METHOD(filerec_vbr), gensym("vbr"), A_FLOAT, A_FLOAT,
                    A_FLOAT, A_NULL);
    class_addmethod(filerec_class, VK_METHOD(filerec_print), gensym("print"), A_NULL);
    class_addanything(filerec_class, VK_METHOD(filerec_comment));
    std::atexit(filerec_exit);
}
