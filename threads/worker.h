#pragma once
// The worker thread that every object keeps for its codec, disk and network work (no Pd calls
// here: a worker must never call Pd, and this code runs on it).
//
// One mutex guards the request code and whatever else an object shares under it; the worker
// sleeps on `request_cond` and tells waiters about each finished step on `answer_cond`.
// Nobody holds the mutex across I/O. Whatever wakes the worker also signals `wake_fd`, which
// its network waits poll beside the socket, so that a request ends such a wait at once. The signal routines never touch any of this: they share
// a sample_ring and atomics with the worker, and the worker looks at them on its own schedule
// (worker_sleep with a period), so that waking it costs the audio thread no system call.
#include "threads/cancel.h"
#include "threads/deadline.h"

#include <condition_variable>
#include <functional>
#include <mutex>

#include <pthread.h>

// What the worker is asked to do; a new request replaces the one before.
enum class vk_request : int {
    nothing = 0,
    connect = 1,
    close = 2,
    quit = 3,
    busy = 4,      // the worker is running what was asked
    run = 5,       // fileplay~, filerec~: the job that the object's shared state describes
    reconnect = 6, // streamplay~: the recover mode's new connection to the same address
};

struct vk_worker {
    vk_worker();
    ~vk_worker();
    vk_worker(const vk_worker &) = delete;
    vk_worker &operator=(const vk_worker &) = delete;

    std::mutex mutex;
    std::condition_variable request_cond;     // the worker waits here
    std::condition_variable answer_cond;      // others wait here for the worker
    vk_request request = vk_request::nothing; // guarded by `mutex`
    bool finished = false;                    // the body has returned (guarded by `mutex`)
    bool started = false;                     // main thread: a thread runs or ran
    bool joined = false;                      // main thread: it was joined or let go
    pthread_t thread{};
    int wake_fd = -1; // an eventfd; -1 when none could be had (the network waits then slice)
};

using worker_lock = std::unique_lock<std::mutex>;

// Runs `body` on a new thread at normal priority (SCHED_OTHER), never at the creating thread's
// real-time priority; `name` (15 characters at most) names it in /proc. False when no thread
// could be started. The body returns once it has seen vk_request::quit (or the object's own way
// of ending).
bool worker_start(vk_worker &w, const char *name, std::function<void()> body);

// Any thread but the worker: sets the request and wakes the worker, in a network wait too.
void worker_request(vk_worker &w, vk_request code);
// The same with the mutex already held by `lock`.
void worker_request_locked(vk_worker &w, worker_lock &lock, vk_request code);

// The worker, with the mutex held, as it takes the request: marks it `code` (vk_request::busy
// while it runs) and reads the wake descriptor empty, since what woke it has been seen, so
// that the job's first network wait does not wake for it.
void worker_take(vk_worker &w, worker_lock &lock, vk_request code);

// The worker, with the mutex held: sleeps until a request wakes it or `ms` milliseconds pass
// (-1: no limit). Waiters on the answer are told first that this step is done.
void worker_sleep(vk_worker &w, worker_lock &lock, int ms);
// The worker, with the mutex held: sleeps as worker_sleep does while `waiting()` holds, until
// `until` at the latest (the pause between tries, which a request cuts short).
template <class Waiting>
void worker_sleep_until(vk_worker &w, worker_lock &lock,
                        std::chrono::steady_clock::time_point until, Waiting waiting)
{
    while (waiting()) {
        int left = ms_until(until);
        if (left <= 0)
            break;
        worker_sleep(w, lock, left);
    }
}
// The worker (or anyone changing shared state): wakes whoever waits on the answer.
void worker_answer(vk_worker &w);

// Any thread, with the mutex held by `lock`: wakes the worker without changing the request,
// for news it finds in what the mutex guards (a running job that must not be cancelled).
void worker_wake(vk_worker &w, worker_lock &lock);

// Any thread, with the mutex held: waits until `done()` or `ms` milliseconds pass; the result
// of done() then.
template <class Done> bool worker_wait(vk_worker &w, worker_lock &lock, int ms, Done done)
{
    return w.answer_cond.wait_for(lock, std::chrono::milliseconds(ms), done);
}

// For the network waits of the worker: true once the request is no longer `busy` (a newer
// request came). The test takes the mutex for a moment; the wait sleeps on `wake_fd`.
net_cancel worker_cancel_unless(vk_worker &w, vk_request busy);

// Main thread: asks the worker to quit (vk_request::quit) and joins it. For workers whose every
// wait is bounded, so that the join is prompt.
void worker_quit(vk_worker &w);

// Main thread: waits at most `ms` milliseconds for the body to return on its own (after a
// request the caller made). True and joined when it did; otherwise the thread is let go
// (detached) and false: the body must then own everything it still uses, `w` included.
bool worker_join_within(vk_worker &w, int ms);
