/*
 * Resolves host names, connects sockets and moves bytes, with waits that can be bounded and
 * cancelled. A lookup runs getaddrinfo on a detached thread and hands its result back through a
 * shared, locked record, so the caller can give up while the thread goes on. The connect, send and
 * receive calls try the operation first and turn to net_wait when it would block. net_wait is
 * where socket readiness, the time limit and the cancel request meet, and its result passes up
 * unchanged.
 */
#include "net/net.h"

#include "threads/deadline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

} // namespace

namespace {

// One lookup, shared by the thread that runs it and the one that waits for it; whichever
// lets go last frees it.
struct lookup {
    std::mutex lock;
    std::condition_variable done_cond;
    bool done = false;
    std::vector<net_address> addresses;
    std::string official;
    // Readable once done, for a waiter that polls its wake descriptor beside it.
    int done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    lookup() = default;
    lookup(const lookup &) = delete;
    lookup &operator=(const lookup &) = delete;
    ~lookup()
    {
        if (done_fd >= 0)
            close(done_fd);
    }
};

// Does the blocking getaddrinfo work on local variables and takes the lock just to publish, so a
// waiter is not held up by a slow name server. The `job` reference is to the thread's own
// shared_ptr copy, which keeps the record alive after a waiter has timed out. A failed lookup
// still sets `done`, with no addresses.
void lookup_run(const std::shared_ptr<lookup> &job, const std::string &host, int family)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *found = nullptr;
    std::vector<net_address> addresses;
    std::string official = host;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
        if (found->ai_canonname)
            official = found->ai_canonname;
        for (addrinfo *a = found; a; a = a->ai_next) {
            if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
                a->ai_addrlen > sizeof(sockaddr_storage))
                continue;
            net_address address;
            std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
            address.length = a->ai_addrlen;
            addresses.push_back(address);
        }
    }
    if (found)
        freeaddrinfo(found);
    std::lock_guard<std::mutex> guard(job->lock);
    job->addresses = std::move(addresses);
    job->official = official;
    job->done = true;
    job->done_cond.notify_all();
    // Nothing reads this counter back, so the descriptor stays readable and a waiter that starts
    // polling late still returns at once.
    if (job->done_fd >= 0)
        eventfd_write(job->done_fd, 1);
}

int resolve(const std::string &host, int family, int port, std::vector<net_address> *addresses,
            std::string *official, int timeout_ms, const net_cancel &cancelled)
{
    if (host.empty())
        return NET_FAILED;
    auto job = std::make_shared<lookup>();
    try {
        std::thread(lookup_run, job, host, family).detach();
    } catch (const std::system_error &) {
        // This runs to its end before the wait loop, so `done` is already set and neither the
        // limit nor a cancel request applies to it.
        lookup_run(job, host, family); // no thread to be had: look up here
    }
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> guard(job->lock);
    while (!job->done) {
        // The lock must be free during the wait, or lookup_run could not publish its result.
        guard.unlock();
        int left = ms_until(deadline);
        // Sleeping on descriptors needs both of them; if either is absent, the condition variable
        // is waited on in short slices, with `cancelled` asked between them.
        if (job->done_fd >= 0 && cancelled.wake_fd >= 0) {
            // Asleep until the lookup ends, a request comes or the time is up.
            int r = net_wait(job->done_fd, POLLIN, left, cancelled);
            if (r != NET_OK)
                return r;
            guard.lock();
            continue;
        }
        if (cancelled && cancelled())
            return NET_CANCELLED;
        if (left <= 0)
            return NET_TIMEOUT;
        guard.lock();
        job->done_cond.wait_for(guard, std::chrono::milliseconds(std::min(left, NET_SLICE_MS)));
    }
    if (job->addresses.empty())
        return NET_FAILED;
    *addresses = job->addresses;
    for (net_address &a : *addresses) {
        // getaddrinfo was given no service, so the port is filled in here, in network byte order:
        // 8000 is stored as the bytes 0x1F 0x40.
        uint16_t p = htons(static_cast<uint16_t>(port));
        if (a.family() == AF_INET)
            reinterpret_cast<sockaddr_in *>(&a.storage)->sin_port = p;
        else
            reinterpret_cast<sockaddr_in6 *>(&a.storage)->sin6_port = p;
    }
    if (official)
        *official = job->official;
    return NET_OK;
}

} // namespace

int net_resolve(const std::string &host, int port, std::vector<net_address> *addresses,
                std::string *official, int timeout_ms, const net_cancel &cancelled)
{
    return resolve(host, AF_UNSPEC, port, addresses, official, timeout_ms, cancelled);
}

int net_resolve_ipv4(const std::string &host, int port, sockaddr_in *address,
                     std::string *official, int timeout_ms, const net_cancel &cancelled)
{
    std::vector<net_address> found;
    int r = resolve(host, AF_INET, port, &found, official, timeout_ms, cancelled);
    // NET_OK comes with at least one address, and the AF_INET hint makes it a sockaddr_in.
    if (r == NET_OK)
        std::memcpy(address, &found.front().storage, sizeof *address);
    return r;
}

int net_poll(int fd, short events, int timeout_ms)
{
    pollfd p{fd, events, 0};
    int r;
    // An interrupted poll starts again with the whole timeout, so signals can lengthen the wait.
    do
        r = poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r <= 0)
        return r;
    return p.revents ? p.revents : 0;
}

// Waits until `fd` is ready, the time is up or a cancel request comes; a negative `timeout_ms`
// sets no limit. Cancellation is tested before the deadline, so it wins when both hold, and a wait
// of 0 gives NET_TIMEOUT without polling.
int net_wait(int fd, short events, int timeout_ms, const net_cancel &cancelled)
{
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    const int wake = cancelled ? cancelled.wake_fd : -1;
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const nfds_t count = wake >= 0 ? 2 : 1;
    for (;;) {
        if (cancelled && cancelled())
            return NET_CANCELLED;
        // Without a wake descriptor nothing tells of a request: look again after a slice.
        int wait = cancelled && wake < 0 ? NET_SLICE_MS : -1;
        // The poll sleeps for the shorter of the slice and the time left: with 250 ms left and a
        // wake descriptor there is no slice, so it sleeps up to 250 ms.
        if (timeout_ms >= 0) {
            int left = ms_until(deadline);
            if (left <= 0)
                return NET_TIMEOUT;
            if (wait < 0 || left < wait)
                wait = left;
        }
        p[0].revents = p[1].revents = 0;
        int r = poll(p, count, wait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return NET_FAILED;
        // Errors and hang-ups count as ready, so that the caller's next socket call finds out what
        // happened.
        if (p[0].revents & (events | POLLERR | POLLHUP | POLLNVAL))
            return NET_OK;
        // Emptied before the test above looks again: a request after this wakes us anew.
        if (p[1].revents)
            net_drain_wake(wake);
    }
}

int net_connect(const sockaddr_in &address, int timeout_ms, const net_cancel &cancelled)
{
    net_address a;
    std::memcpy(&a.storage, &address, sizeof address);
    a.length = sizeof address;
    return net_connect(a, timeout_ms, cancelled);
}

int net_connect(const net_address &address, int timeout_ms, const net_cancel &cancelled)
{
    int fd = socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return NET_FAILED;
    // Non-blocking mode makes connect return at once with EINPROGRESS, leaving the waiting to
    // net_wait. The socket stays in this mode for its later use.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address.storage), address.length) == 0)
        return fd;
    if (errno != EINPROGRESS) {
        close(fd);
        return NET_FAILED;
    }
    int r = net_wait(fd, POLLOUT, timeout_ms, cancelled);
    if (r != NET_OK) {
        close(fd);
        return r;
    }
    // A socket also turns writable when its connect fails, so SO_ERROR has to tell the two apart.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0) {
        close(fd);
        return NET_FAILED;
    }
    return fd;
}

// Relies on a non-blocking socket, as net_connect makes it: a blocking one would wait inside send,
// beyond the reach of the limit and `cancelled`. The limit starts afresh at each wait, so a slow
// peer that keeps taking bytes can stretch the whole send well past `timeout_ms`. After a failure,
// part of the data may already have gone out.
ssize_t net_send_all(int fd, const void *data, size_t size, int timeout_ms,
                     const net_cancel &cancelled)
{
    const char *bytes = static_cast<const char *>(data);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return NET_FAILED;
        int r = net_wait(fd, POLLOUT, timeout_ms, cancelled);
        if (r != NET_OK)
            return r;
    }
    return static_cast<ssize_t>(sent);
}

ssize_t net_receive(int fd, void *data, size_t size, int timeout_ms, const net_cancel &cancelled)
{
    for (;;) {
        // Reading comes before waiting, so queued bytes are returned even when a cancel request is
        // pending or the timeout is 0. A result of 0 means the peer has closed, provided `size` is
        // not 0.
        ssize_t n = recv(fd, data, size, MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return NET_FAILED;
        int r = net_wait(fd, POLLIN, timeout_ms, cancelled);
        if (r != NET_OK)
            return r;
    }
}
