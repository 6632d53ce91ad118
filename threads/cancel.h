#pragma once
// What a worker's waits give way to (no Pd calls here): the test that says a request from the
// main thread has come, and the worker's wake descriptor that tells of one. The worker hands
// it out (worker_cancel_unless) and drains its descriptor; the network waits (net/net.h) poll
// it beside their socket.
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

// Whether a wait is to give up: `test`, and `wake_fd`, an eventfd that turns readable
// whenever the answer of `test` may have changed (-1: none, the wait asks in slices). The
// wait reads the descriptor empty before it asks again, so that a wake for news that
// cancels nothing does not keep it spinning.
struct net_cancel {
    std::function<bool()> test;
    int wake_fd = -1;

    net_cancel() = default;
    net_cancel(std::nullptr_t) {}
    template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, net_cancel> &&
                                            std::is_invocable_r_v<bool, F &>,
                                        int> = 0>
    net_cancel(F f, int fd = -1) : test(std::move(f)), wake_fd(fd)
    {
    }
    explicit operator bool() const { return static_cast<bool>(test); }
    bool operator()() const { return test(); }
};

// Reads a wake descriptor (a non-blocking eventfd) empty; nothing when it was.
void net_drain_wake(int fd);
