// filerec~: records its two signal inlets into an Ogg Vorbis file. The signal routine only
// copies both inlets into a ring; a worker of the object's own encodes what the ring holds and
// writes the pages to the file.
//
// Every message that concerns the stream or the file becomes a command at the ring's write
// position, which the worker carries out once it has encoded all the audio before it: a
// setting, a tag, `stop` or another file takes effect at the sample where the message came.
// The main thread's own console lines and outlet values wait in the same queue while commands
// are pending, so that the console keeps the order in which things happened.
#include "vkpd.h"
#include "mailbox.h"
#include "support/numbers.h"
#include "support/page_file.h"
#include "support/resampler.h"
#include "support/ring.h"
#include "support/serial.h"
#include "support/tags.h"
#include "support/vorbis_encoder.h"
#include "support/worker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

static t_class *filerec_class;

// O_NONBLOCK serves the open alone (a named pipe without a reader fails at once); the writes
// block (page_file_open).
static const int FILEREC_MODE_APPEND = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK;
static const int FILEREC_MODE_TRUNCATE = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK;
static const char *const FILEREC_ENCODER = "filerec~ v0.1b for pure-data";
static const char *const FILEREC_LOCATION = "https://puredata.info";

// While recording, the worker looks at the ring this often by itself and encodes what has
// come: libvorbis run in short bursts on a core that idles in between costs more CPU for the
// same audio, so the worker encodes a second at a time; `stop` drains the rest.
static constexpr int FILEREC_WAKE_MS = 1000;
// How long the disk may stall before frames are dropped; the ring holds that much on top of
// the second that may wait for the worker's next look.
static constexpr double FILEREC_STALL_SECONDS = 4;
static constexpr double FILEREC_RING_SECONDS = FILEREC_STALL_SECONDS + FILEREC_WAKE_MS / 1000.0;
// Frames handed to the encoder at once.
static constexpr int FILEREC_CHUNK_FRAMES = 1024;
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
// Commands are waiting, or in batch mode the ring fills: the worker looks at once.
static constexpr int REQUEST_WORK = REQUEST_OWN;

enum class filerec_op {
    say,     // a console line or outlet value of the main thread, in its place
    file,    // the file from here on
    begin,   // a new logical stream
    ensure,  // a new logical stream unless one runs (start)
    restart, // a running stream ends and a new one begins (a setting or a tag)
    end,     // a running stream ends, drained into the file
    close,   // the file is closed
    ring,    // the audio goes on in another ring (a higher sample rate)
};

// What a new logical stream is made of, as the main thread had it at the message.
struct filerec_stream_setup {
    vorbis_settings settings;
    std::array<std::string, TAG_COUNT> tags; // in TAG_HEADER_ORDER
    float host_rate = 0;
};

struct filerec_command {
    explicit filerec_command(filerec_op what) : op(what) {}
    filerec_op op;
    uint64_t position = 0; // in the ring then current: the samples before it come first
    outbox_kind kind = outbox_kind::post; // say
    std::string text;                     // say: the whole line
    void *target = nullptr;               // say: the outlet
    float value = 0;                      // say
    int fd = -1;                          // file
    uint32_t generation = 0;              // file
    filerec_stream_setup setup;           // begin, ensure, restart
    std::shared_ptr<sample_ring> ring;    // ring
};

// What the object shares with its worker. The worker's body holds it too, so that a worker
// let go at deletion still has everything it uses.
struct filerec_session {
    filerec_session(std::shared_ptr<outbox> box, void *pages, void *report)
        : out(std::move(box)), page_outlet(pages), report_clock(report), file(*out)
    {
    }

    // Set before the worker starts, then only read.
    const std::shared_ptr<outbox> out; // the object's; it outlives a deleted object
    void *const page_outlet;  // the right outlet, for the page counts
    void *const report_clock; // the object's clock that sends the 0 of a failed file

    // Shared under worker.mutex.
    vk_worker worker;
    std::deque<filerec_command> commands; // the front one is being carried out, or next
    uint64_t done = 0;            // commands carried out so far
    uint32_t main_generation = 0; // the file the main thread has open (0: none it answers for)
    bool exiting = false;         // Pd quits: the files are finished without closing lines
    bool has_file = false;        // the worker's file is open ...
    bool has_stream = false;      // ... and its stream runs, for the main thread to look at

    // Shared through atomics.
    std::atomic<bool> recording{false};     // audio keeps coming: the worker looks by itself
    std::atomic<bool> report_closed{false}; // a failure's 0 is due on the left outlet

    // Worker only.
    std::shared_ptr<sample_ring> ring; // the one it reads
    page_file file;
    uint32_t file_generation = 0;
    vorbis_encoder encoder;
    serial_memory serials{};
    t_float page_count = 0;    // data pages written since the object was made
    bool drop_noted = false;   // the console said that nothing is being written
    std::unique_ptr<float[]> scratch; // a mono recording's right channel, read and dropped
    // A stream at another rate than Pd's: the ring's frames converted on their way to the
    // encoder, through these buffers (made with the stream).
    vk_resampler resampler;
    std::vector<float> unconverted[2]; // a chunk's left and right frames at Pd's rate
    std::vector<float> converted;      // the stream's frames, interleaved
};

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

// ---------------------------------------------------------------- worker

static void filerec_mirror(filerec_session &s, worker_lock &)
{
    s.has_file = s.file.is_open();
    s.has_stream = s.encoder.running();
}

// A failed write (page_file has said which) ends the file.
static void filerec_close_on_error(filerec_session &s, worker_lock &lock)
{
    if (!s.file.is_open())
        return;
    lock.unlock();
    s.file.close();
    lock.lock();
    if (s.exiting)
        return;
    s.out->post("file closed due to an error");
    // A file that the main thread has closed since had its 0 then.
    if (s.file_generation == s.main_generation) {
        s.report_closed.store(true);
        s.out->clock(s.report_clock);
    }
}

static int filerec_audio_page(filerec_session &s, const ogg_page &page)
{
    int r = s.file.write_audio(page);
    if (r == 0)
        s.page_count += 1;
    return r;
}

// The count is due on the right outlet after every packet that went into the stream, also
// one that completed no page, but for the one whose page failed.
static void filerec_count(filerec_session &s, worker_lock &, long packets_before, int result)
{
    if (!s.exiting && s.encoder.packets() - packets_before > (result < 0 ? 1 : 0))
        s.out->outlet(s.page_outlet, s.page_count);
}

// NaN passes unchanged, as the comparisons are false for it.
static inline float filerec_clip(float v)
{
    return v > 1.f ? 1.f : v < -1.f ? -1.f : v;
}

struct filerec_encoded {
    long packets_before;
    int result;
};

// `frames` converted frames (interleaved in s.converted) into the encoder, unlocked.
static filerec_encoded filerec_encode_converted(filerec_session &s, int frames)
{
    filerec_encoded e{s.encoder.packets(), 0};
    if (frames <= 0)
        return e;
    int channels = s.encoder.channels();
    float **pcm = s.encoder.buffer(frames);
    const float *from = s.converted.data();
    for (int k = 0; k < frames; k++)
        for (int c = 0; c < channels; c++)
            pcm[c][k] = *from++;
    e.result = s.encoder.wrote(frames, [&s](const ogg_page &page) {
        return filerec_audio_page(s, page);
    });
    return e;
}

// One chunk of the ring, up to `until`, into the stream, or dropped when no stream takes it.
// False when there was nothing to take.
static bool filerec_take(filerec_session &s, worker_lock &lock, uint64_t until)
{
    sample_ring &ring = *s.ring;
    uint64_t from = ring.read_position();
    uint64_t to = std::min(until, ring.write_position());
    int frames = to > from ? static_cast<int>(std::min<uint64_t>((to - from) / 2,
                                                                  FILEREC_CHUNK_FRAMES)) : 0;
    if (frames == 0)
        return false;
    if (!s.encoder.running() || !s.file.is_open()) {
        if (s.file.is_open() && !s.drop_noted && !s.exiting) {
            s.drop_noted = true;
            s.out->post("encoder not set up: nothing is written to the file");
        }
        ring.skip_to(from + 2 * static_cast<uint64_t>(frames));
        return true;
    }
    int channels = s.encoder.channels();
    if (s.resampler.ready()) {
        float *vectors[2] = {s.unconverted[0].data(), s.unconverted[1].data()};
        ring.read_frames(vectors, 2, frames);
        lock.unlock();
        for (int c = 0; c < channels; c++)
            for (int k = 0; k < frames; k++)
                vectors[c][k] = filerec_clip(vectors[c][k]);
        size_t room = s.converted.size() / static_cast<size_t>(channels);
        filerec_encoded r{s.encoder.packets(), 0};
        for (size_t taken = 0; taken < static_cast<size_t>(frames) && r.result >= 0;) {
            const float *from[2] = {vectors[0] + taken, vectors[1] + taken};
            size_t used = 0;
            size_t got = s.resampler.process(from, frames - taken, &used, s.converted.data(), room);
            r.result = filerec_encode_converted(s, static_cast<int>(got)).result;
            taken += used;
            if (!used && !got)
                break;
        }
        lock.lock();
        filerec_count(s, lock, r.packets_before, r.result);
        if (r.result < 0)
            filerec_close_on_error(s, lock);
        return true;
    }
    float **pcm = s.encoder.buffer(frames);
    float *vectors[2] = {pcm[0], channels == 2 ? pcm[1] : s.scratch.get()};
    ring.read_frames(vectors, 2, frames);
    lock.unlock();
    for (int c = 0; c < channels; c++)
        for (int k = 0; k < frames; k++)
            pcm[c][k] = filerec_clip(pcm[c][k]);
    long packets = s.encoder.packets();
    int r = s.encoder.wrote(frames, [&s](const ogg_page &page) {
        return filerec_audio_page(s, page);
    });
    lock.lock();
    filerec_count(s, lock, packets, r);
    if (r < 0)
        filerec_close_on_error(s, lock);
    return true;
}

// Ends the logical stream properly: what the encoder still holds is encoded and written, and
// the last page carries the end-of-stream mark. With no file to write into, or after a failed
// write, the encoder is only released.
static void filerec_end(filerec_session &s, worker_lock &lock)
{
    if (!s.encoder.running())
        return;
    bool into_file = s.file.is_open();
    long packets = s.encoder.packets();
    lock.unlock();
    int r = 0;
    // What the resampler holds back is the stream's last frames.
    if (into_file && s.resampler.ready()) {
        size_t room = s.converted.size() / static_cast<size_t>(s.encoder.channels());
        for (size_t got; r >= 0 && (got = s.resampler.drain(s.converted.data(), room)) > 0;)
            r = filerec_encode_converted(s, static_cast<int>(got)).result;
    }
    s.resampler.release();
    if (into_file && r >= 0)
        r = s.encoder.finish([&s](const ogg_page &page) { return filerec_audio_page(s, page); });
    else
        s.encoder.close();
    lock.lock();
    if (into_file)
        filerec_count(s, lock, packets, r);
    if (!s.exiting)
        s.out->post("ogg/vorbis encoder closed");
    if (r < 0)
        filerec_close_on_error(s, lock);
}

// A stream that has had no audio yet gives way to the next one (tags or settings sent after
// `open`, before `start`): its header pages are cut out of the file, so that no empty link
// comes before the recording and readers show the recording's own tags. False where the file
// cannot be cut back (a pipe), which then gets the empty link.
static bool filerec_take_back(filerec_session &s, worker_lock &lock)
{
    // Audio that the resampler still holds counts: the stream has had it.
    bool fed = s.encoder.frames() > 0 || (s.resampler.ready() && s.resampler.frames_in() > 0);
    if (!s.encoder.running() || fed || s.encoder.failed() || !s.file.is_open())
        return false;
    lock.unlock();
    bool taken = s.file.take_back_stream();
    if (taken) {
        s.encoder.close();
        s.resampler.release(); // the next stream sets up its own, if it needs one
    }
    lock.lock();
    if (taken && !s.exiting)
        s.out->post("ogg/vorbis encoder closed");
    return taken;
}

// A new logical stream, its header pages written at the file's end (without a file they fail
// as write(2) does).
static void filerec_begin(filerec_session &s, worker_lock &lock, const filerec_stream_setup &setup)
{
    if (!filerec_take_back(s, lock))
        filerec_end(s, lock);
    int host = static_cast<int>(setup.host_rate);
    bool convert = host > 0 && setup.settings.rate != host;
    vorbis_tag tags[TAG_COUNT];
    for (int i = 0; i < TAG_COUNT; i++)
        tags[i] = {tag_name(TAG_HEADER_ORDER[i]), setup.tags[i].c_str()};
    int serial = serial_draw(s.serials);
    lock.unlock();
    s.file.begin_stream();
    int r = s.encoder.open(setup.settings, tags, TAG_COUNT, FILEREC_ENCODER, serial,
                           [&s](const ogg_page &page) { return s.file.write_header(page); });
    lock.lock();
    if (r == VORBIS_REFUSED) {
        s.out->post("ogg/vorbis mode initialisation failed: invalid parameters for quality");
        return;
    }
    if (r < 0) {
        filerec_close_on_error(s, lock);
        return;
    }
    s.drop_noted = false;
    if (convert) {
        // Pd's rate to the stream's, on this worker.
        int channels = s.encoder.channels();
        bool made = false;
        try {
            made = s.resampler.setup(host, setup.settings.rate, channels);
            for (std::vector<float> &v : s.unconverted)
                v.resize(FILEREC_CHUNK_FRAMES);
            size_t most = s.resampler.out_frames_max(FILEREC_CHUNK_FRAMES) + 1024;
            s.converted.resize(most * static_cast<size_t>(channels));
        } catch (const std::bad_alloc &) {
            made = false;
        }
        if (!made) {
            s.out->post("warning: resampling from %d to %d not possible", host,
                        setup.settings.rate);
            s.resampler.release();
        } else {
            s.out->post("resampling from %d Hz to %d Hz", host, setup.settings.rate);
        }
    }
    s.out->post("ogg/vorbis encoder (re)initialised");
}

static void filerec_carry_out(filerec_session &s, worker_lock &lock, filerec_command &c)
{
    switch (c.op) {
    case filerec_op::say:
        if (c.kind == outbox_kind::outlet)
            s.out->outlet(c.target, c.value);
        else if (c.kind == outbox_kind::error)
            s.out->error_plain("%s", c.text.c_str());
        else
            s.out->post_plain("%s", c.text.c_str());
        break;
    case filerec_op::file:
        lock.unlock();
        s.file.adopt(c.fd);
        lock.lock();
        s.file_generation = c.generation;
        break;
    case filerec_op::begin:
        filerec_begin(s, lock, c.setup);
        break;
    case filerec_op::ensure:
        s.drop_noted = false;
        if (!s.encoder.running())
            filerec_begin(s, lock, c.setup);
        break;
    case filerec_op::restart:
        if (s.encoder.running())
            filerec_begin(s, lock, c.setup);
        break;
    case filerec_op::end:
        filerec_end(s, lock);
        break;
    case filerec_op::close:
        lock.unlock();
        s.file.close();
        lock.lock();
        break;
    case filerec_op::ring:
        s.ring = std::move(c.ring);
        break;
    }
    filerec_mirror(s, lock);
}

// The worker's body: the commands in order, each once the audio before it is encoded, and in
// between whatever audio the ring holds. It sleeps a period at a time while recording, with
// no limit otherwise; a command wakes it. It quits once every command is done.
static void filerec_work(filerec_session &s)
{
    worker_lock lock(s.worker.mutex);
    for (;;) {
        if (s.worker.request == REQUEST_WORK)
            s.worker.request = REQUEST_NOTHING;
        if (!s.commands.empty()) {
            // Commands only join the back, which leaves a reference to the front in place.
            filerec_command &c = s.commands.front();
            if (filerec_take(s, lock, c.position))
                continue;
            filerec_carry_out(s, lock, c);
            s.commands.pop_front();
            s.done++;
            worker_answer(s.worker);
            continue;
        }
        if (s.worker.request == REQUEST_QUIT)
            break;
        if (filerec_take(s, lock, UINT64_MAX))
            continue;
        worker_sleep(s.worker, lock, s.recording.load() ? FILEREC_WAKE_MS : -1);
    }
}

// ---------------------------------------------------------------- main thread

static void filerec_wake(filerec_session &s, worker_lock &lock)
{
    if (s.worker.request != REQUEST_QUIT)
        worker_request_locked(s.worker, lock, REQUEST_WORK);
}

static void filerec_queue(t_filerec *x, filerec_command c)
{
    filerec_session &s = *x->session;
    c.position = x->ring->write_position();
    worker_lock lock(s.worker.mutex);
    s.commands.push_back(std::move(c));
    filerec_wake(s, lock);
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

// A console line or outlet value of the main thread: after whatever the worker still has to
// do before it, while commands wait, and otherwise at once (after what the outbox holds).
static void filerec_say(t_filerec *x, filerec_command c)
{
    filerec_session &s = *x->session;
    {
        worker_lock lock(s.worker.mutex);
        if (!s.commands.empty()) {
            c.position = x->ring->write_position();
            s.commands.push_back(std::move(c));
            filerec_wake(s, lock);
            return;
        }
    }
    outbox &out = mailbox_outbox(x->box);
    if (c.kind == outbox_kind::error)
        console_error_plain(x->box, "%s", c.text.c_str());
    else if (c.kind == outbox_kind::post)
        console_post_plain(x->box, "%s", c.text.c_str());
    else if (out.pending())
        out.outlet(c.target, c.value);
    else
        outlet_float(static_cast<t_outlet *>(c.target), c.value);
}

static void filerec_text(t_filerec *x, outbox_kind kind, std::string text)
{
    filerec_command c{filerec_op::say};
    c.kind = kind;
    c.text = std::move(text);
    filerec_say(x, std::move(c));
}

static void filerec_vline(t_filerec *x, outbox_kind kind, const char *fmt, va_list ap)
{
    filerec_text(x, kind, mailbox_outbox(x->box).line(true, fmt, ap));
}

static void filerec_post(t_filerec *x, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void filerec_post(t_filerec *x, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    filerec_vline(x, outbox_kind::post, fmt, ap);
    va_end(ap);
}

static void filerec_error(t_filerec *x, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void filerec_error(t_filerec *x, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    filerec_vline(x, outbox_kind::error, fmt, ap);
    va_end(ap);
}

static void filerec_outlet(t_filerec *x, t_outlet *outlet, t_float value)
{
    filerec_command c{filerec_op::say};
    c.kind = outbox_kind::outlet;
    c.target = outlet;
    c.value = value;
    filerec_say(x, std::move(c));
}

static void filerec_report(t_filerec *x)
{
    if (x->session->report_closed.exchange(false))
        filerec_outlet(x, x->obj.ob_outlet, 0);
}

static void filerec_drop_line(t_filerec *x)
{
    long long frames = x->drop_report;
    x->drop_report = 0;
    if (frames > 0)
        filerec_post(x, "disk too slow: %lld frames dropped", frames);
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
            console_error_plain(x->box, "out of memory!");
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
        filerec_error(x, "file closed");
    }
    // A relative name goes beside the patch, as writesf~ has it.
    char path[MAXPDSTRING];
    if (x->canvas)
        canvas_makefilename(x->canvas, name->s_name, path, MAXPDSTRING);
    else
        snprintf(path, sizeof path, "%s", name->s_name);
    int fd = page_file_open(path, x->open_flags);
    if (fd < 0) {
        filerec_error(x, "can not open \"%s\"", name->s_name);
        if (closed)
            filerec_outlet(x, x->obj.ob_outlet, 0);
        filerec_done(x);
        return;
    }
    filerec_post(x, "\"%s \" opened", name->s_name);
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
        filerec_outlet(x, x->obj.ob_outlet, 0);
    filerec_outlet(x, x->obj.ob_outlet, 1);
    filerec_done(x);
}

static void filerec_start(t_filerec *x)
{
    // Knows whether the file is still there once the worker has written what came before.
    filerec_settle(x);
    if (!x->file_open)
        filerec_post(x, "no file selected");
    else if (x->recording)
        filerec_post(x, "already recording");
    else {
        filerec_stream_command(x, filerec_op::ensure);
        filerec_set_recording(x, true);
        filerec_post(x, "start recording");
    }
    filerec_done(x);
}

// Returns at once: the worker drains the stream into the file on its own.
static void filerec_stop(t_filerec *x)
{
    filerec_look(x);
    filerec_stall_over(x);
    filerec_set_recording(x, false);
    filerec_post(x, "recording stoped");
    if (x->stream)
        filerec_end_stream(x);
    filerec_done(x);
}

static void filerec_mode(t_filerec *x, int flags, const char *name)
{
    filerec_look(x);
    x->open_flags = flags;
    if (x->file_open)
        filerec_post(x, "mode set to %s: open a new file to make changes take effect", name);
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
        filerec_post(x, "%d channels not supported: use 1 or 2", channels);
        return false;
    }
    if (rate < 1) {
        filerec_post(x, "sample rate %d Hz not supported: use 1 Hz or more", rate);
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
    filerec_post(x, "%d channels @ %d Hz, bitrates: max. %d / nom. %d / min. %d", s.channels,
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
    filerec_post(x, "%d channels @ %d Hz, quality %.2f", s.channels, s.rate, s.quality);
    filerec_restart(x);
}

static void filerec_comment(t_filerec *x, t_symbol *selector, int argc, t_atom *argv)
{
    filerec_look(x);
    tag_key key = tag_match(selector->s_name);
    if (argc < 1) {
        if (key == TAG_NONE)
            filerec_post(x, "no method for %s", selector->s_name);
        else
            filerec_post(x, "no value for %s: nothing changed", tag_name(key));
        filerec_done(x);
        return;
    }
    std::string value = tag_blank(atom_gensym(argv)->s_name, "=");
    if (key == TAG_NONE)
        filerec_post(x, "no method for %s", selector->s_name);
    else {
        *tag_field(*x, key) = value;
        if (key == TAG_DATE)
            filerec_post(x, "DATE=%s", value.c_str());
        else
            filerec_post(x, "%s = %s", tag_name(key), value.c_str());
    }
    filerec_restart(x);
}

static void filerec_print(t_filerec *x)
{
    const vorbis_settings &s = x->settings;
    if (s.quality_mode)
        filerec_post(x, "Ogg Vorbis encoder: %d channels @ %d Hz, quality %.2f", s.channels,
                     s.rate, s.quality);
    else
        filerec_post(x, "Ogg Vorbis encoder: %d channels @ %d Hz, bitrates: max. %d, "
                     "nom. %d, min. %d", s.channels, s.rate, s.max_bitrate, s.nominal_bitrate,
                     s.min_bitrate);
    filerec_post(x, "Ogg Vorbis comments:");
    const std::pair<const char *, const std::string *> lines[] = {
        {"TITLE", &x->title},         {"ARTIST", &x->artist},   {"PERFORMER", &x->performer},
        {"GENRE", &x->genre},         {"LOCATION", &x->location}, {"COPYRIGHT", &x->copyright},
        {"CONTACT", &x->contact},     {"DESCRIPTION", &x->description}, {"DATE", &x->date},
    };
    for (const auto &line : lines)
        filerec_text(x, outbox_kind::post,
                     std::string("          ") + line.first + " = " + *line.second);
    filerec_done(x);
}

// The stream finished and the file closed on the worker, which then quits.
static void filerec_finish_all(t_filerec *x)
{
    filerec_set_recording(x, false);
    filerec_end_stream(x);
    filerec_queue_op(x, filerec_op::close);
    worker_request(x->session->worker, REQUEST_QUIT);
}

static void filerec_exit(void)
{
    using clock = std::chrono::steady_clock;
    clock::time_point deadline = clock::now() + std::chrono::milliseconds(FILEREC_EXIT_MS);
    auto left_ms = [deadline] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        return static_cast<int>(std::max<long long>(left.count(), 0));
    };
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
        worker_join_within(x->session->worker, left_ms());
        mailbox_free(x->box);
        x->box = nullptr;
    }
    filerec_live.clear();
    for (const auto &gone : filerec_gone)
        if (std::shared_ptr<filerec_session> s = gone.lock()) {
            worker_lock lock(s->worker.mutex);
            worker_wait(s->worker, lock, left_ms(), [&s] { return s->worker.finished; });
        }
}

static void *filerec_new(void)
{
    t_filerec *x = reinterpret_cast<t_filerec *>(pd_new(filerec_class));
    // The members are built in place; the header that pd_new filled in stays as it is.
    t_object header = x->obj;
    new (x) t_filerec;
    x->obj = header;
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
    if (x->box) {
        x->session = std::make_shared<filerec_session>(mailbox_share(x->box), x->page_outlet,
                                                       x->report_clock);
        x->session->ring = x->ring;
        x->session->scratch.reset(new (std::nothrow) float[FILEREC_CHUNK_FRAMES]);
    }
    std::shared_ptr<filerec_session> s = x->session;
    if (!s || !s->scratch || !worker_start(s->worker, "filerec~", [s] { filerec_work(*s); })) {
        pd_error(&x->obj, "out of memory!");
        // Frees the clocks and outlets made above; the free method skips what is missing.
        pd_free(&x->obj.ob_pd);
        return nullptr;
    }
    // Without its ring the object records nothing (every frame is dropped).
    if (!x->ring->allocate(filerec_ring_samples(sys_getsr(), 64)))
        console_error_plain(x->box, "out of memory!");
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
    x->~t_filerec();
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
