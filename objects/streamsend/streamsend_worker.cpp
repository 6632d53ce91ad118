#include "objects/streamsend/streamsend_worker.h"

#include "codec/tags.h"
#include "net/dial.h"
#include "net/http.h"
#include "net/url.h"
#include "pd/numbers.h"
#include "threads/deadline.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <new>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// The page count leaves at most this often, and only when it has changed.
constexpr int STREAMSEND_REPORT_MS = 250;
// Network bounds: a server that takes longer is treated as gone.
constexpr int STREAMSEND_CONNECT_MS = 5000;
constexpr int STREAMSEND_TLS_MS = 5000;
constexpr int STREAMSEND_EARLY_MS = 1;
constexpr int STREAMSEND_REPLY_MS = 2000;
constexpr int STREAMSEND_WRITABLE_MS = 100;
constexpr int STREAMSEND_SEND_MS = 5000;
// Ending a stream on close or delete gets this long in all, so deleting stays prompt.
constexpr int STREAMSEND_FINISH_MS = 250;
// The most audio handed to the encoder at once (at most a quarter of the ring), as when a
// backlog is drained at the end. libvorbis costs more per frame when woken for small
// bursts, its tables gone cold in between (BENCHMARKS.md has the figures); the pairs of
// half-second pages below wake it more seldom still.
constexpr double STREAMSEND_BURST_MS = 370;
// While streaming, the worker wakes once the audio of the next half-second page is in and
// encodes up to that page's end, a chunk of this many frames at a time: Icecast2 cuts Vorbis
// into half-second pages of its own and sends each with the packet that ends it, so a
// page whose end waited for the next burst would reach the listeners up to a burst late,
// and by how much would swing from page to page (a listener that follows our clock measures
// the delay as pages come). Ending each burst on the server's cut keeps that wait even.
// Every wake costs libvorbis its cold tables again, so the worker encodes two pages per
// wake: the first goes out at once, the second is held until the next page's audio is in.
// The listeners still get a page every half second (a listener's buffer cannot hold less
// than what comes at once), half a second later.
constexpr int STREAMSEND_CUT_CHUNK = 256;
// Unsent bytes the kernel may hold for the server. Beyond them a server that stops reading
// holds up the worker, and the audio waits in the ring, where it is counted and dropped when
// the ring is full, instead of piling up unseen as megabytes of delay in the send buffer.
constexpr int STREAMSEND_UNSENT_BYTES = 16384;

static const char STREAMSEND_ENCODER[] = "streamsend~ v0.2 for pure-data";

using steady = std::chrono::steady_clock;

// What one stream uses, copied under the mutex so that the encoder can start without it.
struct streamsend_encoding {
    double host_rate;
    vorbis_settings settings;
    streamsend_texts texts;
};

// Where and how long the worker may send: a send that cannot go on within the bound, or
// once `cancelled` says so, fails.
struct streamsend_link {
    connection *socket;
    int timeout_ms;
    bool has_deadline;
    steady::time_point deadline;
    net_cancel cancelled;
};

bool streamsend_core_setup(streamsend_core &c, int inlet_channels, int capacity)
{
    c.inlet_channels = inlet_channels;
    // Whole frames of the inlets, so that no frame straddles the ring's end.
    c.ring.reset(new (std::nothrow) sample_ring);
    return c.ring && c.ring->allocate(static_cast<size_t>(capacity - capacity % inlet_channels));
}

// ---------------------------------------------------------------- encoder

static int streamsend_link_ms(const streamsend_link &link)
{
    if (!link.has_deadline)
        return link.timeout_ms;
    return ms_until(link.deadline);
}

// Sends one page; 0, or the negative result of the send that failed.
static int streamsend_send_page(streamsend_core &c, const streamsend_link &link,
                                const ogg_page &page)
{
    ssize_t r = connection_send_bytes(*link.socket, page.header,
                                      static_cast<size_t>(page.header_len),
                                      streamsend_link_ms(link), link.cancelled);
    if (r < 0) {
        if (r != NET_CANCELLED)
            c.box->error("could not send ogg header to server (%d)", static_cast<int>(r));
        return static_cast<int>(r);
    }
    r = connection_send_bytes(*link.socket, page.body, static_cast<size_t>(page.body_len),
                              streamsend_link_ms(link), link.cancelled);
    if (r < 0) {
        if (r != NET_CANCELLED)
            c.box->error("could not send ogg body to server (%d)", static_cast<int>(r));
        return static_cast<int>(r);
    }
    return 0;
}

// A wake's later page, kept for its turn (see streamsend_send_held); 0, or -1 without memory.
static int streamsend_hold_page(streamsend_core &c, const ogg_page &page)
{
    try {
        c.held.append(reinterpret_cast<const char *>(page.header),
                       static_cast<size_t>(page.header_len));
        c.held.append(reinterpret_cast<const char *>(page.body),
                       static_cast<size_t>(page.body_len));
    } catch (const std::bad_alloc &) {
        c.box->error("could not send ogg body to server (%d)", -1);
        return -1;
    }
    c.held_pages++;
    return 0;
}

// The encoder's sink: the pages go out on `link`, or are held while `holding`.
static auto streamsend_sink(streamsend_core &c, const streamsend_link &link)
{
    return [&c, &link](const ogg_page &page) {
        return c.holding ? streamsend_hold_page(c, page) : streamsend_send_page(c, link, page);
    };
}

// Nothing held: a new stream, or one that ended.
static void streamsend_drop_held(streamsend_core &c)
{
    c.held.clear();
    c.held_pages = 0;
    c.held_open = false;
}

// The held pages go out (before any page after them), and the pages after them are sent as
// they come; the pages sent, or the negative result of the send that failed. On failure
// they are dropped with the connection.
static int streamsend_send_held(streamsend_core &c, const streamsend_link &link)
{
    c.held_open = false;
    if (c.held.empty())
        return 0;
    ssize_t r = connection_send_bytes(*link.socket, c.held.data(), c.held.size(),
                                      streamsend_link_ms(link), link.cancelled);
    int pages = c.held_pages;
    streamsend_drop_held(c);
    if (r < 0) {
        if (r != NET_CANCELLED)
            c.box->error("could not send ogg body to server (%d)", static_cast<int>(r));
        return static_cast<int>(r);
    }
    return pages;
}

// While streaming, any newer request (disconnect, delete) cuts a stalled send short.
static streamsend_link streamsend_stream_link(streamsend_core &c)
{
    return streamsend_link{&c.link, STREAMSEND_SEND_MS, false, steady::time_point(),
                             worker_cancel_unless(c.worker, vk_request::busy)};
}

// The end of a stream on close gets a deadline instead: it is not cut short, and it is brief.
static streamsend_link streamsend_finish_link(streamsend_core &c)
{
    return streamsend_link{&c.link, 0, true,
                             steady::now() + std::chrono::milliseconds(STREAMSEND_FINISH_MS),
                             nullptr};
}

// The last pages of a stream, after its audio: the converter's rest and the end of the
// stream; the pages sent.
static int streamsend_finish(streamsend_core &c, const streamsend_link &link)
{
    return c.feed.drain(streamsend_sink(c, link));
}

// Starts a new logical stream and sends its header pages; 0, or with nothing left set up
// NET_CANCELLED when a newer request cut a send short, -1 for any other failure.
static int streamsend_encoder_init(streamsend_core &c, const streamsend_encoding &e,
                                   const streamsend_link &link)
{
    const vorbis_settings &s = e.settings;
    outbox &out = *c.box;
    if (!streamsend_buffer_holds(static_cast<int>(c.ring->capacity()), s.channels)) {
        out.post("the buffer is too small for %d channels", s.channels);
        c.ending = ENDING_SETTINGS;
        return -1;
    }
    bool whole;
    int factor = streamsend_downsample(e.host_rate, s.rate, &whole);
    int host = static_cast<int>(e.host_rate);
    bool convert = host > 0 && static_cast<double>(static_cast<float>(s.rate)) != e.host_rate;
    if (convert && factor > 1)
        out.post("downsampling from %.0f to %d Hz", e.host_rate, s.rate);
    else if (convert)
        out.post("resampling from %.0f to %d Hz", e.host_rate, s.rate);
    vorbis_tag tags[TAG_COUNT];
    for (int i = 0; i < TAG_COUNT; i++) {
        tag_key key = TAG_HEADER_ORDER[i];
        tags[i] = {tag_name(key), tag_field(e.texts, key)->c_str()};
    }
    int r = c.encoder.open(s, tags, TAG_COUNT, STREAMSEND_ENCODER, serial_draw(c.serials),
                            streamsend_sink(c, link));
    if (r == VORBIS_REFUSED)
        out.post("ogg/vorbis mode initialisation failed: invalid parameters for quality");
    if (r != 0) {
        c.ending = r == VORBIS_REFUSED ? ENDING_SETTINGS : ENDING_LOST;
        return r == NET_CANCELLED ? r : -1;
    }
    size_t quarter = c.ring->capacity() / 4 / static_cast<size_t>(c.inlet_channels);
    int burst = static_cast<int>(e.host_rate * STREAMSEND_BURST_MS / 1000);
    c.burst_frames = std::max(1, std::min(static_cast<int>(quarter), burst));
    c.encoder.set_page_cut(s.rate / 2);
    c.cut_frames = std::max(1, std::min(static_cast<int>(quarter), host / 2));
    c.since_cut = 0;
    streamsend_drop_held(c);
    if (!c.feed.start(c.inlet_channels, c.burst_frames, false, convert ? host : 0))
        out.post("resampling from %.0f to %d Hz not possible: sent unconverted", e.host_rate,
                 s.rate);
    return 0;
}

// True once the link's time is up or a newer request came.
static bool streamsend_link_over(const streamsend_link &link)
{
    if (link.cancelled && link.cancelled())
        return true;
    return link.has_deadline && steady::now() >= link.deadline;
}

// The ring's audio up to `until` into the running stream, at most a burst per call of the
// encoder (with `to_cut`, a chunk, stopping once a page has been cut); the pages sent, or
// the negative result of the send that failed. A long backlog (a large buffer after a
// stall) stops early once the link is over, so that a disconnect or a delete is not held up
// by it.
static int streamsend_encode(streamsend_core &c, uint64_t until, const streamsend_link &link,
                             bool to_cut = false)
{
    sample_ring &ring = *c.ring;
    const size_t inlets = static_cast<size_t>(c.inlet_channels);
    int pages = 0;
    while (ring.read_position() < until && !c.encoder.failed() && !streamsend_link_over(link)) {
        size_t count;
        ring.read_area(&count);
        count = static_cast<size_t>(std::min<uint64_t>(count, until - ring.read_position()));
        const int most = to_cut ? std::min(STREAMSEND_CUT_CHUNK, c.burst_frames) : c.burst_frames;
        int frames = static_cast<int>(std::min<size_t>(count / inlets, static_cast<size_t>(most)));
        if (frames == 0)
            break;
        int r = c.feed.write(ring, frames, streamsend_sink(c, link));
        if (r < 0)
            return r;
        pages += r;
        c.since_cut += static_cast<uint64_t>(frames);
        if (c.encoder.cut()) {
            c.since_cut = 0;
            if (to_cut)
                break;
        }
    }
    return pages;
}

// ---------------------------------------------------------------- login

static void streamsend_close_link(streamsend_core &c)
{
    connection_close(c.link);
    c.box->post("connection closed");
}

// Resolves `hostname`, connects c.link to it (over TLS with `tls`) and sets the socket up
// for streaming; true when connected. On failure no socket is left open, and c.ending tells
// whether the failure may pass by itself.
static bool streamsend_dial(streamsend_core &c, const std::string &hostname, int port, bool tls,
                            const std::string &cafile, const net_cancel &cancelled)
{
    connection &link = c.link;
    c.ending = ENDING_UNREACHABLE;
    const dial_plan plan{STREAMSEND_CONNECT_MS, STREAMSEND_EARLY_MS, STREAMSEND_TLS_MS,
                         "connecting to port " + std::to_string(port), nullptr};
    int r = dial_server(link, hostname, port, tls, cafile, plan, *c.box, cancelled);
    // A certificate that fails verification will fail again: not worth trying again.
    if (r == CONNECTION_UNTRUSTED || r == CONNECTION_NO_CAFILE)
        c.ending = ENDING_UNTRUSTED;
    if (r != CONNECTION_OK)
        return false;
    // Sent data that the server has not acknowledged within the send limit means that it, or
    // the way to it, has gone; without this the kernel's growing retransmission pauses would
    // hide that for many seconds while the status showed 1.
    int unacknowledged_ms = STREAMSEND_SEND_MS;
    setsockopt(link.fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms,
               sizeof unacknowledged_ms);
    int nodelay = 1;
    setsockopt(link.fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    int unsent = STREAMSEND_UNSENT_BYTES;
    setsockopt(link.fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    return true;
}

bool streamsend_log_in(streamsend_core &c, const streamsend_login &login, bool tls, int port,
                       const net_cancel &cancelled)
{
    outbox &out = *c.box;
    connection &link = c.link;
    out.post("logging in to IceCast2 server...");
    const std::string *values[] = {&login.mountpoint, &login.password, &login.name, &login.url,
                                   &login.genre};
    for (const std::string *value : values) {
        if (!streamsend_header_safe(*value)) {
            c.ending = ENDING_SETTINGS;
            out.error("a login value holds a line break, not logging in");
            connection_close(link);
            return false;
        }
    }
    c.ending = ENDING_NO_ANSWER;
    int r = connection_send(link, streamsend_login_header(login), STREAMSEND_SEND_MS, cancelled);
    if (r != CONNECTION_OK) {
        if (r != CONNECTION_CANCELLED)
            out.error("could not send the login to the server");
        connection_close(link);
        return false;
    }
    r = connection_check_writable(link, STREAMSEND_WRITABLE_MS);
    if (r != CONNECTION_OK) {
        out.post(r == CONNECTION_UNWRITABLE ? "can not write data to the server, quitting"
                                            : "socket returned an error, quitting");
        out.post("error: server refused to receive data");
        connection_close(link);
        return false;
    }
    // An old server answers nothing; a new one answers with a status line.
    std::string line;
    r = connection_first_line(link, &line, STREAMSEND_REPLY_MS, cancelled);
    if (r == CONNECTION_OK && streamsend_login_reply(line) != REPLY_ACCEPTED) {
        c.ending = ENDING_REFUSED;
        c.ending_status = http_status_line(line).code;
        out.error("login refused by the server: %s", line.c_str());
    }
    else if (r == CONNECTION_CLOSED)
        out.error("login refused: the server closed the connection");
    else if (r != CONNECTION_OK && r != CONNECTION_SILENT && r != CONNECTION_CANCELLED)
        out.error("can not read from socket");
    else if (r != CONNECTION_CANCELLED) {
        out.post("logged in to %s",
                 url_text(web_url{tls, link.official, port, login.mountpoint}).c_str());
        return true;
    }
    connection_close(link);
    return false;
}

// ---------------------------------------------------------------- worker state machine

static void streamsend_status(streamsend_core &c, int status)
{
    c.box->outlet(c.status_outlet, static_cast<float>(status));
    c.status_told = status;
}

// The page count to its outlet, when it has changed and (unless `now`) the last report is
// old enough; through the outbox, so that it keeps its place before the status of a close.
static void streamsend_tell_pages(streamsend_core &c, bool now)
{
    steady::time_point t = steady::now();
    if (c.pages_sent == c.pages_told ||
        (!now && t - c.pages_told_at < std::chrono::milliseconds(STREAMSEND_REPORT_MS)))
        return;
    c.box->outlet(c.pages_outlet, static_cast<float>(c.pages_sent));
    c.pages_told = c.pages_sent;
    c.pages_told_at = t;
}

static void streamsend_count_pages(streamsend_core &c, int pages)
{
    c.pages_sent += pages;
    streamsend_tell_pages(c, false);
}

static streamsend_encoding streamsend_snapshot(streamsend_core &c, worker_lock &)
{
    return streamsend_encoding{c.host_rate, c.settings, c.texts};
}

// Ends the stream, tells the page count and closes the connection, if one is open; the mutex
// is let go meanwhile. Whatever the ring still holds goes into the stream first (after a
// disconnect or a delete, that is the audio up to the message).
static void streamsend_shut(streamsend_core &c, worker_lock &lock)
{
    c.streaming = false;
    c.restart_asked = false;
    if (c.link.fd < 0) {
        streamsend_tell_pages(c, true);
        return;
    }
    lock.unlock();
    streamsend_link link = streamsend_finish_link(c);
    int pages = c.encoder.running() ? streamsend_send_held(c, link) : -1;
    if (pages >= 0) {
        int rest = streamsend_encode(c, c.ring->write_position(), link);
        pages = rest < 0 ? pages : pages + rest;
    }
    streamsend_drop_held(c);
    c.pages_sent += std::max(0, pages) + streamsend_finish(c, link);
    // The count takes in the stream's last pages, before the line that it is over.
    streamsend_tell_pages(c, true);
    streamsend_close_link(c);
    lock.lock();
    c.connected = false;
}

// With reconnect on, whether the connection or attempt that just ended (by itself: no newer
// request came) is to be tried again; says so when it is not.
static bool streamsend_retry_due(streamsend_core &c, worker_lock &)
{
    if (!c.reconnect || c.worker.request != vk_request::busy)
        return false;
    if (streamsend_may_pass(c.ending, c.ending_status))
        return true;
    if (c.ending == ENDING_SETTINGS)
        c.box->post("not reconnecting: the settings were refused");
    else if (c.ending == ENDING_UNTRUSTED)
        c.box->post("not reconnecting: the server's certificate is not trusted");
    else if (c.ending_status == 401)
        c.box->post("not reconnecting: the server refused the password");
    else
        c.box->post("not reconnecting: the server refused the login");
    return false;
}

// Off the air no more: back, or the tries ended.
static void streamsend_retry_over(streamsend_core &c, worker_lock &)
{
    c.retrying = false;
    c.retry_now = false;
    c.off_air.store(false, std::memory_order_relaxed);
}

void streamsend_close(streamsend_core &c, worker_lock &lock)
{
    streamsend_shut(c, lock); // tells the last page count
    vk_request &request = c.worker.request;
    bool was_retrying = c.retrying;
    bool again = streamsend_retry_due(c, lock);
    // While it tries again the request stays the worker's own, so that any message ends the
    // pause; otherwise a close or a failure leaves nothing to do.
    if (!again && (request == vk_request::close || request == vk_request::busy))
        request = vk_request::nothing;
    // A connect asked meanwhile fills the ring for its own connection.
    if (request != vk_request::connect) {
        c.writing.store(false, std::memory_order_release);
        c.ring->skip_to(c.ring->write_position());
    }
    if (again && !was_retrying) {
        c.retrying = true;
        c.tries = 0;
        c.off_air_from = c.off_air_frames.load(std::memory_order_relaxed);
        c.off_air.store(true, std::memory_order_relaxed);
    } else if (!again && was_retrying) {
        if (request == vk_request::nothing)
            c.box->post("reconnection stopped");
        streamsend_retry_over(c, lock);
    }
    // Off the air the status stays 0, without a 0 for every failed try.
    if (!(was_retrying && c.status_told == 0))
        streamsend_status(c, 0);
    worker_answer(c.worker);
}

// The stream could not start: the connection goes with it (quietly when a newer request
// cut the start short).
static void streamsend_init_failed(streamsend_core &c, worker_lock &lock, int result)
{
    if (result != NET_CANCELLED) {
        c.box->post("could not init encoder");
        streamsend_close_link(c);
        c.box->post("connection closed due to initialisation error");
        c.connected = false;
    }
    streamsend_close(c, lock);
}

// A send failed while streaming, or a newer request cut it short.
static void streamsend_send_failed(streamsend_core &c, worker_lock &lock, int result)
{
    if (result != NET_CANCELLED)
        c.box->post("closing due to error...");
    c.ending = ENDING_LOST;
    c.feed.close();
    streamsend_drop_held(c);
    streamsend_close(c, lock);
}

// Settings or tags changed while streaming: the audio before the message ends the running
// stream, and a new one with the new settings begins with the audio after it. False when
// the stream is to end: a failure, or a newer request.
static bool streamsend_restart(streamsend_core &c, worker_lock &lock)
{
    uint64_t at = c.restart_position;
    c.restart_asked = false;
    streamsend_encoding e = streamsend_snapshot(c, lock);
    lock.unlock();
    streamsend_link link = streamsend_stream_link(c);
    int pages = streamsend_send_held(c, link);
    if (pages >= 0) {
        int more = streamsend_encode(c, at, link);
        pages = more < 0 ? more : pages + more;
    }
    // A newer request (disconnect, delete) ends the running stream instead.
    bool go_on = pages >= 0 && !streamsend_link_over(link);
    int result = 0;
    if (go_on) {
        pages += streamsend_finish(c, link);
        result = streamsend_encoder_init(c, e, link);
    }
    lock.lock();
    if (pages < 0) {
        streamsend_send_failed(c, lock, pages);
        return false;
    }
    streamsend_count_pages(c, pages);
    if (!go_on)
        return false;
    if (result < 0) {
        streamsend_init_failed(c, lock, result);
        return false;
    }
    c.box->post("ogg/vorbis encoder reinitialised");
    return true;
}

// Past the moment a burst's audio should be in: Pd's ticks come a little late or in bursts
// of its audio buffer, and a worker that woke on the dot found a few frames missing and
// slept again, about twice per burst. The same few ms on every burst keep the pages' wait
// even.
constexpr int STREAMSEND_WAKE_SLACK_MS = 10;

static int streamsend_wait_ms(uint64_t frames, double rate)
{
    double ms = std::ceil(static_cast<double>(frames) * 1000.0 / (rate > 0 ? rate : 44100)) +
                STREAMSEND_WAKE_SLACK_MS;
    return static_cast<int>(std::min(ms, 1000.0));
}

// The ring's audio up to `until` into the held page, up to its cut; 0 (the held pages count
// once they are sent), or the negative result of a failure.
static int streamsend_encode_held(streamsend_core &c, uint64_t until, const streamsend_link &link)
{
    c.holding = true;
    int r = streamsend_encode(c, until, link, true);
    c.holding = false;
    c.held_open = r >= 0 && c.since_cut != 0;
    return r < 0 ? r : 0;
}

streamsend_turn streamsend_stream_turn(streamsend_core &c, worker_lock &lock, int *wait_ms)
{
    if (c.restart_asked)
        return streamsend_restart(c, lock) ? streamsend_turn::sent : streamsend_turn::ended;
    sample_ring &ring = *c.ring;
    const uint64_t inlets = static_cast<uint64_t>(c.inlet_channels);
    // Read under the mutex: a settings message after this marks a later place.
    uint64_t until = ring.write_position();
    uint64_t ready = (until - ring.read_position()) / inlets;
    // The next page's audio (the encoder's look-ahead was fed before) and a chunk more, as
    // the page ends with the first packet past its half second; and as much again for the
    // page that is held, unless the two would take more than half of a small buffer. The
    // held page goes out once the next page's audio is in, as it would have gone out page by
    // page: Pd's audio keeps the pages' pace, not the machine's clock. A held page that the
    // audio in did not bring to its cut is finished first, a chunk later.
    const uint64_t cut = static_cast<uint64_t>(c.cut_frames) + STREAMSEND_CUT_CHUNK;
    const bool pair = 4 * cut <= ring.capacity() / inlets;
    const uint64_t next =
        std::max<uint64_t>(STREAMSEND_CUT_CHUNK, cut - std::min(cut, c.since_cut));
    const uint64_t due = pair ? next + cut : next;
    const uint64_t wanted = c.held_open || !c.held.empty() ? next : due;
    if (ready < wanted) {
        *wait_ms = streamsend_wait_ms(wanted - ready, c.host_rate);
        return streamsend_turn::wait;
    }
    const bool rest = c.held_open;
    // Behind (a backlog after a stall), the next pair follows the held page at once.
    const bool encode = !rest && ready >= due;
    lock.unlock();
    streamsend_link link = streamsend_stream_link(c);
    int pages = rest ? streamsend_encode_held(c, until, link) : streamsend_send_held(c, link);
    if (pages >= 0 && encode) {
        int first = streamsend_encode(c, until, link, true);
        pages = first < 0 ? first : pages + first;
        // Only a first page that reached its cut has a page after it to hold.
        if (pages >= 0 && pair && c.since_cut == 0) {
            int later = streamsend_encode_held(c, until, link);
            pages = later < 0 ? later : pages;
        }
    }
    lock.lock();
    if (pages < 0) {
        streamsend_send_failed(c, lock, pages);
        return streamsend_turn::ended;
    }
    streamsend_count_pages(c, pages);
    return streamsend_turn::sent;
}

// Encodes the ring's audio and sends it, until a newer request comes. The worker sleeps
// until the next page's audio is due; a settings message wakes it at once.
static void streamsend_stream(streamsend_core &c, worker_lock &lock)
{
    while (c.worker.request == vk_request::busy) {
        int ms = 0;
        streamsend_turn turn = streamsend_stream_turn(c, lock, &ms);
        if (turn == streamsend_turn::ended)
            return;
        if (turn == streamsend_turn::wait)
            worker_sleep(c.worker, lock, ms);
    }
}

bool streamsend_on_air(streamsend_core &c, worker_lock &lock)
{
    c.connected = true;
    if (c.retrying) {
        // Back: the new stream begins with the audio from now on (the signal routine has
        // written nothing while off the air, so the ring's end stands still here).
        c.ring->skip_to(c.ring->write_position());
        c.writing.store(true, std::memory_order_release);
    }
    c.texts.date = tag_date(std::time(nullptr));
    c.pages_sent = 0;
    streamsend_tell_pages(c, true);
    // From here on a settings message restarts the stream, so none is lost meanwhile.
    streamsend_encoding e = streamsend_snapshot(c, lock);
    c.streaming = true;
    lock.unlock();
    int result = streamsend_encoder_init(c, e, streamsend_stream_link(c));
    lock.lock();
    if (result < 0) {
        streamsend_init_failed(c, lock, result);
        return false;
    }
    c.box->post("ogg/vorbis encoder initialised");
    if (c.retrying) {
        uint64_t dropped = c.off_air_frames.load(std::memory_order_relaxed) - c.off_air_from;
        c.box->post("back on the air after %d %s, %llu frames dropped meanwhile", c.tries,
                    c.tries == 1 ? "try" : "tries", static_cast<unsigned long long>(dropped));
        streamsend_retry_over(c, lock);
    }
    streamsend_status(c, 1);
    return true;
}

streamsend_login streamsend_login_of(const streamsend_core &c)
{
    streamsend_login login;
    login.mountpoint = c.texts.mountpoint;
    login.password = c.texts.password;
    login.name = c.texts.title;
    login.url = c.texts.url;
    login.genre = c.texts.genre;
    login.public_stream = c.public_stream;
    login.bitrate = c.settings.nominal_bitrate;
    return login;
}

static void streamsend_connection(streamsend_core &c, worker_lock &lock)
{
    worker_take(c.worker, lock, vk_request::busy);
    std::string hostname = c.texts.hostname;
    int port = truncate_int(c.port);
    const streamsend_login login = streamsend_login_of(c);
    const bool tls = c.tls;
    const std::string cafile = c.cafile;
    // The stream begins with the audio of the connect message; anything older goes.
    c.ring->skip_to(c.begin_position);
    c.ending = ENDING_LOST;
    c.ending_status = -1;
    c.retry_now = false;
    net_cancel cancelled = worker_cancel_unless(c.worker, vk_request::busy);
    lock.unlock();
    bool logged_in = streamsend_dial(c, hostname, port, tls, cafile, cancelled) &&
                     streamsend_log_in(c, login, tls, port, cancelled);
    lock.lock();
    if (!logged_in || c.worker.request != vk_request::busy) {
        streamsend_close(c, lock); // reports the 0
        return;
    }
    if (streamsend_on_air(c, lock))
        streamsend_stream(c, lock);
}

// The pause ends early when a message asks for the try now; a newer request (disconnect,
// connect, delete) or reconnect 0 ends the tries, and the dispatch then carries it out.
bool streamsend_retry_wait(streamsend_core &c, worker_lock &lock)
{
    vk_worker &w = c.worker;
    c.tries++;
    int ms = streamsend_retry_delay_ms(c.tries);
    c.box->post("reconnecting in %d s (try %d)", ms / 1000, c.tries);
    const steady::time_point until = steady::now() + std::chrono::milliseconds(ms);
    worker_sleep_until(w, lock, until,
                       [&] { return w.request == vk_request::busy && c.reconnect && !c.retry_now; });
    if (w.request == vk_request::busy && c.reconnect) {
        w.request = vk_request::connect;
        return true;
    }
    if (w.request == vk_request::close || w.request == vk_request::busy) {
        w.request = vk_request::nothing;
        c.box->post("reconnection stopped");
    }
    streamsend_retry_over(c, lock);
    worker_answer(w);
    return false;
}

void streamsend_worker_main(streamsend_core &c)
{
    vk_worker &w = c.worker;
    worker_lock lock(w.mutex);
    for (;;) {
        switch (w.request) {
        case vk_request::nothing:
            worker_sleep(w, lock, -1);
            break;
        case vk_request::connect:
            streamsend_connection(c, lock);
            while (c.retrying && streamsend_retry_wait(c, lock))
                streamsend_connection(c, lock);
            break;
        case vk_request::quit:
            streamsend_shut(c, lock);
            return;
        default: // vk_request::close, or a stale vk_request::busy
            streamsend_close(c, lock);
            break;
        }
    }
}

