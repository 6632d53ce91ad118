#include "objects/filerec/filerec_worker.h"

#include <algorithm>

static const char *const FILEREC_ENCODER = "filerec~ v0.1b for pure-data";
// Frames handed to the encoder at once.
static constexpr int FILEREC_CHUNK_FRAMES = 1024;

bool filerec_session_setup(filerec_session &s, std::shared_ptr<sample_ring> ring)
{
    s.ring = std::move(ring);
    return true;
}

// ---------------------------------------------------------------- the main thread's side

void filerec_wake(filerec_session &s, worker_lock &lock)
{
    if (s.worker.request != vk_request::quit)
        worker_request_locked(s.worker, lock, vk_request::run);
}

void filerec_queue(filerec_session &s, filerec_command c)
{
    worker_lock lock(s.worker.mutex);
    s.commands.push_back(std::move(c));
    filerec_wake(s, lock);
}

bool filerec_hold(filerec_session &s, outbox_item &said, uint64_t position)
{
    worker_lock lock(s.worker.mutex);
    if (s.commands.empty())
        return false;
    filerec_command c{filerec_op::say};
    c.position = position;
    c.said = std::move(said);
    s.commands.push_back(std::move(c));
    filerec_wake(s, lock);
    return true;
}

// ---------------------------------------------------------------- the worker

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
    long packets = s.encoder.packets();
    lock.unlock();
    int r = s.feed.write(ring, frames, [&s](const ogg_page &page) {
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
    if (into_file) {
        // A failed write is known by the encoder; the drain's count of pages is not needed.
        bool failed_before = s.encoder.failed();
        s.feed.drain([&s](const ogg_page &page) { return filerec_audio_page(s, page); });
        r = !failed_before && s.encoder.failed() ? -1 : 0;
    } else {
        s.feed.close();
    }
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
    // Audio that the converter still holds counts: the stream has had it.
    if (!s.encoder.running() || s.feed.fed() || s.encoder.failed() || !s.file.is_open())
        return false;
    lock.unlock();
    bool taken = s.file.take_back_stream();
    if (taken)
        s.feed.close(); // the next stream sets up its own converter, if it needs one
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
    // Pd's rate to the stream's, on this worker.
    const int rate = setup.settings.rate;
    const bool convert = host > 0 && rate != host;
    lock.unlock();
    bool fits = s.feed.start(2, FILEREC_CHUNK_FRAMES, true, convert ? host : 0);
    lock.lock();
    if (convert && fits)
        s.out->post("resampling from %d Hz to %d Hz", host, rate);
    else if (convert)
        s.out->post("warning: resampling from %d to %d not possible", host, rate);
    s.out->post("ogg/vorbis encoder (re)initialised");
}

static void filerec_carry_out(filerec_session &s, worker_lock &lock, filerec_command &c)
{
    switch (c.op) {
    case filerec_op::say:
        s.out->push(std::move(c.said));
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

// It sleeps a period at a time while recording, with no limit otherwise; a command wakes it.
void filerec_work(filerec_session &s)
{
    worker_lock lock(s.worker.mutex);
    for (;;) {
        if (s.worker.request == vk_request::run)
            s.worker.request = vk_request::nothing;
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
        if (s.worker.request == vk_request::quit)
            break;
        if (filerec_take(s, lock, UINT64_MAX))
            continue;
        worker_sleep(s.worker, lock, s.recording.load() ? FILEREC_WAKE_MS : -1);
    }
}
