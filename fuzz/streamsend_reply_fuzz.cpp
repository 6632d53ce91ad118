// Fuzz target: a server's answer to streamsend~'s login, as its worker reads it: logged in or
// refused (with the status kept for the retry), and then, with reconnect on, the decision to
// try again or not, and the first try's pause cut short as a message cuts it.
//
// The input goes into one end of a socket pair from a writer thread that then shuts its side,
// so every read ends at the input's end instead of waiting for the reply limit. The other end
// goes through the worker's own login and close; a logged-in connection begins its stream
// (the header pages) before it is lost. Whatever the answer, the link must be open exactly
// when logged in, closed after the close, and the worker must try again exactly when the
// ending may pass.
#include "objects/streamsend/streamsend_worker.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void write_all(int fd, const uint8_t *data, size_t size)
{
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        data += n;
        size -= static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
}

// The worker's part of the record as streamsend_new sets it up, with reconnect on and a
// buffer that takes the pages in pairs.
void set_up(streamsend_core &c, outbox &box)
{
    static int status_outlet, pages_outlet; // only their addresses stand for the outlets
    streamsend_core_setup(c, 2, streamsend_capacity(256, 2));
    c.box = &box;
    c.status_outlet = &status_outlet;
    c.pages_outlet = &pages_outlet;
    c.texts.password = "letmein";
    c.texts.hostname = "h";
    c.reconnect = true;
}

// What the object would print, to stderr with VORBKIT_FUZZ_VERBOSE.
void deliver(outbox &box)
{
    static const bool verbose = std::getenv("VORBKIT_FUZZ_VERBOSE") != nullptr;
    std::deque<outbox_item> items;
    box.take(items);
    for (const outbox_item &item : items)
        if (verbose && item.kind != outbox_kind::outlet)
            std::fprintf(stderr, "%s\n", item.text.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 0;
    // The worker's socket is non-blocking, as net_connect leaves it.
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    std::thread writer(write_all, pair[1], data, size);

    outbox box("streamsend~");
    {
        streamsend_core c;
        set_up(c, box);
        connection_adopt(c.link, pair[0]);
        const net_cancel never = [] { return false; };
        worker_lock lock(c.worker.mutex);
        // As streamsend_connection hands the login to the connection under way.
        c.worker.request = vk_request::busy;
        c.ending = ENDING_LOST;
        c.ending_status = -1;
        lock.unlock();
        const bool logged_in = streamsend_log_in(c, streamsend_login_of(c), false, 8000, never);
        lock.lock();
        if (logged_in != (c.link.fd >= 0))
            std::abort();
        // Logged in, the stream begins (the server reads nothing, and has room for its
        // header pages); then the server is lost.
        if (logged_in) {
            if (!streamsend_on_air(c, lock))
                std::abort();
            c.ending = ENDING_LOST;
        }
        const bool may_pass = streamsend_may_pass(c.ending, c.ending_status);
        streamsend_close(c, lock);
        if (c.link.fd >= 0 || c.retrying != may_pass ||
            c.worker.request != (may_pass ? vk_request::busy : vk_request::nothing))
            std::abort();
        if (c.retrying) {
            c.retry_now = true;
            if (!streamsend_retry_wait(c, lock) || c.worker.request != vk_request::connect)
                std::abort();
        }
        // The close has closed the worker's end: a writer still sending fails.
        writer.join();
    }
    close(pair[1]);
    deliver(box);
    return 0;
}
