// streamsend~: encodes the patch's audio to Ogg Vorbis and sends it as a source to Icecast2.
//
// The signal routine only copies its inlets into a sample ring. One worker thread per object
// logs in through the shared connection, takes the ring's audio in bursts, maps it to the
// stream's channels and rate straight into the encoder's buffer, and sends the pages. The
// worker calls no Pd function: its console lines, outlet values and clock armings go through
// the object's outbox, and every network wait it makes is bounded and gives way to a newer
// request, so that disconnecting or deleting the object is always prompt.
#include "vkpd.h"
#include "mailbox.h"
#include "support/connection.h"
#include "support/dial.h"
#include "support/http.h"
#include "support/numbers.h"
#include "support/resampler.h"
#include "support/ring.h"
#include "support/serial.h"
#include "support/streamsend_logic.h"
#include "support/streamsend_retry.h"
#include "support/tags.h"
#include "support/url.h"
#include "support/vorbis_encoder.h"
#include "support/worker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

constexpr int STREAMSEND_DEFAULT_PORT = 8000;
// The page count leaves at most this often, and only when it has changed.
constexpr int STREAMSEND_REPORT_MS = 250;
constexpr int STREAMSEND_MAX_CHANNELS = 255; // an Ogg Vorbis stream holds at most 255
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
// wake: the first goes out at once, the second is held until the next page's audio is in. The listeners still get a page every half second
// (a listener's buffer cannot hold less than what comes at once), half a second later.
constexpr int STREAMSEND_CUT_CHUNK = 256;
// Unsent bytes the kernel may hold for the server. Beyond them a server that stops reading
// holds up the worker, and the audio waits in the ring, where it is counted and dropped when
// the ring is full, instead of piling up unseen as megabytes of delay in the send buffer.
constexpr int STREAMSEND_UNSENT_BYTES = 16384;

static const char STREAMSEND_URL[] = "https://puredata.info/";
static const char STREAMSEND_ENCODER[] = "streamsend~ v0.2 for pure-data";

using steady = std::chrono::steady_clock;

static t_class *streamsend_class;

struct t_streamsend_texts {
    std::string password = VK_DEFAULT_PASSWORD;
    std::string title = "ogg/vorbis stream";
    std::string url = STREAMSEND_URL;
    std::string genre = "experimental";
    std::string description = "ogg/vorbis stream emitted from pure-data with streamsend~";
    std::string artist = "Pd and streamsend~ v0.2";
    std::string location = STREAMSEND_URL;
    std::string copyright, performer, contact;
    std::string date;
    std::string hostname;
    std::string mountpoint = "puredata.ogg";
};

// What one stream uses, copied under the mutex so that the encoder can start without it.
struct t_streamsend_encoding {
    double host_rate;
    vorbis_settings settings;
    t_streamsend_texts texts;
};

// Where and how long the worker may send: a send that cannot go on within the bound, or
// once `cancelled` says so, fails.
struct t_streamsend_link {
    connection *socket;
    int timeout_ms;
    bool has_deadline;
    steady::time_point deadline;
    net_cancel cancelled;
};

struct t_streamsend {
    t_object obj;
    t_float scalar;

    // Main thread only (methods, clocks and the signal routine all run there).
    t_outlet *status_outlet = nullptr;
    t_outlet *pages_outlet = nullptr;
    t_clock *drop_clock = nullptr;  // the stall line, posted outside the signal routine
    t_mailbox *box = nullptr;       // console lines, the worker's and ours, in order
    int inlet_channels = 2;
    t_sample *in_vectors[2] = {nullptr, nullptr};
    bool stalled = false;           // the ring was full: its line is out, the stall goes on
    uint64_t dropped_frames = 0;    // since the last connect

    // Shared through atomics and the ring.
    std::unique_ptr<sample_ring> ring; // the inlets' frames, from the signal routine
    std::atomic<bool> writing{false};  // the signal routine fills the ring (from connect on)
    std::atomic<bool> off_air{false};  // lost and trying again: the audio is dropped, counted
    std::atomic<uint64_t> off_air_frames{0}; // since the last connect; the signal routine's

    // Shared under worker.mutex.
    vk_worker worker;
    vorbis_settings settings;   // for the next stream
    t_streamsend_texts texts;
    float port = 0;
    bool tls = false;   // the server is reached over TLS (connecturl https://)
    std::string cafile; // a trust file besides the system's, or empty
    double host_rate = 44100;
    bool public_stream = true;
    bool connected = false;     // logged in: the connection is open until the worker closes it
    bool streaming = false;     // a stream is being set up or runs: settings restart it
    uint64_t begin_position = 0; // ring position where the connection asked for last begins
    bool restart_asked = false;  // a new stream begins at restart_position
    uint64_t restart_position = 0;
    bool reconnect = false;      // reconnect 1: a lost connection is tried again by itself
    bool retrying = false;       // off the air after a loss, between tries or in one
    bool retry_now = false;      // a message ends the pause before the next try
    int tries = 0;               // since the loss (the worker counts them)

    // Worker only (`out` is set before the worker starts).
    outbox *out = nullptr;
    connection link;
    vorbis_encoder encoder;
    serial_memory serials{};    // of the logical streams begun so far
    int stream_channels = 2;    // the running stream's
    // A stream at another rate than Pd's: the inlets' frames, mapped onto the stream's
    // channels at Pd's rate (`at_host`), go through the resampler into `converted`
    // (interleaved) on their way to the encoder.
    vk_resampler resampler;
    std::vector<std::vector<float>> at_host;
    std::vector<float *> at_host_vectors;
    std::vector<float> converted;
    int burst_frames = 8192;
    int cut_frames = 22050;       // Pd's frames in half a second: the server's page
    uint64_t since_cut = 0;       // Pd's frames encoded since the last page cut
    // The wake's later page (or pages, at a high bitrate), sent at the next page's turn.
    std::string held;
    int held_pages = 0;
    bool holding = false;       // the encoder's pages go to `held`
    bool held_open = false;     // the held page has not reached its cut yet
    long pages_sent = 0;        // audio pages sent on this connection
    long pages_told = 0;        // the count last handed to the outlet
    steady::time_point pages_told_at;
    int status_told = -1;       // the status last handed to the outlet
    streamsend_ending ending = ENDING_LOST; // how the last connection or attempt ended
    int ending_status = -1;     // the refusal's status, for ENDING_REFUSED
    uint64_t off_air_from = 0;  // off_air_frames when this loss began
};

// ---------------------------------------------------------------- encoder (worker only)

static int streamsend_link_ms(const t_streamsend_link &link)
{
    if (!link.has_deadline)
        return link.timeout_ms;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(link.deadline - steady::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sends one page; 0, or the negative result of the send that failed.
static int streamsend_send_page(t_streamsend *x, const t_streamsend_link &link,
                                const ogg_page &page)
{
    ssize_t r = connection_send_bytes(*link.socket, page.header,
                                      static_cast<size_t>(page.header_len),
                                      streamsend_link_ms(link), link.cancelled);
    if (r < 0) {
        if (r != NET_CANCELLED)
            x->out->error("could not send ogg header to server (%d)", static_cast<int>(r));
        return static_cast<int>(r);
    }
    r = connection_send_bytes(*link.socket, page.body, static_cast<size_t>(page.body_len),
                              streamsend_link_ms(link), link.cancelled);
    if (r < 0) {
        if (r != NET_CANCELLED)
            x->out->error("could not send ogg body to server (%d)", static_cast<int>(r));
        return static_cast<int>(r);
    }
    return 0;
}

// A wake's later page, kept for its turn (see streamsend_send_held); 0, or -1 without memory.
static int streamsend_hold_page(t_streamsend *x, const ogg_page &page)
{
    try {
        x->held.append(reinterpret_cast<const char *>(page.header),
                       static_cast<size_t>(page.header_len));
        x->held.append(reinterpret_cast<const char *>(page.body),
                       static_cast<size_t>(page.body_len));
    } catch (const std::bad_alloc &) {
        x->out->error("could not send ogg body to server (%d)", -1);
        return -1;
    }
    x->held_pages++;
    return 0;
}

// The encoder's sink: the pages go out on `link`, or are held while `holding`.
static auto streamsend_sink(t_streamsend *x, const t_streamsend_link &link)
{
    return [x, &link](const ogg_page &page) {
        return x->holding ? streamsend_hold_page(x, page) : streamsend_send_page(x, link, page);
    };
}

// Nothing held: a new stream, or one that ended.
static void streamsend_drop_held(t_streamsend *x)
{
    x->held.clear();
    x->held_pages = 0;
    x->held_open = false;
}

// The held pages go out (before any page after them), and the pages after them are sent as
// they come; the pages sent, or the negative result of the send that failed. On failure
// they are dropped with the connection.
static int streamsend_send_held(t_streamsend *x, const t_streamsend_link &link)
{
    x->held_open = false;
    if (x->held.empty())
        return 0;
    ssize_t r = connection_send_bytes(*link.socket, x->held.data(), x->held.size(),
                                      streamsend_link_ms(link), link.cancelled);
    int pages = x->held_pages;
    streamsend_drop_held(x);
    if (r < 0) {
        if (r != NET_CANCELLED)
            x->out->error("could not send ogg body to server (%d)", static_cast<int>(r));
        return static_cast<int>(r);
    }
    return pages;
}

// While streaming, any newer request (disconnect, delete) cuts a stalled send short.
static t_streamsend_link streamsend_stream_link(t_streamsend *x)
{
    return t_streamsend_link{&x->link, STREAMSEND_SEND_MS, false, steady::time_point(),
                             worker_cancel_unless(x->worker, REQUEST_BUSY)};
}

// The end of a stream on close gets a deadline instead: it is not cut short, and it is brief.
static t_streamsend_link streamsend_finish_link(t_streamsend *x)
{
    return t_streamsend_link{&x->link, 0, true,
                             steady::now() + std::chrono::milliseconds(STREAMSEND_FINISH_MS),
                             nullptr};
}

// Pd's rate to the stream's for `channels` channels, with its buffers; false (and nothing set
// up) when that cannot be had.
static bool streamsend_resampler_setup(t_streamsend *x, int host, int rate, int channels)
{
    try {
        if (!x->resampler.setup(host, rate, channels))
            return false;
        size_t burst = static_cast<size_t>(x->burst_frames);
        x->at_host.assign(static_cast<size_t>(channels), std::vector<float>(burst));
        x->at_host_vectors.clear();
        for (std::vector<float> &v : x->at_host)
            x->at_host_vectors.push_back(v.data());
        x->converted.assign((x->resampler.out_frames_max(burst) + 1024) * channels, 0.f);
        return true;
    } catch (const std::bad_alloc &) {
        x->resampler.release();
        return false;
    }
}

// `frames` converted frames (interleaved in x->converted) into the encoder; as wrote().
static int streamsend_encode_converted(t_streamsend *x, int frames, const t_streamsend_link &link)
{
    if (frames <= 0)
        return 0;
    int channels = x->stream_channels;
    float **pcm = x->encoder.buffer(frames);
    const float *from = x->converted.data();
    for (int k = 0; k < frames; k++)
        for (int c = 0; c < channels; c++)
            pcm[c][k] = *from++;
    return x->encoder.wrote(frames, streamsend_sink(x, link));
}

// The end of a stream: what the resampler holds back is its last frames. The pages sent.
static int streamsend_drain(t_streamsend *x, const t_streamsend_link &link)
{
    if (!x->resampler.ready())
        return 0;
    int pages = 0;
    size_t room = x->converted.size() / static_cast<size_t>(x->stream_channels);
    for (size_t got; x->encoder.running() && !x->encoder.failed() &&
                     (got = x->resampler.drain(x->converted.data(), room)) > 0;) {
        int r = streamsend_encode_converted(x, static_cast<int>(got), link);
        if (r < 0)
            break;
        pages += r;
    }
    x->resampler.release();
    return pages;
}

// The last pages of a stream, after its audio: the resampler's rest and the end of the
// stream; the pages sent.
static int streamsend_finish(t_streamsend *x, const t_streamsend_link &link)
{
    int pages = streamsend_drain(x, link);
    int last = x->encoder.finish(streamsend_sink(x, link));
    return last > 0 ? pages + last : pages;
}

// Starts a new logical stream and sends its header pages; 0, or with nothing left set up
// NET_CANCELLED when a newer request cut a send short, -1 for any other failure.
static int streamsend_encoder_init(t_streamsend *x, const t_streamsend_encoding &e,
                                   const t_streamsend_link &link)
{
    const vorbis_settings &s = e.settings;
    outbox &out = *x->out;
    if (!streamsend_buffer_holds(static_cast<int>(x->ring->capacity()), s.channels)) {
        out.post("the buffer is too small for %d channels", s.channels);
        x->ending = ENDING_SETTINGS;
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
    int r = x->encoder.open(s, tags, TAG_COUNT, STREAMSEND_ENCODER, serial_draw(x->serials),
                            streamsend_sink(x, link));
    if (r == VORBIS_REFUSED)
        out.post("ogg/vorbis mode initialisation failed: invalid parameters for quality");
    if (r != 0) {
        x->ending = r == VORBIS_REFUSED ? ENDING_SETTINGS : ENDING_LOST;
        return r == NET_CANCELLED ? r : -1;
    }
    x->stream_channels = s.channels;
    size_t quarter = x->ring->capacity() / 4 / static_cast<size_t>(x->inlet_channels);
    int burst = static_cast<int>(e.host_rate * STREAMSEND_BURST_MS / 1000);
    x->burst_frames = std::max(1, std::min(static_cast<int>(quarter), burst));
    x->encoder.set_page_cut(s.rate / 2);
    x->cut_frames = std::max(1, std::min(static_cast<int>(quarter), host / 2));
    x->since_cut = 0;
    streamsend_drop_held(x);
    x->resampler.release();
    if (convert && !streamsend_resampler_setup(x, host, s.rate, s.channels))
        out.post("resampling from %.0f to %d Hz not possible: sent unconverted", e.host_rate,
                 s.rate);
    return 0;
}

// True once the link's time is up or a newer request came.
static bool streamsend_link_over(const t_streamsend_link &link)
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
static int streamsend_encode(t_streamsend *x, uint64_t until, const t_streamsend_link &link,
                             bool to_cut = false)
{
    sample_ring &ring = *x->ring;
    const size_t inlets = static_cast<size_t>(x->inlet_channels);
    int pages = 0;
    while (ring.read_position() < until && !x->encoder.failed() && !streamsend_link_over(link)) {
        size_t count;
        const float *area = ring.read_area(&count);
        count = static_cast<size_t>(std::min<uint64_t>(count, until - ring.read_position()));
        const int most = to_cut ? std::min(STREAMSEND_CUT_CHUNK, x->burst_frames) : x->burst_frames;
        int frames = static_cast<int>(std::min<size_t>(count / inlets, static_cast<size_t>(most)));
        if (frames == 0)
            break;
        int r = 0;
        if (x->resampler.ready()) {
            // At Pd's rate in the stream's channels, then converted.
            streamsend_map(area, frames, x->inlet_channels, x->at_host_vectors.data(),
                           x->stream_channels);
            ring.consumed(static_cast<size_t>(frames) * inlets);
            size_t room = x->converted.size() / static_cast<size_t>(x->stream_channels);
            std::array<const float *, vk_resampler::max_channels> from{};
            std::copy(x->at_host_vectors.begin(), x->at_host_vectors.end(), from.begin());
            for (size_t taken = 0; taken < static_cast<size_t>(frames) && r >= 0;) {
                size_t used = 0;
                size_t got = x->resampler.process(from.data(), frames - taken, &used,
                                                  x->converted.data(), room);
                int sent = streamsend_encode_converted(x, static_cast<int>(got), link);
                r = sent < 0 ? sent : r + sent;
                taken += used;
                for (int c = 0; c < x->stream_channels; c++)
                    from[c] += used;
                if (!used && !got)
                    break;
            }
        } else {
            streamsend_map(area, frames, x->inlet_channels, x->encoder.buffer(frames),
                           x->stream_channels);
            ring.consumed(static_cast<size_t>(frames) * inlets);
            r = x->encoder.wrote(frames, streamsend_sink(x, link));
        }
        if (r < 0)
            return r;
        pages += r;
        x->since_cut += static_cast<uint64_t>(frames);
        if (x->encoder.cut()) {
            x->since_cut = 0;
            if (to_cut)
                break;
        }
    }
    return pages;
}

// ---------------------------------------------------------------- login (worker only)

static void streamsend_close_link(t_streamsend *x)
{
    connection_close(x->link);
    x->out->post("connection closed");
}

// Resolves, connects and logs in on x->link (over TLS with `tls`); true when logged in. On
// failure no socket is left open, and x->ending tells whether the failure may pass by itself.
static bool streamsend_log_in(t_streamsend *x, const std::string &hostname, int port,
                              const streamsend_login &login, bool tls, const std::string &cafile,
                              const net_cancel &cancelled)
{
    outbox &out = *x->out;
    connection &link = x->link;
    x->ending = ENDING_UNREACHABLE;
    const dial_plan plan{STREAMSEND_CONNECT_MS, STREAMSEND_EARLY_MS, STREAMSEND_TLS_MS,
                         "connecting to port " + std::to_string(port), nullptr};
    int r = dial_server(link, hostname, port, tls, cafile, plan, out, cancelled);
    // A certificate that fails verification will fail again: not worth trying again.
    if (r == CONNECTION_UNTRUSTED || r == CONNECTION_NO_CAFILE)
        x->ending = ENDING_UNTRUSTED;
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
    out.post("logging in to IceCast2 server...");
    const std::string *values[] = {&login.mountpoint, &login.password, &login.name, &login.url,
                                   &login.genre};
    for (const std::string *value : values) {
        if (!streamsend_header_safe(*value)) {
            x->ending = ENDING_SETTINGS;
            out.error("a login value holds a line break, not logging in");
            connection_close(link);
            return false;
        }
    }
    x->ending = ENDING_NO_ANSWER;
    r = connection_send(link, streamsend_login_header(login), STREAMSEND_SEND_MS, cancelled);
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
        x->ending = ENDING_REFUSED;
        x->ending_status = http_status_line(line).code;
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

static void streamsend_status(t_streamsend *x, int status)
{
    x->out->outlet(x->status_outlet, static_cast<float>(status));
    x->status_told = status;
}

// The page count to its outlet, when it has changed and (unless `now`) the last report is
// old enough; through the outbox, so that it keeps its place before the status of a close.
static void streamsend_tell_pages(t_streamsend *x, bool now)
{
    steady::time_point t = steady::now();
    if (x->pages_sent == x->pages_told ||
        (!now && t - x->pages_told_at < std::chrono::milliseconds(STREAMSEND_REPORT_MS)))
        return;
    x->out->outlet(x->pages_outlet, static_cast<float>(x->pages_sent));
    x->pages_told = x->pages_sent;
    x->pages_told_at = t;
}

static void streamsend_count_pages(t_streamsend *x, int pages)
{
    x->pages_sent += pages;
    streamsend_tell_pages(x, false);
}

static t_streamsend_encoding streamsend_snapshot(t_streamsend *x, worker_lock &)
{
    return t_streamsend_encoding{x->host_rate, x->settings, x->texts};
}

// Ends the stream, tells the page count and closes the connection, if one is open; the mutex
// is let go meanwhile. Whatever the ring still holds goes into the stream first (after a
// disconnect or a delete, that is the audio up to the message).
static void streamsend_shut(t_streamsend *x, worker_lock &lock)
{
    x->streaming = false;
    x->restart_asked = false;
    if (x->link.fd < 0) {
        streamsend_tell_pages(x, true);
        return;
    }
    lock.unlock();
    t_streamsend_link link = streamsend_finish_link(x);
    int pages = x->encoder.running() ? streamsend_send_held(x, link) : -1;
    if (pages >= 0) {
        int rest = streamsend_encode(x, x->ring->write_position(), link);
        pages = rest < 0 ? pages : pages + rest;
    }
    streamsend_drop_held(x);
    x->pages_sent += std::max(0, pages) + streamsend_finish(x, link);
    // The count takes in the stream's last pages, before the line that it is over.
    streamsend_tell_pages(x, true);
    streamsend_close_link(x);
    lock.lock();
    x->connected = false;
}

// With reconnect on, whether the connection or attempt that just ended (by itself: no newer
// request came) is to be tried again; says so when it is not.
static bool streamsend_retry_due(t_streamsend *x, worker_lock &)
{
    if (!x->reconnect || x->worker.request != REQUEST_BUSY)
        return false;
    if (streamsend_may_pass(x->ending, x->ending_status))
        return true;
    if (x->ending == ENDING_SETTINGS)
        x->out->post("not reconnecting: the settings were refused");
    else if (x->ending == ENDING_UNTRUSTED)
        x->out->post("not reconnecting: the server's certificate is not trusted");
    else if (x->ending_status == 401)
        x->out->post("not reconnecting: the server refused the password");
    else
        x->out->post("not reconnecting: the server refused the login");
    return false;
}

// Off the air no more: back, or the tries ended.
static void streamsend_retry_over(t_streamsend *x, worker_lock &)
{
    x->retrying = false;
    x->retry_now = false;
    x->off_air.store(false, std::memory_order_relaxed);
}

static void streamsend_close(t_streamsend *x, worker_lock &lock)
{
    streamsend_shut(x, lock); // tells the last page count
    int &request = x->worker.request;
    bool was_retrying = x->retrying;
    bool again = streamsend_retry_due(x, lock);
    // While it tries again the request stays the worker's own, so that any message ends the
    // pause; otherwise a close or a failure leaves nothing to do.
    if (!again && (request == REQUEST_CLOSE || request == REQUEST_BUSY))
        request = REQUEST_NOTHING;
    // A connect asked meanwhile fills the ring for its own connection.
    if (request != REQUEST_CONNECT) {
        x->writing.store(false, std::memory_order_release);
        x->ring->skip_to(x->ring->write_position());
    }
    if (again && !was_retrying) {
        x->retrying = true;
        x->tries = 0;
        x->off_air_from = x->off_air_frames.load(std::memory_order_relaxed);
        x->off_air.store(true, std::memory_order_relaxed);
    } else if (!again && was_retrying) {
        if (request == REQUEST_NOTHING)
            x->out->post("reconnection stopped");
        streamsend_retry_over(x, lock);
    }
    // Off the air the status stays 0, without a 0 for every failed try.
    if (!(was_retrying && x->status_told == 0))
        streamsend_status(x, 0);
    worker_answer(x->worker);
}

// The stream could not start: the connection goes with it (quietly when a newer request
// cut the start short).
static void streamsend_init_failed(t_streamsend *x, worker_lock &lock, int result)
{
    if (result != NET_CANCELLED) {
        x->out->post("could not init encoder");
        streamsend_close_link(x);
        x->out->post("connection closed due to initialisation error");
        x->connected = false;
    }
    streamsend_close(x, lock);
}

// A send failed while streaming, or a newer request cut it short.
static void streamsend_send_failed(t_streamsend *x, worker_lock &lock, int result)
{
    if (result != NET_CANCELLED)
        x->out->post("closing due to error...");
    x->ending = ENDING_LOST;
    x->encoder.close();
    x->resampler.release();
    streamsend_drop_held(x);
    streamsend_close(x, lock);
}

// Settings or tags changed while streaming: the audio before the message ends the running
// stream, and a new one with the new settings begins with the audio after it. False when
// the stream is to end: a failure, or a newer request.
static bool streamsend_restart(t_streamsend *x, worker_lock &lock)
{
    uint64_t at = x->restart_position;
    x->restart_asked = false;
    t_streamsend_encoding e = streamsend_snapshot(x, lock);
    lock.unlock();
    t_streamsend_link link = streamsend_stream_link(x);
    int pages = streamsend_send_held(x, link);
    if (pages >= 0) {
        int more = streamsend_encode(x, at, link);
        pages = more < 0 ? more : pages + more;
    }
    // A newer request (disconnect, delete) ends the running stream instead.
    bool go_on = pages >= 0 && !streamsend_link_over(link);
    int result = 0;
    if (go_on) {
        pages += streamsend_finish(x, link);
        result = streamsend_encoder_init(x, e, link);
    }
    lock.lock();
    if (pages < 0) {
        streamsend_send_failed(x, lock, pages);
        return false;
    }
    streamsend_count_pages(x, pages);
    if (!go_on)
        return false;
    if (result < 0) {
        streamsend_init_failed(x, lock, result);
        return false;
    }
    x->out->post("ogg/vorbis encoder reinitialised");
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
static int streamsend_encode_held(t_streamsend *x, uint64_t until, const t_streamsend_link &link)
{
    x->holding = true;
    int r = streamsend_encode(x, until, link, true);
    x->holding = false;
    x->held_open = r >= 0 && x->since_cut != 0;
    return r < 0 ? r : 0;
}

// Encodes the ring's audio a burst at a time and sends it, until a newer request comes. The
// worker sleeps until the next burst is due; a settings message wakes it at once.
static void streamsend_stream(t_streamsend *x, worker_lock &lock)
{
    sample_ring &ring = *x->ring;
    const uint64_t inlets = static_cast<uint64_t>(x->inlet_channels);
    while (x->worker.request == REQUEST_BUSY) {
        if (x->restart_asked) {
            if (!streamsend_restart(x, lock))
                return;
            continue;
        }
        // Read under the mutex: a settings message after this marks a later place.
        uint64_t until = ring.write_position();
        uint64_t ready = (until - ring.read_position()) / inlets;
        // The next page's audio (the encoder's look-ahead was fed before) and a chunk more,
        // as the page ends with the first packet past its half second; and as much again for
        // the page that is held, unless the two would take more than half of a small buffer.
        // The held page goes out once the next page's audio is in, as it would have gone out
        // page by page: Pd's audio keeps the pages' pace, not the machine's clock. A held
        // page that the audio in did not bring to its cut is finished first, a chunk later.
        const uint64_t cut = static_cast<uint64_t>(x->cut_frames) + STREAMSEND_CUT_CHUNK;
        const bool pair = 4 * cut <= ring.capacity() / inlets;
        const uint64_t next =
            std::max<uint64_t>(STREAMSEND_CUT_CHUNK, cut - std::min(cut, x->since_cut));
        const uint64_t due = pair ? next + cut : next;
        const uint64_t wanted = x->held_open || !x->held.empty() ? next : due;
        if (ready < wanted) {
            worker_sleep(x->worker, lock, streamsend_wait_ms(wanted - ready, x->host_rate));
            continue;
        }
        const bool rest = x->held_open;
        // Behind (a backlog after a stall), the next pair follows the held page at once.
        const bool encode = !rest && ready >= due;
        lock.unlock();
        t_streamsend_link link = streamsend_stream_link(x);
        int pages = rest ? streamsend_encode_held(x, until, link) : streamsend_send_held(x, link);
        if (pages >= 0 && encode) {
            int first = streamsend_encode(x, until, link, true);
            pages = first < 0 ? first : pages + first;
            // Only a first page that reached its cut has a page after it to hold.
            if (pages >= 0 && pair && x->since_cut == 0) {
                int later = streamsend_encode_held(x, until, link);
                pages = later < 0 ? later : pages;
            }
        }
        lock.lock();
        if (pages < 0) {
            streamsend_send_failed(x, lock, pages);
            return;
        }
        streamsend_count_pages(x, pages);
    }
}

static void streamsend_connection(t_streamsend *x, worker_lock &lock)
{
    worker_take(x->worker, lock, REQUEST_BUSY);
    std::string hostname = x->texts.hostname;
    int port = truncate_int(x->port);
    streamsend_login login;
    login.mountpoint = x->texts.mountpoint;
    login.password = x->texts.password;
    login.name = x->texts.title;
    login.url = x->texts.url;
    login.genre = x->texts.genre;
    login.public_stream = x->public_stream;
    login.bitrate = x->settings.nominal_bitrate;
    const bool tls = x->tls;
    const std::string cafile = x->cafile;
    // The stream begins with the audio of the connect message; anything older goes.
    x->ring->skip_to(x->begin_position);
    x->ending = ENDING_LOST;
    x->ending_status = -1;
    x->retry_now = false;
    net_cancel cancelled = worker_cancel_unless(x->worker, REQUEST_BUSY);
    lock.unlock();
    bool logged_in = streamsend_log_in(x, hostname, port, login, tls, cafile, cancelled);
    lock.lock();
    if (!logged_in || x->worker.request != REQUEST_BUSY) {
        streamsend_close(x, lock); // reports the 0
        return;
    }
    x->connected = true;
    if (x->retrying) {
        // Back: the new stream begins with the audio from now on (the signal routine has
        // written nothing while off the air, so the ring's end stands still here).
        x->ring->skip_to(x->ring->write_position());
        x->writing.store(true, std::memory_order_release);
    }
    x->texts.date = tag_date(std::time(nullptr));
    x->pages_sent = 0;
    streamsend_tell_pages(x, true);
    // From here on a settings message restarts the stream, so none is lost meanwhile.
    t_streamsend_encoding e = streamsend_snapshot(x, lock);
    x->streaming = true;
    lock.unlock();
    int result = streamsend_encoder_init(x, e, streamsend_stream_link(x));
    lock.lock();
    if (result < 0) {
        streamsend_init_failed(x, lock, result);
        return;
    }
    x->out->post("ogg/vorbis encoder initialised");
    if (x->retrying) {
        uint64_t dropped = x->off_air_frames.load(std::memory_order_relaxed) - x->off_air_from;
        x->out->post("back on the air after %d %s, %llu frames dropped meanwhile", x->tries,
                     x->tries == 1 ? "try" : "tries", static_cast<unsigned long long>(dropped));
        streamsend_retry_over(x, lock);
    }
    streamsend_status(x, 1);
    streamsend_stream(x, lock);
}

// Off the air with reconnect on: waits out the pause before the next try. True when the try
// is due (the pause ran out, or a message asks for it now); false when a newer request
// (disconnect, connect, delete) or reconnect 0 ended the tries, which the dispatch then
// carries out.
static bool streamsend_retry_wait(t_streamsend *x, worker_lock &lock)
{
    vk_worker &w = x->worker;
    x->tries++;
    int ms = streamsend_retry_delay_ms(x->tries);
    x->out->post("reconnecting in %d s (try %d)", ms / 1000, x->tries);
    const steady::time_point until = steady::now() + std::chrono::milliseconds(ms);
    while (w.request == REQUEST_BUSY && x->reconnect && !x->retry_now) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now());
        if (left.count() <= 0)
            break;
        worker_sleep(w, lock, static_cast<int>(left.count()));
    }
    if (w.request == REQUEST_BUSY && x->reconnect) {
        w.request = REQUEST_CONNECT;
        return true;
    }
    if (w.request == REQUEST_CLOSE || w.request == REQUEST_BUSY) {
        w.request = REQUEST_NOTHING;
        x->out->post("reconnection stopped");
    }
    streamsend_retry_over(x, lock);
    worker_answer(w);
    return false;
}

static void streamsend_work(t_streamsend *x)
{
    vk_worker &w = x->worker;
    worker_lock lock(w.mutex);
    for (;;) {
        switch (w.request) {
        case REQUEST_NOTHING:
            worker_sleep(w, lock, -1);
            break;
        case REQUEST_CONNECT:
            streamsend_connection(x, lock);
            while (x->retrying && streamsend_retry_wait(x, lock))
                streamsend_connection(x, lock);
            break;
        case REQUEST_QUIT:
            streamsend_shut(x, lock);
            return;
        default: // REQUEST_CLOSE, or a stale REQUEST_BUSY
            streamsend_close(x, lock);
            break;
        }
    }
}

// ---------------------------------------------------------------- signal routine

// Copies the block into the ring, nothing more: a ring without room (the worker held up by
// a server that stopped reading) drops the block and counts it, and one line tells of the
// stall. The stall ends once half the ring is free again, so that a ring that hovers at full
// does not fill the console.
static t_int *streamsend_perform(t_int *w)
{
    t_streamsend *x = reinterpret_cast<t_streamsend *>(w[1]);
    int frames = static_cast<int>(w[2]);
    if (!x->writing.load(std::memory_order_acquire)) {
        // Only this thread writes the count (the connect method resets it, here too).
        if (x->off_air.load(std::memory_order_relaxed))
            x->off_air_frames.store(x->off_air_frames.load(std::memory_order_relaxed) +
                                    static_cast<uint64_t>(frames), std::memory_order_relaxed);
        return w + 3;
    }
    sample_ring &ring = *x->ring;
    if (ring.write_frames(x->in_vectors, x->inlet_channels, frames)) {
        if (x->stalled && ring.writable() >= ring.capacity() / 2)
            x->stalled = false;
        return w + 3;
    }
    x->dropped_frames += static_cast<uint64_t>(frames);
    if (!x->stalled) {
        x->stalled = true;
        clock_delay(x->drop_clock, 0);
    }
    return w + 3;
}

static void streamsend_dsp(t_streamsend *x, t_signal **sp)
{
    for (int c = 0; c < x->inlet_channels; c++)
        x->in_vectors[c] = sp[c]->s_vec;
    {
        worker_lock lock(x->worker.mutex);
        x->host_rate = sys_getsr();
    }
    dsp_add(streamsend_perform, 2, x, static_cast<t_int>(sp[0]->s_n));
}

// ---------------------------------------------------------------- clocks

static void streamsend_drop_tick(t_streamsend *x)
{
    console_post(x->box, "no room in the buffer, audio dropped");
}

// ---------------------------------------------------------------- methods

// With the mutex held: a new connection to the stored server, with the audio from now on.
static void streamsend_request_connect(t_streamsend *x, worker_lock &lock)
{
    x->begin_position = x->ring->write_position();
    x->dropped_frames = 0;
    x->stalled = false;
    x->off_air.store(false, std::memory_order_relaxed);
    x->off_air_frames.store(0, std::memory_order_relaxed);
    x->writing.store(true, std::memory_order_release);
    worker_request_locked(x->worker, lock, REQUEST_CONNECT);
}

static void streamsend_store_and_connect(t_streamsend *x, const std::string &host,
                                         const std::string &mount, float port, bool tls)
{
    worker_lock lock(x->worker.mutex);
    if (x->connected) {
        console_post(x->box, "already connected");
        return;
    }
    x->port = port;
    x->tls = tls;
    x->texts.hostname = host;
    // Icecast2 refuses "//live.ogg": the slash users copy from its status page goes.
    x->texts.mountpoint = url_mount(mount);
    streamsend_request_connect(x, lock);
}

static void streamsend_connect(t_streamsend *x, t_symbol *, int argc, t_atom *argv)
{
    t_symbol *host = atom_getsymbolarg(0, argc, argv);
    t_symbol *mount = atom_getsymbolarg(1, argc, argv);
    t_float port = atom_getfloatarg(2, argc, argv);
    if (!*host->s_name)
        return;
    if (port == 0)
        port = STREAMSEND_DEFAULT_PORT;
    streamsend_store_and_connect(x, host->s_name, mount->s_name, port, false);
}

// http:// or https:// (or no prefix), split as streamplay~ splits it; the path is the mount.
static void streamsend_connecturl(t_streamsend *x, t_symbol *text)
{
    web_url url = url_split(text->s_name);
    if (url.host.empty()) {
        console_post(x->box, "no server in the URL %s", text->s_name);
        return;
    }
    streamsend_store_and_connect(x, url.host, url.mountpoint, static_cast<float>(url.port),
                                 url.tls);
}

// A trust file for a server whose certificate no authority of the system's signed; an
// empty symbol goes back to the system's alone.
static void streamsend_cafile(t_streamsend *x, t_symbol *file)
{
    worker_lock lock(x->worker.mutex);
    x->cafile = file->s_name;
}

static void streamsend_disconnect(t_streamsend *x)
{
    worker_lock lock(x->worker.mutex);
    // Off the air and trying again counts as connected: disconnect ends the tries.
    if (!x->connected && !x->retrying) {
        console_post(x->box, "not connected");
        return;
    }
    // The stream ends with the audio up to this message.
    x->writing.store(false, std::memory_order_release);
    worker_request_locked(x->worker, lock, REQUEST_CLOSE);
}

static void streamsend_float(t_streamsend *x, t_floatarg f)
{
    if (f == 0) {
        streamsend_disconnect(x);
        return;
    }
    worker_lock lock(x->worker.mutex);
    if (x->connected) {
        console_post(x->box, "already connected");
        return;
    }
    if (x->texts.hostname.empty()) {
        console_post(x->box, "no server to connect to yet (send connect first)");
        return;
    }
    streamsend_request_connect(x, lock);
}

// With the mutex held: off the air and between tries, a message ends the pause, so that
// what it changed is tried at once.
static void streamsend_retry_soon(t_streamsend *x, worker_lock &lock)
{
    if (!x->retrying)
        return;
    x->retry_now = true;
    worker_wake(x->worker, lock);
}

static void streamsend_password(t_streamsend *x, t_symbol *s)
{
    std::string password = s->s_name;
    if (!streamsend_header_safe(password)) {
        console_post(x->box, "password refused: it holds a line break");
        return;
    }
    worker_lock lock(x->worker.mutex);
    x->texts.password = password;
    streamsend_retry_soon(x, lock);
}

static void streamsend_reconnect(t_streamsend *x, t_floatarg f)
{
    worker_lock lock(x->worker.mutex);
    x->reconnect = f != 0;
    console_post(x->box, "reconnect %s", x->reconnect ? "on" : "off");
    // Off the air, reconnect 0 ends the tries as disconnect does.
    if (!x->reconnect && x->retrying && !x->connected) {
        x->writing.store(false, std::memory_order_release);
        worker_request_locked(x->worker, lock, REQUEST_CLOSE);
    }
}

// With the mutex held: settings that change while streaming start a new stream, at this
// place in the audio (the signal routine, on this thread, has written up to here).
static void streamsend_restart_rule(t_streamsend *x, worker_lock &lock)
{
    streamsend_retry_soon(x, lock);
    if (!x->streaming)
        return;
    x->restart_position = x->ring->write_position();
    x->restart_asked = true;
    worker_wake(x->worker, lock);
}

static bool streamsend_format_ok(t_streamsend *x, int rate, int channels)
{
    if (channels >= 1 && channels <= STREAMSEND_MAX_CHANNELS && rate >= 1)
        return true;
    console_post(x->box, "refused %d channels @ %d Hz: the channels must be 1 to %d and the "
                 "rate at least 1 Hz", channels, rate, STREAMSEND_MAX_CHANNELS);
    return false;
}

static void streamsend_vorbis(t_streamsend *x, t_floatarg rate, t_floatarg channels,
                              t_floatarg max, t_floatarg nominal, t_floatarg min)
{
    int r = truncate_int(rate), c = truncate_int(channels);
    if (!streamsend_format_ok(x, r, c))
        return;
    worker_lock lock(x->worker.mutex);
    vorbis_settings &s = x->settings;
    s.quality_mode = false;
    s.rate = r;
    s.channels = c;
    s.max_bitrate = truncate_int(max);
    s.nominal_bitrate = truncate_int(nominal);
    s.min_bitrate = truncate_int(min);
    console_post(x->box, "%d channels @ %d Hz, bitrates: max. %d / nom. %d / min. %d", c, r,
                 s.max_bitrate, s.nominal_bitrate, s.min_bitrate);
    streamsend_restart_rule(x, lock);
}

static void streamsend_vbr(t_streamsend *x, t_floatarg rate, t_floatarg channels,
                           t_floatarg quality)
{
    int r = truncate_int(rate), c = truncate_int(channels);
    if (!streamsend_format_ok(x, r, c))
        return;
    worker_lock lock(x->worker.mutex);
    vorbis_settings &s = x->settings;
    s.quality_mode = true;
    s.rate = r;
    s.channels = c;
    s.quality = quality;
    console_post(x->box, "%d channels @ %d Hz, quality %.2f", c, r, quality);
    streamsend_restart_rule(x, lock);
}

static void streamsend_comment(t_streamsend *x, t_symbol *s, int argc, t_atom *argv)
{
    if (argc < 1) {
        console_post(x->box, "%s needs a value", s->s_name);
        return;
    }
    std::string value = tag_blank(atom_gensym(argv)->s_name, "=_");
    worker_lock lock(x->worker.mutex);
    tag_key key = tag_match(s->s_name);
    if (key == TAG_NONE) {
        console_post(x->box, "no method for %s", s->s_name);
    } else {
        *tag_field(x->texts, key) = value;
        console_post(x->box, "%s=%s", tag_name(key), value.c_str());
    }
    streamsend_restart_rule(x, lock);
}

static void streamsend_print(t_streamsend *x)
{
    t_streamsend_texts t;
    vorbis_settings s;
    bool reconnect, retrying;
    int tries;
    {
        worker_lock lock(x->worker.mutex);
        t = x->texts;
        s = x->settings;
        reconnect = x->reconnect;
        retrying = x->retrying;
        tries = x->tries;
    }
    t_mailbox *box = x->box;
    console_post(box, "mountpoint at IceCast2: %s", t.mountpoint.c_str());
    if (s.quality_mode)
        console_post(box, "Ogg Vorbis encoder: %d channels @ %d Hz, quality %.2f", s.channels,
                     s.rate, s.quality);
    else
        console_post(box, "Ogg Vorbis encoder: %d channels @ %d Hz, bitrates: max. %d, nom. %d, "
                     "min. %d", s.channels, s.rate, s.max_bitrate, s.nominal_bitrate,
                     s.min_bitrate);
    console_post(box, "Ogg Vorbis comments:");
    console_post_plain(box, "          TITLE = %s", t.title.c_str());
    console_post_plain(box, "          ARTIST = %s", t.artist.c_str());
    console_post_plain(box, "          PERFORMER = %s", t.performer.c_str());
    console_post_plain(box, "          GENRE = %s", t.genre.c_str());
    console_post_plain(box, "          LOCATION = %s", t.location.c_str());
    console_post_plain(box, "          COPYRIGHT = %s", t.copyright.c_str());
    console_post_plain(box, "          CONTACT = %s", t.contact.c_str());
    console_post_plain(box, "          DESCRIPTION = %s", t.description.c_str());
    console_post_plain(box, "          DATE = %s", t.date.c_str());
    if (x->dropped_frames > 0)
        console_post(box, "audio dropped for want of room since connecting: %llu frames",
                     static_cast<unsigned long long>(x->dropped_frames));
    console_post(box, "reconnect %s", reconnect ? "on" : "off");
    if (retrying)
        console_post(box, "off the air, reconnecting (try %d)", tries);
    uint64_t off_air = x->off_air_frames.load(std::memory_order_relaxed);
    if (off_air > 0)
        console_post(box, "audio dropped while off the air since connecting: %llu frames",
                     static_cast<unsigned long long>(off_air));
}

// ---------------------------------------------------------------- life cycle

static void *streamsend_new(t_floatarg channels_argument, t_floatarg buffer_argument)
{
    int channels = streamsend_channels(channels_argument);
    int capacity = streamsend_capacity(buffer_argument, channels);
    // Whole frames of the inlets, so that no frame straddles the ring's end.
    std::unique_ptr<sample_ring> ring(new (std::nothrow) sample_ring);
    if (!ring || !ring->allocate(static_cast<size_t>(capacity - capacity % channels)))
        return nullptr;
    t_streamsend *x = reinterpret_cast<t_streamsend *>(pd_new(streamsend_class));
    // The members are built in place; the header that pd_new filled in stays as it is.
    t_object header = x->obj;
    new (x) t_streamsend;
    x->obj = header;
    x->ring = std::move(ring);
    if (channels == 2)
        inlet_new(&x->obj, &x->obj.ob_pd, gensym("signal"), gensym("signal"));
    x->status_outlet = outlet_new(&x->obj, gensym("float"));
    x->pages_outlet = outlet_new(&x->obj, gensym("float"));
    x->inlet_channels = channels;
    x->drop_clock = clock_new(x, VK_METHOD(streamsend_drop_tick));
    x->host_rate = sys_getsr();
    x->settings.rate = static_cast<int>(x->host_rate);
    x->settings.channels = channels;
    x->box = mailbox_new(&x->obj);
    if (!x->box) {
        // Frees the clocks and outlets made above; the free method skips the missing box.
        pd_free(&x->obj.ob_pd);
        return nullptr;
    }
    x->out = &mailbox_outbox(x->box);

    console_post(x->box, "ogg/vorbis streaming client version 0.2g");
    console_post(x->box, "set buffer to %dk bytes", capacity / 1024);
    console_post(x->box, "encoding %d channels @ %d Hz", x->settings.channels, x->settings.rate);
    if (!worker_start(x->worker, "streamsend~", [x] { streamsend_work(x); }))
        console_error(x->box, "could not start the streaming thread");
    return x;
}

static void streamsend_free(t_streamsend *x)
{
    if (x->box && x->worker.started) {
        console_post_plain(x->box, "stopping streamsend thread...");
        console_post_plain(x->box, "signalling...");
        worker_quit(x->worker);
        // After the worker's last lines (the stream's end).
        console_post_plain(x->box, "... done.");
    }
    mailbox_free(x->box);
    clock_free(x->drop_clock);
    x->~t_streamsend();
}

VK_EXPORT void streamsend_tilde_setup(void)
{
    streamsend_class = class_new(gensym("streamsend~"), VK_NEW(streamsend_new),
                                 VK_METHOD(streamsend_free), sizeof(t_streamsend), CLASS_DEFAULT,
                                 A_DEFFLOAT, A_DEFFLOAT, A_NULL);
    CLASS_MAINSIGNALIN(streamsend_class, t_streamsend, scalar);
    class_doaddfloat(streamsend_class, VK_METHOD(streamsend_float));
    class_addmethod(streamsend_class, VK_METHOD(streamsend_disconnect), gensym("disconnect"), A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_connect), gensym("connect"), A_GIMME,
                    A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_print), gensym("print"), A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_connecturl), gensym("connecturl"),
                    A_SYMBOL, A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_cafile), gensym("cafile"),
                    A_DEFSYMBOL, A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_password), gensym("passwd"), A_SYMBOL,
                    A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_reconnect), gensym("reconnect"),
                    A_FLOAT, A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_vorbis), gensym("vorbis"), A_FLOAT,
                    A_FLOAT, A_FLOAT, A_FLOAT, A_FLOAT, A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_vbr), gensym("vbr"), A_FLOAT, A_FLOAT,
                    A_FLOAT, A_NULL);
    class_addanything(streamsend_class, VK_METHOD(streamsend_comment));
    class_sethelpsymbol(streamsend_class, gensym("help-streamsend~.pd"));
}
