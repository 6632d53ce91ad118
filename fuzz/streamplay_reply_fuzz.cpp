// Fuzz target: a server's bytes, reply header and stream, as streamplay~'s worker reads them:
// a redirect's location, a playlist's first entry, or the stream.
//
// The input goes into one end of a socket pair from a writer thread that then shuts its side,
// so every read ends at the input's end instead of waiting for the silence limit. The other end
// goes through the worker's own reply reading, link opening and fill turns into the ring (the
// chained links opened as the fill loop opens them), with the fill bar's commands, for a
// bounded number of turns. The ring is taken as played whenever the worker would stop filling.
#include "objects/streamplay/streamplay_worker.h"

#include "oggpages.h"
#include "net/url.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int FILL_TURNS = 256;
constexpr int CHAIN_LIMIT = 8;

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

// The worker's part of the record as streamplay_new sets it up, bar shown.
void set_up(streamplay_core &c, outbox &box)
{
    streamplay_core_setup(c, 2, streamplay_fifo_capacity(0, 2), 44100);
    c.box = &box;
    c.bar.shown = true;
    c.bar.canvas = &c;
    c.bar.owner = &c.link;
}

// The fill loop's turns without its waits.
void fill(streamplay_core &c, const net_cancel &never)
{
    int links = 0;
    for (int turn = 0; turn < FILL_TURNS; turn++) {
        if (c.ring->readable() >= c.levels.prebuffer)
            c.ring->skip_to(c.ring->write_position());
        // The worker reads no further into a link it cannot play.
        if (c.unplayable.load())
            return;
        streamplay_turn t = streamplay_fill_turn(c, never);
        if (t == streamplay_turn::link && ++links <= CHAIN_LIMIT) {
            worker_lock lock(c.worker.mutex);
            streamplay_commit_link(c, lock);
        } else if (t != streamplay_turn::more) {
            return;
        }
    }
}

// Where a redirect or a playlist leads: a host, a port that fits the request, and a URL
// that splits into the same parts again.
void check_url(const web_url &url)
{
    if (url.host.empty() || url.port < 0 || (!url.mountpoint.empty() && url.mountpoint[0] == '/'))
        std::abort();
    web_url again;
    if (url.host.find_first_of("/@[]") == std::string::npos &&
        (!url_parse_absolute(url_text(url), &again) || again.host != url.host ||
         again.port != url.port || again.tls != url.tls))
        std::abort();
}

// What the object would print, to stderr with VORBKIT_FUZZ_VERBOSE.
void deliver(outbox &box)
{
    static const bool verbose = std::getenv("VORBKIT_FUZZ_VERBOSE") != nullptr;
    std::deque<outbox_item> items;
    box.take(items);
    for (const outbox_item &item : items) {
        // The bar's commands are made as the main thread makes them.
        std::string text = item.placed ? item.placed(100, 50) : item.text;
        if (verbose && item.kind != outbox_kind::clock)
            std::fprintf(stderr, "%s\n", text.c_str());
    }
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

    outbox box("streamplay~");
    {
        streamplay_core c;
        set_up(c, box);
        connection_adopt(c.link, pair[0]);
        const net_cancel never = [] { return false; };
        // The URL names a playlist for inputs of an odd length, so that both ways of taking
        // a reply for a playlist are fuzzed.
        const web_url at = url_split(size % 2 ? "http://h:8000/live.m3u" : "http://h:8000/live.ogg");
        streamplay_reply reply = streamplay_read_reply(c, never, url_names_playlist(at.mountpoint));
        web_url next;
        std::string entry;
        if (reply.kind == streamplay_reply_kind::redirect && url_resolve(at, reply.location, &next))
            check_url(next);
        if (reply.kind == streamplay_reply_kind::playlist &&
            streamplay_read_playlist(c, reply, never, &entry) && url_parse_absolute(entry, &next))
            check_url(next);
        if (reply.kind == streamplay_reply_kind::stream && streamplay_open_link(c, never) == 1) {
            {
                worker_lock lock(c.worker.mutex);
                streamplay_commit_link(c, lock);
            }
            streamplay_bar_frame(c.bar, box);
            fill(c, never);
        }
        // A writer still sending what nobody reads fails instead of waiting.
        shutdown(pair[0], SHUT_RDWR);
        writer.join();
        // As the close sequence ends a connection for good.
        streamdecoder_finish(c.decoder, box, true);
        connection_close(c.link);
        streamplay_bar_erase(c.bar, box);
    }
    close(pair[1]);
    deliver(box);
    return 0;
}
