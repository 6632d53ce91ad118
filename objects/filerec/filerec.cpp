// filerec~: records its two signal inlets into an Ogg Vorbis file. The signal routine only
// copies both inlets into a ring; a worker per object (objects/filerec/filerec_worker) encodes
// what the ring holds and writes the pages to the file, and talks to Pd only through the
// object's outbox.
// This unit holds the Pd methods, the signal routine, the clocks and the outlets.
//
// Every message that concerns the stream or the file becomes a command at the ring's write
// position, which the worker carries out once it has encoded all the audio before it: a
// setting, a tag, `stop` or another file takes effect at the sample where the message came.
// The main thread's own console lines and outlet values wait in the same queue while commands
// are pending, so that the console keeps the order in which things happened.
#include "objects/filerec/filerec_worker.h"
#include "pd/mailbox.h"
#include "pd/numbers.h"
#include "pd/vkpd.h"
#include "threads/deadline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

static t_class *filerec_class;

// O_NONBLOCK serves the open alone (a named pipe without a reader fails at once); the writes
// block (page_file_open).
static const int FILEREC_MODE_APPEND = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK;
static const int FILEREC_MODE_TRUNCATE = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK;
static const char *const FILEREC_LOCATION = "https://puredata.info";

// How long the disk may stall before frames are dropped; the ring holds that much on top of
// the second that may wait for the worker's next look.
static constexpr double FILEREC_STALL_SECONDS = 4;
static constexpr double FILEREC_RING_SECONDS = FILEREC_STALL_SECONDS + FILEREC_WAKE_MS / 1000.0;
// How long `open` and `start` wait for the worker to finish what came before them (a drain
// takes milliseconds). Past it (a disk stalled for good), they go on with what the main thread
// knows, and do not wait again until the worker has got on. Batch mode waits longer: no sound
// card waits there, and the console's order is all that counts.
static constexpr int FILEREC_SETTLE_MS = 500;
static constexpr int FILEREC_BATCH_SETTLE_MS = 5000;
// How long deletion waits for the drain before it lets the worker finish on its own.
static constexpr int FILEREC_JOIN_MS = 100;
// How long quitting Pd waits, for all recorders together, for their files to be finished.
static constexpr int FILEREC_EXIT_MS = 3000;
// Batch mode: once the ring holds this many frames, the signal routine waits until the worker
// has encoded them all (a handover costs two thread switches, which this many frames make
// small beside libvorbis's work). It gives up a wait after FILEREC_BATCH_WAIT_MS (a stalled
// disk), dropping frames then as in real time until the worker has caught up.
static constexpr int FILEREC_BATCH_FRAMES = 1024;
static constexpr int FILEREC_BATCH_WAIT_MS = 2000;

struct t_filerec {
    t_object obj;
    // Main thread only (methods, clocks and the signal routine all run there).
    t_outlet *page_outlet = nullptr;
    t_mailbox *box = nullptr;        // the console: the worker's lines and ours, in order
    t_canvas *canvas = nullptr;      // the patch that holds the object: relative names go there
    t_clock *report_clock = nullptr; // sends the 0 of a file that a failed write closed
    t_clock *drop_clock = nullptr;   // posts the line of a stall that has ended
    std::shared_ptr<filerec_session> session;
    std::shared_ptr<sample_ring> ring; // where the signal routine writes
    bool batch = false;
    bool recording = false;   // the signal routine writes into the ring
    bool file_open = false;   // a file is open, as far as the main thread knows
    bool stream = false;      // a logical stream may run, as far as the main thread knows
    bool batch_stuck = false; // batch mode: a wait for the worker gave up
    bool settle_gave_up = false; // a wait for the worker's commands gave up ...
    uint64_t stuck_at = 0;       // ... when it had done this many
    uint32_t generation = 0;  // files opened so far
    long long dropped = 0;    // frames dropped in the stall going on
    long long drop_report = 0; // frames of the stall that ended, for drop_clock
    vorbis_settings settings; // for the next stream; channels 1: left inlet alone, 2: both
    std::string title = "ogg/vorbis stream";
    std::string genre = "experimental";
    std::string description = "ogg/vorbis stream recorded with pure-data using filerec~";
    std::string artist = "pure-data";
    std::string location = FILEREC_LOCATION;
    std::string copyright;
    std::string performer;
    std::string contact;
    std::string date;
    int open_flags = FILEREC_MODE_APPEND; // for the next open
    t_float inlet_scalar = 0; // the left inlet's number while no signal is connected
};

// Pd's quit frees no object, so a recording still running would lose what the encoder holds
// and its end-of-stream page: an exit handler finishes the files of the live objects and
// waits for the workers that deletions let go.
static std::vector<t_filerec *> filerec_live;
static std::vector<std::weak_ptr<filerec_session>> filerec_gone;

// ---------------------------------------------------------------- main thread

static void filerec_queue(t_filerec *x, filerec_command c)
{
    c.position = x->ring->write_position();
    filerec_queue(*x->session, std::move(c));
}

static void filerec_queue_op(t_filerec *x, filerec_op op)
{
    filerec_command c{op};
    filerec_queue(x, std::move(c));
}

// The main thread's view follows the worker's once it has nothing left to do.
static void filerec_sync(t_filerec *x, worker_lock &)
{
    filerec_session &s = *x->session;
    if (!s.commands.empty())
        return;
    x->file_open = s.has_file;
    x->stream = s.has_stream;
}

static void filerec_look(t_filerec *x)
{
    worker_lock lock(x->session->worker.mutex);
    filerec_sync(x, lock);
}

// Waits until the worker has done what was asked before, within FILEREC_SETTLE_MS.
static void filerec_settle(t_filerec *x)
{
    filerec_session &s = *x->session;
    worker_lock lock(s.worker.mutex);
    if (!s.commands.empty() && !(x->settle_gave_up && s.done == x->stuck_at)) {
        filerec_wake(s, lock);
        x->settle_gave_up = !worker_wait(s.worker, lock,
                                         x->batch ? FILEREC_BATCH_SETTLE_MS : FILEREC_SETTLE_MS,
                                         [&s] { return s.commands.empty(); });
        x->stuck_at = s.done;
    }
    filerec_sync(x, lock);
}

// The last step of a method (its outlet values may make the patch delete the object): in
// batch mode the worker keeps up with the messages as with the audio, and what it queued
// comes out now.
static void filerec_done(t_filerec *x)
{
    if (x->batch)
        filerec_settle(x);
    mailbox_deliver(x->box);
}

static void filerec_report(t_filerec *x)
{
    if (x->session->report_closed.exchange(false))
        mailbox_outlet(x->box, x->obj.ob_outlet, 0);
}

static void filerec_drop_line(t_filerec *x)
{
    long long frames = x->drop_report;
    x->drop_report = 0;
    if (frames > 0)
        console_post(x->box, "disk too slow: %lld frames dropped", frames);
}

// Recording ends during a stall: that stall is over too.
static void filerec_stall_over(t_filerec *x)
{
    x->drop_report += x->dropped;
    x->dropped = 0;
    x->batch_stuck = false;
    filerec_drop_line(x);
}

static void filerec_set_recording(t_filerec *x, bool on)
{
    x->recording = on;
    x->session->recording.store(on);
    // A worker that went to sleep without a limit, before this store, must start looking.
    if (on) {
        worker_lock lock(x->session->worker.mutex);
        filerec_wake(*x->session, lock);
    }
}

static filerec_stream_setup filerec_current_setup(t_filerec *x)
{
    filerec_stream_setup setup;
    setup.settings = x->settings;
    for (int i = 0; i < TAG_COUNT; i++)
        setup.tags[i] = *tag_field(*x, TAG_HEADER_ORDER[i]);
    setup.host_rate = sys_getsr();
    return setup;
}

static void filerec_stream_command(t_filerec *x, filerec_op op)
{
    filerec_command c{op};
    c.setup = filerec_current_setup(x);
    filerec_queue(x, std::move(c));
    x->stream = true;
}

static void filerec_end_stream(t_filerec *x)
{
    filerec_queue_op(x, filerec_op::end);
    x->stream = false;
}

// From here on the main thread answers for the 0 of the file it has open: the result is
// whether one is due (a file open, or a failure's 0 still waiting for the clock).
static bool filerec_take_over_close(t_filerec *x)
{
    filerec_session &s = *x->session;
    {
        worker_lock lock(s.worker.mutex);
        s.main_generation = 0;
    }
    bool failed = s.report_closed.exchange(false);
    return x->file_open || failed;
}

// ---------------------------------------------------------------- signal routine

// Batch mode: the worker is asked to look, and waited for until `ready()` (tested with its
// mutex held), within FILEREC_BATCH_WAIT_MS.
template <class Ready> static bool filerec_batch_wait(t_filerec *x, Ready ready)
{
    filerec_session &s = *x->session;
    worker_lock lock(s.worker.mutex);
    filerec_wake(s, lock);
    if (worker_wait(s.worker, lock, FILEREC_BATCH_WAIT_MS, ready))
        return true;
    x->batch_stuck = true;
    return false;
}

static void filerec_record(t_filerec *x, const t_sample *left, const t_sample *right, int n)
{
    sample_ring &ring = *x->ring;
    const float *vectors[2] = {left, right};
    size_t samples = 2 * static_cast<size_t>(n);
    size_t batch_ahead = 2 * static_cast<size_t>(FILEREC_BATCH_FRAMES);
    bool written = ring.write_frames(vectors, 2, n);
    if (!written && x->batch && !x->batch_stuck && samples <= ring.capacity())
        written = filerec_batch_wait(x, [&] { return ring.writable() >= samples; }) &&
            ring.write_frames(vectors, 2, n);
    if (!written) {
        x->dropped += n;
        return;
    }
    if (x->dropped) {
        x->drop_report += x->dropped;
        x->dropped = 0;
        clock_delay(x->drop_clock, 0);
    }
    if (!x->batch)
        return;
    if (ring.readable() < batch_ahead)
        x->batch_stuck = false;
    else if (!x->batch_stuck)
        filerec_batch_wait(x, [&] { return ring.readable() == 0; });
}

static t_int *filerec_perform(t_int *w)
{
    const t_sample *left = reinterpret_cast<t_sample *>(w[1]);
    const t_sample *right = reinterpret_cast<t_sample *>(w[2]);
    t_filerec *x = reinterpret_cast<t_filerec *>(w[3]);
    int n = static_cast<int>(w[4]);
    if (x->recording)
        filerec_record(x, left, right, n);
    return w + 5;
}

static size_t filerec_ring_samples(double rate, int block)
{
    return 2 * (static_cast<size_t>(std::ceil(FILEREC_RING_SECONDS * std::max(rate, 1.0))) +
                static_cast<size_t>(std::max(block, 1)));
}

static void filerec_dsp(t_filerec *x, t_signal **sp)
{
    // A higher rate than the ring was made for: a larger one takes over where the audio
    // written so far ends.
    size_t want = filerec_ring_samples(sp[0]->s_sr, sp[0]->s_n);
    if (x->ring->capacity() < want) {
        auto ring = std::make_shared<sample_ring>();
        if (ring->allocate(want)) {
            filerec_command c{filerec_op::ring};
            c.ring = ring;
            filerec_queue(x, std::move(c));
            x->ring = std::move(ring);
        }
        else
            console_error(x->box, "out of memory!");
    }
    dsp_add(filerec_perform, 4, sp[0]->s_vec, sp[1]->s_vec, x, static_cast<t_int>(sp[0]->s_n));
}

// ---------------------------------------------------------------- methods

static void filerec_open(t_filerec *x, t_symbol *name)
{
    filerec_look(x);
    filerec_stall_over(x);
    // The stream belongs to the old file: it gets its rest there before that is closed (or is
    // dropped if that file is gone), never in the new one.
    if (x->stream)
        filerec_end_stream(x);
    filerec_set_recording(x, false);
    filerec_settle(x);
    // A write failure in that drain (or earlier) has closed the file already; its 0 must come
    // before the 1, and only once.
    bool closed = filerec_take_over_close(x);
    if (x->file_open) {
        filerec_queue_op(x, filerec_op::close);
        x->file_open = false;
        console_error(x->box, "file closed");
    }
    // A relative name goes beside the patch, as writesf~ has it.
    char path[MAXPDSTRING];
    if (x->canvas)
        canvas_makefilename(x->canvas, name->s_name, path, MAXPDSTRING);
    else
        snprintf(path, sizeof path, "%s", name->s_name);
    int fd = page_file_open(path, x->open_flags);
    if (fd < 0) {
        console_error(x->box, "can not open \"%s\"", name->s_name);
        if (closed)
            mailbox_outlet(x->box, x->obj.ob_outlet, 0);
        filerec_done(x);
        return;
    }
    console_post(x->box, "\"%s \" opened", name->s_name);
    x->date = tag_date(time(nullptr));
    filerec_command c{filerec_op::file};
    c.fd = fd;
    c.generation = ++x->generation;
    {
        worker_lock lock(x->session->worker.mutex);
        x->session->main_generation = c.generation;
    }
    filerec_queue(x, std::move(c));
    x->file_open = true;
    filerec_stream_command(x, filerec_op::begin);
    // The outlet goes last, once the object is in its new state: a patch may answer it with
    // a message to this object.
    if (closed)
        mailbox_outlet(x->box, x->obj.ob_outlet, 0);
    mailbox_outlet(x->box, x->obj.ob_outlet, 1);
    filerec_done(x);
}

static void filerec_start(t_filerec *x)
{
    // Knows whether the file is still there once the worker has written what came before.
    filerec_settle(x);
    if (!x->file_open)
        console_post(x->box, "no file selected");
    else if (x->recording)
        console_post(x->box, "already recording");
    else {
        filerec_stream_command(x, filerec_op::ensure);
        filerec_set_recording(x, true);
        console_post(x->box, "start recording");
    }
    filerec_done(x);
}

// Returns at once: the worker drains the stream into the file on its own.
static void filerec_stop(t_filerec *x)
{
    filerec_look(x);
    filerec_stall_over(x);
    filerec_set_recording(x, false);
    console_post(x->box, "recording stoped");
    if (x->stream)
        filerec_end_stream(x);
    filerec_done(x);
}

static void filerec_mode(t_filerec *x, int flags, const char *name)
{
    filerec_look(x);
    x->open_flags = flags;
    if (x->file_open)
        console_post(x->box, "mode set to %s: open a new file to make changes take effect", name);
    filerec_done(x);
}

static void filerec_append(t_filerec *x)
{
    filerec_mode(x, FILEREC_MODE_APPEND, "append");
}

static void filerec_truncate(t_filerec *x)
{
    filerec_mode(x, FILEREC_MODE_TRUNCATE, "truncate");
}

// A running stream ends and a new one begins with what is set now.
static void filerec_restart(t_filerec *x)
{
    if (x->stream)
        filerec_stream_command(x, filerec_op::restart);
    filerec_done(x);
}

// The signal routine records one or two channels only, and the encoder needs a positive rate.
static bool filerec_format_ok(t_filerec *x, int rate, int channels)
{
    if (channels != 1 && channels != 2) {
        console_post(x->box, "%d channels not supported: use 1 or 2", channels);
        return false;
    }
    if (rate < 1) {
        console_post(x->box, "sample rate %d Hz not supported: use 1 Hz or more", rate);
        return false;
    }
    return true;
}

static void filerec_vorbis(t_filerec *x, t_floatarg rate, t_floatarg channels, t_floatarg max,
                           t_floatarg nominal, t_floatarg min)
{
    filerec_look(x);
    if (!filerec_format_ok(x, truncate_int(rate), truncate_int(channels))) {
        filerec_done(x);
        return;
    }
    vorbis_settings &s = x->settings;
    s.quality_mode = false;
    s.rate = truncate_int(rate);
    s.channels = truncate_int(channels);
    s.max_bitrate = truncate_int(max);
    s.nominal_bitrate = truncate_int(nominal);
    s.min_bitrate = truncate_int(min);
    console_post(x->box, "%d channels @ %d Hz, bitrates: max. %d / nom. %d / min. %d", s.channels,
                 s.rate, s.max_bitrate, s.nominal_bitrate, s.min_bitrate);
    filerec_restart(x);
}

static void filerec_vbr(t_filerec *x, t_floatarg rate, t_floatarg channels, t_floatarg quality)
{
    filerec_look(x);
    if (!filerec_format_ok(x, truncate_int(rate), truncate_int(channels))) {
        filerec_done(x);
        return;
    }
    vorbis_settings &s = x->settings;
    s.quality_mode = true;
    s.rate = truncate_int(rate);
    s.channels = truncate_int(channels);
    s.quality = quality;
    console_post(x->box, "%d channels @ %d Hz, quality %.2f", s.channels, s.rate, s.quality);
    filerec_restart(x);
}

static void filerec_comment(t_filerec *x, t_symbol *selector, int argc, t_atom *argv)
{
    filerec_look(x);
    tag_key key = tag_match(selector->s_name);
    if (argc < 1) {
        if (key == TAG_NONE)
            console_post(x->box, "no method for %s", selector->s_name);
        else
            console_post(x->box, "no value for %s: nothing changed", tag_name(key));
        filerec_done(x);
        return;
    }
    std::string value = tag_blank(atom_gensym(argv)->s_name, "=");
    if (key == TAG_NONE)
        console_post(x->box, "no method for %s", selector->s_name);
    else {
        *tag_field(*x, key) = value;
        if (key == TAG_DATE)
            console_post(x->box, "DATE=%s", value.c_str());
        else
            console_post(x->box, "%s = %s", tag_name(key), value.c_str());
    }
    filerec_restart(x);
}

static void filerec_print(t_filerec *x)
{
    const vorbis_settings &s = x->settings;
    if (s.quality_mode)
        console_post(x->box, "Ogg Vorbis encoder: %d channels @ %d Hz, quality %.2f", s.channels,
                     s.rate, s.quality);
    else
        console_post(x->box, "Ogg Vorbis encoder: %d channels @ %d Hz, bitrates: max. %d, "
                     "nom. %d, min. %d", s.channels, s.rate, s.max_bitrate, s.nominal_bitrate,
                     s.min_bitrate);
    console_post(x->box, "Ogg Vorbis comments:");
    const std::pair<const char *, const std::string *> lines[] = {
        {"TITLE", &x->title},         {"ARTIST", &x->artist},   {"PERFORMER", &x->performer},
        {"GENRE", &x->genre},         {"LOCATION", &x->location}, {"COPYRIGHT", &x->copyright},
        {"CONTACT", &x->contact},     {"DESCRIPTION", &x->description}, {"DATE", &x->date},
    };
    for (const auto &line : lines)
        console_post_plain(x->box, "          %s = %s", line.first, line.second->c_str());
    filerec_done(x);
}

// The stream finished and the file closed on the worker, which then quits.
static void filerec_finish_all(t_filerec *x)
{
    filerec_set_recording(x, false);
    filerec_end_stream(x);
    filerec_queue_op(x, filerec_op::close);
    worker_request(x->session->worker, vk_request::quit);
}

static void filerec_exit(void)
{
    using clock = std::chrono::steady_clock;
    clock::time_point deadline = clock::now() + std::chrono::milliseconds(FILEREC_EXIT_MS);
    for (t_filerec *x : filerec_live) {
        {
            worker_lock lock(x->session->worker.mutex);
            x->session->exiting = true;
        }
        filerec_finish_all(x);
    }
    for (const auto &gone : filerec_gone)
        if (std::shared_ptr<filerec_session> s = gone.lock()) {
            worker_lock lock(s->worker.mutex);
            s->exiting = true;
        }
    // What the workers still say (a failed write's line) is printed; nothing else goes out.
    for (t_filerec *x : filerec_live) {
        worker_join_within(x->session->worker, ms_until(deadline));
        mailbox_free(x->box);
        x->box = nullptr;
    }
    filerec_live.clear();
    for (const auto &gone : filerec_gone)
        if (std::shared_ptr<filerec_session> s = gone.lock()) {
            worker_lock lock(s->worker.mutex);
            worker_wait(s->worker, lock, ms_until(deadline), [&s] { return s->worker.finished; });
        }
}

static void *filerec_new(void)
{
    t_filerec *x = vk_object_new<t_filerec>(filerec_class);
    inlet_new(&x->obj, &x->obj.ob_pd, gensym("signal"), gensym("signal"));
    outlet_new(&x->obj, gensym("float"));
    x->page_outlet = outlet_new(&x->obj, gensym("float"));
    x->report_clock = clock_new(x, VK_METHOD(filerec_report));
    x->drop_clock = clock_new(x, VK_METHOD(filerec_drop_line));
    x->batch = vk_host_batch();
    x->canvas = canvas_getcurrent();
    x->settings.rate = truncate_int(sys_getsr());
    x->box = mailbox_new(&x->obj);
    x->ring = std::make_shared<sample_ring>();
    if (x->box)
        x->session = std::make_shared<filerec_session>(mailbox_share(x->box), x->page_outlet,
                                                       x->report_clock);
    std::shared_ptr<filerec_session> s = x->session;
    if (!s || !filerec_session_setup(*s, x->ring) ||
        !worker_start(s->worker, "filerec~", [s] { filerec_work(*s); })) {
        // There may be no mailbox to say it through. pd_free frees the clocks and outlets
        // made above; the free method skips what is missing.
        console_error_unboxed(&x->obj, true, "out of memory!");
        pd_free(&x->obj.ob_pd);
        return nullptr;
    }
    // Our lines and outlet values wait behind the commands that came before them.
    mailbox_hold(x->box, [x](outbox_item &said) {
        return filerec_hold(*x->session, said, x->ring->write_position());
    });
    // Without its ring the object records nothing (every frame is dropped).
    if (!x->ring->allocate(filerec_ring_samples(sys_getsr(), 64)))
        console_error(x->box, "out of memory!");
    filerec_gone.erase(std::remove_if(filerec_gone.begin(), filerec_gone.end(),
                                      [](const std::weak_ptr<filerec_session> &g) {
                                          return g.expired();
                                      }),
                       filerec_gone.end());
    filerec_live.push_back(x);
    console_post(x->box, "ogg/vorbis recorder version 0.1c");
    return x;
}

// The worker drains the ring and the encoder into the file and closes it; deletion waits for
// that within FILEREC_JOIN_MS and otherwise lets the worker finish on its own.
static void filerec_free(t_filerec *x)
{
    filerec_live.erase(std::remove(filerec_live.begin(), filerec_live.end(), x),
                       filerec_live.end());
    bool closed = false;
    bool joined = true;
    if (x->session && x->session->worker.started) {
        filerec_look(x);
        filerec_stall_over(x);
        closed = filerec_take_over_close(x);
        filerec_finish_all(x);
        joined = worker_join_within(x->session->worker, FILEREC_JOIN_MS);
        if (!joined)
            filerec_gone.push_back(x->session);
    }
    if (x->box) {
        if (joined)
            mailbox_free(x->box);
        else
            mailbox_orphan(x->box);
    }
    if (x->report_clock)
        clock_free(x->report_clock);
    if (x->drop_clock)
        clock_free(x->drop_clock);
    // After the drain's lines, as the object's last word.
    if (closed)
        outlet_float(x->obj.ob_outlet, 0);
    vk_object_destroy(x);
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
