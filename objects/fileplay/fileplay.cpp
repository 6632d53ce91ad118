// fileplay~: plays an Ogg Vorbis file from disk on two signal outlets and reports the play
// position. A worker per open file reads and decodes it at least a second ahead into a ring
// of left/right frames (objects/fileplay/fileplay_worker, over filedecoder); the signal
// routine only copies from the ring.
#include "objects/fileplay/filedecoder.h"
#include "objects/fileplay/fileplay_worker.h"
#include "objects/fileplay/playring.h"
#include "pd/mailbox.h"
#include "pd/vkpd.h"
#include "threads/ring.h"
#include "threads/worker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

static constexpr int FILEPLAY_REPORT_MS = 250;
// How long deleting the object, or opening another file, waits for the worker to finish
// before letting it go: long enough for a worker that sleeps or decodes, short enough for
// Pd's audio, since a read of a stalled pipe or disk may not return for a long time.
static constexpr int FILEPLAY_JOIN_MS = 5;
// A batch-mode wait for the worker, between looks at whether it still runs.
static constexpr int FILEPLAY_BATCH_SLICE_MS = 1000;

static t_class *fileplay_class;

struct t_fileplay {
    t_object obj;
    // Main thread only (methods, clocks and the signal routine all run there).
    t_outlet *position_outlet = nullptr;
    t_clock *clock = nullptr;     // position reports, every FILEPLAY_REPORT_MS while playing
    t_clock *end_clock = nullptr; // posts the end-of-file line outside the signal routine
    t_mailbox *box = nullptr;     // console lines, the worker's and ours, in order
    t_canvas *canvas = nullptr;   // the patch that holds the object: relative names start there
    std::shared_ptr<fileplay_session> session; // the open file, if any
    sample_ring *ring = nullptr;  // the session's ring, as the signal routine reads it
    filedecoder_facts facts;      // the session's
    bool batch = false;
    bool playing = false;
    bool resample = true;         // files at another rate than Pd's are converted
    uint32_t generation = 0;      // the run asked for last
    fileplay_command asked;       // ... and where it begins
    bool switched = false;        // the signal routine reads that run's frames
    bool primed = false;          // ... and enough of them lay ahead to start
    bool fresh = false;           // the run is open's first and nothing of it has played
    bool nudged = false;          // batch mode: the worker was told that the ring runs low
    uint32_t end_told = 0;        // the run whose end was posted
    float position = 0;           // the last report, in seconds
    int block = 64;
    int rate = 44100;
    int start_frames = 0;
    playring_levels levels{};
};

// ---------------------------------------------------------------- main thread

static bool fileplay_has_file(t_fileplay *x)
{
    return x->session && !x->session->closed.load(std::memory_order_acquire);
}

// The session's worker is asked to close the file and end; it is joined if it does so
// promptly, and otherwise let go with the session, which it then owns.
static void fileplay_retire(t_fileplay *x)
{
    std::shared_ptr<fileplay_session> s = std::move(x->session);
    x->ring = nullptr;
    if (!s)
        return;
    {
        worker_lock lock(s->worker.mutex);
        s->out = nullptr;
        worker_request_locked(s->worker, lock, vk_request::quit);
    }
    worker_join_within(s->worker, FILEPLAY_JOIN_MS);
}

// A new run from `c`'s place; the signal routine plays silence (in batch mode: waits) until
// its first frames are in.
static void fileplay_ask(t_fileplay *x, fileplay_command c, std::shared_ptr<sample_ring> ring)
{
    fileplay_session &s = *x->session;
    c.generation = ++x->generation;
    c.convert_rate = x->resample ? x->rate : 0;
    x->asked = c;
    x->switched = x->primed = x->fresh = false;
    worker_lock lock(s.worker.mutex);
    s.command = c;
    if (ring)
        s.handed = std::move(ring);
    worker_request_locked(s.worker, lock, vk_request::run);
}

static void fileplay_ask_seconds(t_fileplay *x, double seconds, bool seek)
{
    fileplay_command c;
    c.from = seek ? fileplay_from::seconds : fileplay_from::here;
    c.seconds = seconds;
    fileplay_ask(x, c, nullptr);
}

// The time of the frame to be heard next: where the run asked for begins until its frames
// play, then what the worker's marks say of the ring's read position.
static bool fileplay_heard(t_fileplay *x, double *seconds, ogg_int64_t *pcm)
{
    *seconds = x->asked.seconds;
    if (!x->session || !x->switched)
        return false;
    fileplay_session &s = *x->session;
    worker_lock lock(s.worker.mutex);
    return s.marks.at(x->ring->read_position(), seconds, pcm);
}

static void fileplay_tick(t_fileplay *x)
{
    // Re-arm first, so that a patch answering the report with "stop" really stops the reports.
    clock_delay(x->clock, FILEPLAY_REPORT_MS);
    double seconds;
    ogg_int64_t pcm;
    fileplay_heard(x, &seconds, &pcm);
    x->position = static_cast<float>(seconds);
    outlet_float(x->position_outlet, x->position);
}

static void fileplay_end(t_fileplay *x)
{
    console_post(x->box, "end of file detected, stopping");
}

static void *fileplay_new(t_floatarg)
{
    t_fileplay *x = vk_object_new<t_fileplay>(fileplay_class);
    outlet_new(&x->obj, gensym("signal"));
    outlet_new(&x->obj, gensym("signal"));
    x->position_outlet = outlet_new(&x->obj, gensym("float"));
    x->clock = clock_new(x, VK_METHOD(fileplay_tick));
    x->end_clock = clock_new(x, VK_METHOD(fileplay_end));
    x->batch = vk_host_batch();
    x->canvas = canvas_getcurrent();
    x->rate = sys_getsr() > 0 ? static_cast<int>(sys_getsr()) : 44100;
    x->start_frames = playring_start_frames(x->rate, x->block);
    x->levels = playring_ahead(x->rate, x->block, x->batch);
    x->box = mailbox_new(&x->obj);
    if (!x->box) {
        console_post_unboxed(&x->obj, "could not allocate buffer");
        // Frees the clocks and outlets made above; the free method skips the missing box.
        pd_free(&x->obj.ob_pd);
        return nullptr;
    }
    console_post(x->box, "ogg/vorbis file reader version 0.2b");
    return x;
}

static void fileplay_free(t_fileplay *x)
{
    if (x->box && fileplay_has_file(x))
        console_post(x->box, "closing file");
    fileplay_retire(x);
    mailbox_free(x->box);
    clock_free(x->clock);
    clock_free(x->end_clock);
    vk_object_destroy(x);
}

// `name` as readsf~ finds it: beside the patch, then along Pd's search path (canvas_open),
// and last in the folder Pd was started from, for patches that relied on that. An absolute
// name is opened as it is. Null when none of them opens.
static FILE *fileplay_find(t_fileplay *x, const char *name)
{
    if (x->canvas) {
        char dir[MAXPDSTRING];
        char *base = nullptr;
        int fd = canvas_open(x->canvas, name, "", dir, &base, MAXPDSTRING, 1);
        if (fd >= 0) {
            if (FILE *file = fdopen(fd, "r"))
                return file;
            sys_close(fd);
        }
    }
    return std::fopen(name, "r");
}

// The one line of a name that nothing opened: where it was looked for.
static void fileplay_not_found(t_fileplay *x, const char *name)
{
    int failure = errno;
    if (sys_isabsolutepath(name) || !x->canvas) {
        console_post(x->box, "error: could not open \"%s\": %s", name, std::strerror(failure));
        return;
    }
    char cwd[MAXPDSTRING];
    std::string start = getcwd(cwd, sizeof cwd) ? cwd : "?";
    console_post(x->box, "error: could not find \"%s\" beside the patch (%s), on Pd's search "
                 "path or in the folder Pd was started from (%s)", name,
                 canvas_getdir(x->canvas)->s_name, start.c_str());
}

// A session with its ring and `file` opened into its decoder (which then owns it); null when
// the file is no Ogg Vorbis file (or memory ran out, which it says).
static std::shared_ptr<fileplay_session> fileplay_session_new(t_fileplay *x, FILE *file)
{
    auto s = std::make_shared<fileplay_session>();
    auto ring = std::make_shared<sample_ring>();
    // Only the worker writes: the pages come in as it decodes.
    if (!ring->allocate(playring_capacity(x->rate, x->block), true)) {
        std::fclose(file);
        console_post(x->box, "could not allocate buffer");
        return nullptr;
    }
    if (!filedecoder_open(s->decoder, file))
        return nullptr;
    s->facts = filedecoder_facts_of(s->decoder);
    s->ring = ring;
    s->worker_ring = ring;
    s->out = mailbox_share(x->box);
    s->levels = x->levels;
    return s;
}

// The worker's body holds the session, so that it may outlive the object.
static bool fileplay_session_start(const std::shared_ptr<fileplay_session> &s)
{
    return worker_start(s->worker, "fileplay~", [s] { fileplay_work(*s); });
}

static void fileplay_open(t_fileplay *x, t_symbol *name)
{
    x->playing = false;
    // A new file starts without the previous one's reports or end line.
    clock_unset(x->clock);
    clock_unset(x->end_clock);
    bool had_file = fileplay_has_file(x);
    fileplay_retire(x);
    // Whatever the old worker said comes before what this file prints.
    mailbox_deliver(x->box);
    if (had_file)
        console_post(x->box, "previous file closed");
    FILE *file = fileplay_find(x, name->s_name);
    if (!file) {
        fileplay_not_found(x, name->s_name);
        outlet_float(x->position_outlet, 0);
        return;
    }
    std::shared_ptr<fileplay_session> s = fileplay_session_new(x, file);
    // The decoder is set up before the 0 goes out, so that whatever the patch sends back from
    // that outlet finds the object either with a file or without one, never in between.
    if (s) {
        x->session = s;
        x->ring = s->ring.get();
        x->facts = s->facts;
        // The first run reads from the beginning, so that `resume` and `start` play at once.
        // It seeks there too: unless told to, libvorbisfile 1.3.7 begins some chained files
        // (a mono section before a stereo one, for one) at their second section.
        fileplay_ask_seconds(x, 0, x->facts.seekable);
        x->fresh = true;
    }
    console_post(x->box, "file \"%s\" opened", name->s_name);
    outlet_float(x->position_outlet, 0);
    if (!s) {
        console_post(x->box, "error: could not open \"%s\" as an OggVorbis file", name->s_name);
        console_post(x->box, "file closed due to error");
        return;
    }
    // A patch may have opened something else from the outlet meanwhile, or failed to.
    if (x->session != s)
        return;
    filedecoder_print(s->decoder, name->s_name, mailbox_outbox(x->box));
    mailbox_deliver(x->box);
    // From here on the decoder is the worker's.
    if (!fileplay_session_start(s)) {
        fileplay_retire(x);
        console_post(x->box, "file closed due to error");
    }
}

static void fileplay_start(t_fileplay *x)
{
    if (!fileplay_has_file(x)) {
        console_post(x->box, "no file open (ignored)");
        return;
    }
    bool rewinds = filedecoder_seek_accepted(x->facts, 0.0);
    if (!rewinds)
        console_post(x->box, "could not rewind file to beginning");
    console_post(x->box, "START");
    // Open's first run already begins at the beginning. Otherwise a stream that cannot
    // rewind plays on from where its decoder stands, without what the ring held.
    if (!x->fresh)
        fileplay_ask_seconds(x, 0, rewinds);
    clock_delay(x->clock, 0);
    x->playing = true;
}

static void fileplay_resume(t_fileplay *x)
{
    if (!fileplay_has_file(x)) {
        console_post(x->box, "no file open (ignored)");
        return;
    }
    x->playing = true;
    clock_delay(x->clock, 0);
    console_post(x->box, "RESUME");
}

static void fileplay_seek(t_fileplay *x, t_floatarg seconds)
{
    if (!fileplay_has_file(x))
        return;
    if (!filedecoder_seek_accepted(x->facts, seconds)) {
        console_post(x->box, "could not set playing position to %g seconds", seconds);
        return;
    }
    console_post(x->box, "playing position set to %g seconds", seconds);
    fileplay_ask_seconds(x, seconds, true);
}

static void fileplay_stop(t_fileplay *x)
{
    if (x->playing)
        console_post(x->box, "STOP");
    x->playing = false;
    clock_unset(x->clock);
}

static void fileplay_float(t_fileplay *x, t_floatarg number)
{
    if (number != 0)
        fileplay_start(x);
    else
        fileplay_stop(x);
}

// ---------------------------------------------------------------- signal routine

// Batch mode: no sound card waits, so the routine waits for the worker instead of playing
// silence, until the run asked for has begun and holds a block, or has ended.
static void fileplay_batch_wait(t_fileplay *x, int n)
{
    fileplay_session &s = *x->session;
    sample_ring &ring = *x->ring;
    auto ready = [&] {
        if (s.begin_generation.load(std::memory_order_acquire) != x->generation)
            return false;
        if (s.end_generation.load(std::memory_order_acquire) == x->generation)
            return true;
        uint64_t from = std::max(ring.read_position(),
                                 s.begin_position.load(std::memory_order_relaxed));
        return ring.write_position() - from >= static_cast<uint64_t>(PLAYRING_SLOTS) * n;
    };
    if (ready())
        return;
    worker_lock lock(s.worker.mutex);
    while (!ready() && !s.worker.finished) {
        if (s.worker.request == vk_request::nothing)
            worker_request_locked(s.worker, lock, vk_request::run);
        worker_wait(s.worker, lock, FILEPLAY_BATCH_SLICE_MS,
                    [&] { return ready() || s.worker.finished; });
    }
}

// Batch mode: the worker is woken once the ring runs below its low level, so that it reads
// while the routine plays rather than only while it waits.
static void fileplay_batch_nudge(t_fileplay *x)
{
    size_t low = static_cast<size_t>(PLAYRING_SLOTS) * x->levels.low;
    if (x->ring->readable() >= low) {
        x->nudged = false;
        return;
    }
    if (x->nudged)
        return;
    x->nudged = true;
    fileplay_session &s = *x->session;
    worker_lock lock(s.worker.mutex);
    if (s.worker.request == vk_request::nothing)
        worker_request_locked(s.worker, lock, vk_request::run);
}

static void fileplay_ended(t_fileplay *x, const fileplay_session &s)
{
    x->playing = false;
    clock_unset(x->clock);
    if (s.end_failed.load(std::memory_order_relaxed) || x->end_told == x->generation)
        return;
    x->end_told = x->generation;
    clock_delay(x->end_clock, 0);
}

// Skips what the ring holds of older runs; true once the run asked for has begun.
static bool fileplay_switch(t_fileplay *x)
{
    if (x->switched)
        return true;
    fileplay_session &s = *x->session;
    // Read before the generation: if the run asked for had not begun then, nothing written
    // up to here belongs to it.
    uint64_t written = x->ring->write_position();
    if (s.begin_generation.load(std::memory_order_acquire) != x->generation) {
        x->ring->skip_to(written);
        return false;
    }
    x->ring->skip_to(s.begin_position.load(std::memory_order_relaxed));
    x->switched = true;
    return true;
}

// Up to n frames of the run asked for into the outlets; returns how many.
static int fileplay_play(t_fileplay *x, t_sample *left, t_sample *right, int n)
{
    if (x->batch && x->playing)
        fileplay_batch_wait(x, n);
    if (!fileplay_switch(x) || !x->playing)
        return 0;
    fileplay_session &s = *x->session;
    sample_ring &ring = *x->ring;
    // The end before the frames: once it is seen, all frames up to it are in.
    bool ended = s.end_generation.load(std::memory_order_acquire) == x->generation;
    uint64_t end = ended ? s.end_position.load(std::memory_order_relaxed) : 0;
    if (!x->primed) {
        size_t start = static_cast<size_t>(PLAYRING_SLOTS) * x->start_frames;
        if (!ended && !x->batch && ring.readable() < start)
            return 0;
        x->primed = true;
    }
    t_sample *outlets[PLAYRING_SLOTS] = {left, right};
    int got = ring.read_frames(outlets, PLAYRING_SLOTS, n);
    if (got > 0)
        x->fresh = false;
    if (ended && ring.read_position() >= end)
        fileplay_ended(x, s);
    else if (x->batch)
        fileplay_batch_nudge(x);
    return got;
}

static t_int *fileplay_perform(t_int *w)
{
    t_fileplay *x = reinterpret_cast<t_fileplay *>(w[1]);
    t_sample *left = reinterpret_cast<t_sample *>(w[2]);
    t_sample *right = reinterpret_cast<t_sample *>(w[3]);
    int n = static_cast<int>(w[4]);
    int got = x->ring ? fileplay_play(x, left, right, n) : 0;
    for (int i = got; i < n; i++)
        left[i] = right[i] = 0;
    return w + 5;
}

// A new run that goes on from the frame being heard (or, in a stream that cannot seek, from
// where the decoder stands), into `ring` when a larger one is handed over.
static void fileplay_ask_heard(t_fileplay *x, std::shared_ptr<sample_ring> ring)
{
    fileplay_command c = x->asked;
    double seconds;
    ogg_int64_t pcm;
    if (fileplay_heard(x, &seconds, &pcm)) {
        c.from = x->facts.seekable ? fileplay_from::frame : fileplay_from::here;
        c.seconds = seconds;
        c.pcm = pcm;
    } else if (!x->facts.seekable) {
        c.from = fileplay_from::here;
    }
    if (ring) {
        x->session->ring = ring;
        x->ring = ring.get();
    }
    fileplay_ask(x, c, ring);
}

// A block or rate that the ring was not made for gets a larger ring, handed to the worker
// with a new run that goes on from the frame being heard (or, in a stream that cannot seek,
// from where the decoder stands).
static void fileplay_fit(t_fileplay *x)
{
    fileplay_session &s = *x->session;
    {
        // The worker may be asleep for seconds on the old rate's estimate of the ring.
        worker_lock lock(s.worker.mutex);
        s.levels = x->levels;
        worker_wake(s.worker, lock);
    }
    size_t size = playring_capacity(x->rate, x->block);
    if (size <= s.ring->capacity())
        return;
    auto ring = std::make_shared<sample_ring>();
    if (!ring->allocate(size, true)) {
        console_post(x->box, "could not allocate buffer");
        return;
    }
    fileplay_ask_heard(x, ring);
}

static void fileplay_dsp(t_fileplay *x, t_signal **sp)
{
    x->block = sp[1]->s_n;
    if (sp[1]->s_sr > 0)
        x->rate = static_cast<int>(sp[1]->s_sr);
    x->start_frames = playring_start_frames(x->rate, x->block);
    x->levels = playring_ahead(x->rate, x->block, x->batch);
    if (x->session) {
        fileplay_fit(x);
        // A new rate converts from the frame being heard on.
        if (x->resample && x->asked.convert_rate != x->rate)
            fileplay_ask_heard(x, nullptr);
    }
    dsp_add(fileplay_perform, 4, x, sp[1]->s_vec, sp[2]->s_vec, static_cast<t_int>(sp[1]->s_n));
}

// `resample 0` plays a file at another rate than Pd's unconverted (at another speed and
// pitch), `resample 1` (the default) converts it on the worker; the change takes effect from
// the frame being heard.
static void fileplay_resample(t_fileplay *x, t_floatarg on)
{
    bool want = on != 0;
    if (want == x->resample)
        return;
    x->resample = want;
    if (fileplay_has_file(x))
        fileplay_ask_heard(x, nullptr);
}

VK_EXPORT void fileplay_tilde_setup(void)
{
    fileplay_class = class_new(gensym("fileplay~"), VK_NEW(fileplay_new), VK_METHOD(fileplay_free),
                               sizeof(t_fileplay), CLASS_DEFAULT, A_DEFFLOAT, A_NULL);
    class_doaddfloat(fileplay_class, VK_METHOD(fileplay_float));
    class_addmethod(fileplay_class, VK_METHOD(nullfn), gensym("signal"), A_NULL);
    class_addmethod(fileplay_class, VK_METHOD(fileplay_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(fileplay_class, VK_METHOD(fileplay_open), gensym("open"), A_SYMBOL, A_NULL);
    class_addmethod(fileplay_class, VK_METHOD(fileplay_start), gensym("start"), A_NULL);
    class_addmethod(fileplay_class, VK_METHOD(fileplay_resume), gensym("resume"), A_NULL);
    class_addmethod(fileplay_class, VK_METHOD(fileplay_seek), gensym("seek"), A_DEFFLOAT, A_NULL);
    class_addmethod(fileplay_class, VK_METHOD(fileplay_stop), gensym("stop"), A_NULL);
    class_addmethod(fileplay_class, VK_METHOD(fileplay_resample), gensym("resample"), A_FLOAT,
                    A_NULL);
    class_sethelpsymbol(fileplay_class, gensym("help-fileplay~.pd"));
}
