/*
 * Runs one worker thread per vk_worker and carries requests to it and answers back. A request is
 * stored under the mutex, then signalled through both a condition variable and an eventfd, so it
 * reaches the worker asleep or in a network wait. When the body returns, the trampoline sets
 * `finished`, which worker_join_within waits for.
 */
#include "threads/worker.h"

#include <chrono>
#include <memory>

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

struct start_pack {
    vk_worker *w;
    std::function<void()> body;
};

void *worker_trampoline(void *argument)
{
    // Destroyed after `guard`, being declared first: the mutex is unlocked before the captures,
    // and perhaps `w` with them, go.
    std::unique_ptr<start_pack> pack(static_cast<start_pack *>(argument));
    pack->body();
    // Still under the body's captures (the pack holds them): whatever owns `w` lives on
    // until the pack goes, after this.
    std::lock_guard<std::mutex> guard(pack->w->mutex);
    pack->w->finished = true;
    pack->w->answer_cond.notify_all();
    return nullptr;
}

} // namespace

vk_worker::vk_worker() : wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

vk_worker::~vk_worker()
{
    if (wake_fd >= 0)
        close(wake_fd);
}

// With the mutex held: whatever the worker waits on, it looks again.
static void worker_signal(vk_worker &w)
{
    w.request_cond.notify_all();
    if (w.wake_fd >= 0)
        eventfd_write(w.wake_fd, 1);
}

bool worker_start(vk_worker &w, const char *name, std::function<void()> body)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    // A thread inherits the creating thread's policy unless told otherwise; Pd's main thread
    // may run at SCHED_FIFO, and a worker there would take the CPU from Pd's audio.
    sched_param param{};
    param.sched_priority = 0;
    // Without this the policy and priority set below would be ignored.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    pthread_attr_setschedparam(&attr, &param);
    auto *pack = new start_pack{&w, std::move(body)};
    // Reset before the thread exists, since a short body may set `finished` before pthread_create
    // returns.
    w.finished = false;
    w.joined = false;
    int r = pthread_create(&w.thread, &attr, worker_trampoline, pack);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        // The trampoline owns the pack only once a thread runs.
        delete pack;
        return false;
    }
    w.started = true;
    if (name)
        pthread_setname_np(w.thread, name);
    return true;
}

void worker_request_locked(vk_worker &w, worker_lock &, vk_request code)
{
    w.request = code;
    worker_signal(w);
}

void worker_request(vk_worker &w, vk_request code)
{
    worker_lock lock(w.mutex);
    worker_request_locked(w, lock, code);
}

void worker_sleep(vk_worker &w, worker_lock &lock, int ms)
{
    w.answer_cond.notify_all();
    // Either wait may also end spuriously, so callers test their condition again.
    if (ms < 0)
        w.request_cond.wait(lock);
    else
        w.request_cond.wait_for(lock, std::chrono::milliseconds(ms));
}

void worker_wake(vk_worker &w, worker_lock &)
{
    worker_signal(w);
}

void worker_take(vk_worker &w, worker_lock &, vk_request code)
{
    w.request = code;
    // Signals are sent under this same mutex, so the drain cannot swallow one for a later request.
    net_drain_wake(w.wake_fd);
}

void worker_answer(vk_worker &w)
{
    w.answer_cond.notify_all();
}

net_cancel worker_cancel_unless(vk_worker &w, vk_request busy)
{
    return net_cancel(
        [&w, busy] {
            // Locks the mutex itself, so the caller must not hold it.
            std::lock_guard<std::mutex> guard(w.mutex);
            return w.request != busy;
        },
        w.wake_fd);
}

void worker_quit(vk_worker &w)
{
    if (!w.started || w.joined)
        return;
    worker_request(w, vk_request::quit);
    pthread_join(w.thread, nullptr);
    w.joined = true;
}

bool worker_join_within(vk_worker &w, int ms)
{
    if (!w.started || w.joined)
        return true;
    bool ended;
    {
        worker_lock lock(w.mutex);
        ended = worker_wait(w, lock, ms, [&w] { return w.finished; });
    }
    // Set on both paths, so a later worker_quit leaves the handle alone.
    w.joined = true;
    if (ended) {
        pthread_join(w.thread, nullptr);
        return true;
    }
    pthread_detach(w.thread);
    return false;
}
