#include "objects/fileplay/fileplay_worker.h"

#include <algorithm>

static void fileplay_end_run(fileplay_session &s, worker_lock &, bool failed)
{
    s.end_position.store(s.worker_ring ? s.worker_ring->write_position() : 0,
                         std::memory_order_relaxed);
    s.end_failed.store(failed, std::memory_order_relaxed);
    s.end_generation.store(s.done_generation, std::memory_order_release);
    worker_answer(s.worker);
}

// What is buffered still plays; then playback stops without the end line.
static void fileplay_fail(fileplay_session &s, worker_lock &lock)
{
    if (s.out)
        s.out->post("file closed due to error");
    // After the line, so that a method that finds the file closed posts after it.
    s.closed.store(true, std::memory_order_release);
    fileplay_end_run(s, lock, true);
}

// A new run: a seek (or none), then its frames begin at the ring's write position.
static void fileplay_begin_run(fileplay_session &s, worker_lock &lock)
{
    fileplay_command c = s.command;
    s.done_generation = c.generation;
    if (s.handed)
        s.worker_ring = std::move(s.handed);
    s.marks.clear();
    bool was_open = s.decoder.open;
    lock.unlock();
    int result = 0;
    if (c.from == fileplay_from::seconds)
        result = filedecoder_seek(s.decoder, c.seconds);
    else if (c.from == fileplay_from::frame)
        result = filedecoder_seek_pcm(s.decoder, c.pcm);
    else
        s.decoder.ended = !s.decoder.open;
    lock.lock();
    filedecoder_converter_restart(s.converter, c.convert_rate, *s.worker_ring);
    s.begin_position.store(s.worker_ring->write_position(), std::memory_order_relaxed);
    s.begin_generation.store(c.generation, std::memory_order_release);
    if (was_open && filedecoder_fatal(result))
        fileplay_fail(s, lock);
    else if (!s.decoder.open)
        fileplay_end_run(s, lock, true);
    worker_answer(s.worker);
}

// Frames to read now: 0 for none yet, -1 for none until something is asked.
static int fileplay_want(fileplay_session &s, worker_lock &, bool *filling, int *sleep_ms)
{
    // After the file's end, what the converter still holds goes in.
    bool pending = s.converter.out_rate && filedecoder_converter_pending(s.converter);
    if ((!s.decoder.open || s.decoder.ended) && !pending)
        return -1;
    sample_ring &ring = *s.worker_ring;
    // Frames before the run's beginning are the old run's, which the reader skips.
    uint64_t from = std::max(ring.read_position(), s.begin_position.load(std::memory_order_relaxed));
    long long ahead = static_cast<long long>(ring.write_position() - from) / PLAYRING_SLOTS;
    if (ahead < s.levels.low)
        *filling = true;
    if (ahead >= s.levels.high)
        *filling = false;
    if (!*filling) {
        *sleep_ms = playring_sleep_ms(s.levels, ahead);
        return 0;
    }
    long long room = static_cast<long long>(ring.writable() / PLAYRING_SLOTS);
    return static_cast<int>(std::min<long long>(s.levels.high - ahead, room));
}

static void fileplay_took(fileplay_session &s, worker_lock &lock, const filedecoder_read &r)
{
    switch (r.status) {
    case filedecoder_status::frames:
        s.marks.add(r.mark);
        s.marks.drop_before(s.worker_ring->read_position());
        worker_answer(s.worker);
        break;
    case filedecoder_status::end:
        fileplay_end_run(s, lock, false);
        break;
    case filedecoder_status::fatal:
        filedecoder_converter_restart(s.converter, 0, *s.worker_ring);
        fileplay_fail(s, lock);
        break;
    case filedecoder_status::hole:
    case filedecoder_status::full:
        break;
    }
}

// The worker's body: runs as they are asked for, each read to at least a second ahead of the
// reader. The lock is let go for every seek and read.
void fileplay_work(fileplay_session &s)
{
    worker_lock lock(s.worker.mutex);
    bool filling = true;
    while (s.worker.request != vk_request::quit) {
        s.worker.request = vk_request::nothing;
        if (s.command.generation != s.done_generation) {
            fileplay_begin_run(s, lock);
            filling = true;
            continue;
        }
        int sleep_ms = FILEPLAY_WAKE_MS;
        int want = fileplay_want(s, lock, &filling, &sleep_ms);
        if (want <= 0) {
            worker_sleep(s.worker, lock, want < 0 ? -1 : sleep_ms);
            continue;
        }
        sample_ring &ring = *s.worker_ring;
        std::shared_ptr<outbox> out = s.out;
        lock.unlock();
        filedecoder_read r =
            s.converter.out_rate
                ? filedecoder_read_converted(s.decoder, s.converter, ring, want, out.get())
                : filedecoder_read_into(s.decoder, ring, want);
        lock.lock();
        fileplay_took(s, lock, r);
    }
    lock.unlock();
    filedecoder_close(s.decoder);
}
