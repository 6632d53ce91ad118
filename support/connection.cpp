/*
 * Carries one TCP connection through resolving, opening, sending and reading, with a single buffer
 * between the socket and the line readers. connection_resolve must come before connection_open,
 * which uses the address it stored. The bytes from `begin` to `end` are received but not yet
 * consumed; both line readers and connection_receive take these first, so a body that arrived
 * along with the head is not lost. connection_close puts descriptor, buffer and head count back to
 * their empty state.
 */
#include "connection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

// One read of the socket into the empty buffer, waiting at most `wait_ms`.
int connection_fill(connection &c, int wait_ms, const net_cancel &cancelled)
{
    // Writes from the start of the buffer, so it may only run once `begin` has reached `end`;
    // unread bytes would be overwritten.
    ssize_t n = net_receive(c.fd, c.buffer.data(), c.buffer.size(), wait_ms, cancelled);
    if (n == 0)
        return CONNECTION_CLOSED;
    // The net code is passed on as it is, and connection_first_line compares it with
    // CONNECTION_TIMEOUT, so the two sets of codes must agree.
    if (n < 0)
        return static_cast<int>(n);
    c.begin = 0;
    c.end = static_cast<size_t>(n);
    return CONNECTION_OK;
}

// Takes buffered bytes into `line` until the line ends, it is full, or the buffer or the
// head's `room` runs out; true when the line is complete. `taken` counts the bytes.
bool connection_take_line(connection &c, std::string *line, size_t room, size_t *taken)
{
    while (c.begin < c.end && *taken < room) {
        char ch = c.buffer[c.begin++];
        ++*taken;
        if (ch == '\n')
            return true;
        // A CR is dropped wherever it stands but still counts as taken: "OK\r\n" takes 4 bytes and
        // leaves a line of 2.
        if (ch != '\r') {
            line->push_back(ch);
            // An overlong line is cut here and reported as complete; its remainder comes out as
            // the next line.
            if (line->size() >= CONNECTION_LINE_MAX)
                return true;
        }
    }
    return false;
}

} // namespace

connection::~connection()
{
    connection_close(*this);
}

int connection_resolve(connection &c, const std::string &host, int port, int timeout_ms,
                       const net_cancel &cancelled)
{
    int r = net_resolve_ipv4(host, port, &c.address, &c.official, timeout_ms, cancelled);
    if (r == NET_CANCELLED)
        return CONNECTION_CANCELLED;
    return r == NET_OK ? CONNECTION_OK : CONNECTION_NO_HOST;
}

int connection_open(connection &c, int timeout_ms, int early_ms, const net_cancel &cancelled)
{
    connection_close(c);
    int fd = net_connect(c.address, timeout_ms, cancelled);
    if (fd == NET_CANCELLED)
        return CONNECTION_CANCELLED;
    if (fd < 0)
        return CONNECTION_CONNECT_FAILED;
    // A failed poll counts as data: either way the far end is no server waiting for us.
    if (net_poll(fd, POLLIN, early_ms) != 0) {
        // Not yet adopted by `c`, so connection_close would not reach this descriptor.
        close(fd);
        return CONNECTION_EARLY_DATA;
    }
    connection_adopt(c, fd);
    return CONNECTION_OK;
}

// Takes ownership of `fd`, which must not be the one `c` already holds: that one is closed first.
void connection_adopt(connection &c, int fd)
{
    connection_close(c);
    c.fd = fd;
}

int connection_send(connection &c, const std::string &data, int timeout_ms,
                    const net_cancel &cancelled)
{
    ssize_t r = net_send_all(c.fd, data.data(), data.size(), timeout_ms, cancelled);
    return r < 0 ? static_cast<int>(r) : CONNECTION_OK;
}

int connection_read_line(connection &c, std::string *line, const connection_head_limits &limits,
                         const net_cancel &cancelled)
{
    line->clear();
    for (;;) {
        // The limit spans all lines since the last close. With max_bytes 100 and head_bytes 98,
        // room is 2: a newline as the second byte still completes the line, any other byte there
        // ends in CONNECTION_TOO_LONG.
        size_t room = limits.max_bytes > c.head_bytes ? limits.max_bytes - c.head_bytes : 0;
        size_t taken = 0;
        bool complete = connection_take_line(c, line, room, &taken);
        c.head_bytes += taken;
        if (complete)
            return CONNECTION_OK;
        if (taken == room)
            return CONNECTION_TOO_LONG;
        // Reached only with the buffer used up, since room was left. The silence limit applies to
        // each wait anew, not to the whole head.
        int r = connection_fill(c, limits.silence_ms, cancelled);
        if (r != CONNECTION_OK)
            return r;
    }
}

int connection_first_line(connection &c, std::string *line, int within_ms,
                          const net_cancel &cancelled)
{
    line->clear();
    // One deadline covers all the reads, so a far end that trickles bytes cannot extend the wait.
    auto deadline = steady::now() + std::chrono::milliseconds(within_ms);
    size_t taken = 0; // whether anything came is what counts
    for (;;) {
        if (connection_take_line(c, line, SIZE_MAX, &taken))
            return CONNECTION_OK;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        int r = left.count() > 0
                    ? connection_fill(c, static_cast<int>(left.count()), cancelled)
                    : CONNECTION_TIMEOUT;
        if (r == CONNECTION_OK)
            continue;
        // An unfinished line is accepted once time runs out or the far end closes, and it may be
        // empty if only a CR came. Its bytes are not counted in `head_bytes`.
        if (r == CONNECTION_TIMEOUT)
            return taken ? CONNECTION_OK : CONNECTION_SILENT;
        if (r == CONNECTION_CLOSED && taken)
            return CONNECTION_OK;
        return r;
    }
}

ssize_t connection_receive(connection &c, void *data, size_t size, int timeout_ms,
                           const net_cancel &cancelled)
{
    // Buffered bytes are returned alone, without topping up from the socket, so a result shorter
    // than `size` does not mean the stream has ended.
    if (c.begin < c.end) {
        size_t n = std::min(size, c.end - c.begin);
        std::memcpy(data, c.buffer.data() + c.begin, n);
        c.begin += n;
        return static_cast<ssize_t>(n);
    }
    return net_receive(c.fd, data, size, timeout_ms, cancelled);
}

bool connection_pending(const connection &c)
{
    if (c.begin < c.end)
        return true;
    int queued = 0;
    return c.fd >= 0 && ioctl(c.fd, FIONREAD, &queued) == 0 && queued > 0;
}

int connection_check_writable(const connection &c, int timeout_ms)
{
    int ready = net_poll(c.fd, POLLOUT | POLLPRI, timeout_ms);
    // A poll that times out or fails also gives CONNECTION_OK, so that result does not prove the
    // socket writable.
    if (ready <= 0)
        return CONNECTION_OK;
    if (!(ready & POLLOUT))
        return CONNECTION_UNWRITABLE;
    if (ready & POLLPRI)
        return CONNECTION_SOCKET_ERROR;
    return CONNECTION_OK;
}

void connection_close(connection &c)
{
    if (c.fd >= 0)
        close(c.fd);
    // With -1 here a second close does nothing, which lets connection_open, connection_adopt and
    // the destructor all call this freely. The resolved address stays, so the connection can be
    // opened again.
    c.fd = -1;
    c.begin = c.end = 0;
    c.head_bytes = 0;
}
