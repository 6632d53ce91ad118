// streamsend~: encodes the patch's audio to Ogg Vorbis and sends it as a source to Icecast2.
//
// The signal routine fills a sample FIFO; one worker thread per object logs in, encodes the
// FIFO chunk by chunk and sends the pages. The worker calls no Pd function: its console lines
// and clock armings go through the mailbox, and every network wait it makes is bounded and
// gives way to a newer request, so disconnecting or deleting the object is always prompt.
#include "vkpd.h"
#include "mailbox.h"
#include "support/net.h"
#include "support/numbers.h"
#include "support/serial.h"
#include "support/streamsend_logic.h"
#include "support/tags.h"
#include "support/vorbis_encoder.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

enum {
    REQUEST_NOTHING = 0,
    REQUEST_CONNECT = 1,
    REQUEST_CLOSE = 2,
    REQUEST_QUIT = 3,
    REQUEST_BUSY = 4,
    REQUEST_REINIT = 6,
};

enum { STATE_IDLE = 0, STATE_STARTUP = 1, STATE_STREAM = 2 };

constexpr int STREAMSEND_DEFAULT_PORT = 8000;
constexpr double STREAMSEND_REPORT_MS = 250;
constexpr int STREAMSEND_WAKE_DIVISOR = 32;
constexpr int STREAMSEND_MAX_CHANNELS = 255; // an Ogg Vorbis stream holds at most 255
// Network bounds: a server that takes longer is treated as gone.
constexpr int STREAMSEND_CONNECT_MS = 5000;
constexpr int STREAMSEND_REPLY_MS = 2000;
constexpr int STREAMSEND_WRITABLE_MS = 100;
constexpr int STREAMSEND_SEND_MS = 5000;
// Ending a stream on close or delete gets this long in all, so deleting stays prompt.
constexpr int STREAMSEND_FINISH_MS = 250;
// The signal routine waits this long for room before it drops a block.
constexpr int STREAMSEND_ROOM_MS = 1000;

static const char STREAMSEND_URL[] = "https://puredata.info/";
static const char STREAMSEND_ENCODER[] = "streamsend~ v0.2 for pure-data";

using steady = std::chrono::steady_clock;

static t_class *streamsend_class;

// The texts of the record; constructed in place, as one, after pd_new.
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

// What one encoder start uses, copied under the mutex so that the encoder can run without it.
struct t_streamsend_encoding {
    double host_rate;
    vorbis_settings settings;
    t_streamsend_texts texts;
};

// Where and how long the worker may send: a send that cannot go on within the bound, or
// while `cancelled` says so, fails.
struct t_streamsend_link {
    int socket;
    int timeout_ms;
    bool has_deadline;
    steady::time_point deadline;
    net_cancel cancelled;
};

struct t_streamsend {
    t_object obj;
    t_float scalar;
    t_clock *status_clock;
    t_clock *pages_clock;
    t_outlet *status_outlet;
    t_outlet *pages_outlet;
    float *fifo;
    int fifo_capacity;
    int inlet_channels;
    t_sample *in_vectors[2];
    int block_size;
    int state;
    int request_code;
    int fifo_size;
    int fifo_head;
    int fifo_tail;
    int wake_countdown;
    int wake_period;
    int wake_divisor;
    int fifo_channels; // frame layout of the FIFO's contents (the encoder's channel count)
    // The encoder; only the worker touches these.
    vorbis_encoder encoder;
    serial_memory serials; // of the logical streams begun so far
    float pages_sent;
    float pages_reported;
    double host_rate; // Pd's rate, read on the main thread for the worker
    int downsample_factor;
    int downsample_phase; // the first input sample the next block keeps
    vorbis_settings settings; // for the next stream
    t_streamsend_texts texts;
    float port;
    int public_stream;
    int connection_status;
    int socket_fd;
    bool stalled; // main thread: a dropped block has been reported for this stall
    t_mailbox *mailbox;
    std::mutex mutex;
    std::condition_variable request_cond;
    std::condition_variable answer_cond;
    pthread_t thread;
    bool thread_running;
};

using t_lock = std::unique_lock<std::mutex>;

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
    ssize_t r = net_send_all(link.socket, page.header, static_cast<size_t>(page.header_len),
                             streamsend_link_ms(link), link.cancelled);
    if (r < 0) {
        if (r != NET_CANCELLED)
            mailbox_object_error(x->mailbox, "streamsend~: could not send ogg header to server (%d)",
                                 static_cast<int>(r));
        return static_cast<int>(r);
    }
    r = net_send_all(link.socket, page.body, static_cast<size_t>(page.body_len),
                     streamsend_link_ms(link), link.cancelled);
    if (r < 0) {
        if (r != NET_CANCELLED)
            mailbox_object_error(x->mailbox, "streamsend~: could not send ogg body to server (%d)",
                                 static_cast<int>(r));
        return static_cast<int>(r);
    }
    return 0;
}

// The encoder's sink: the pages go out on `link`.
static auto streamsend_sink(t_streamsend *x, const t_streamsend_link &link)
{
    return [x, &link](const ogg_page &page) { return streamsend_send_page(x, link, page); };
}

// Starts a new logical stream and sends its header pages; 0, or -1 with nothing left set up.
// `factor` gets the down-sampling factor the signal routine must use.
static int streamsend_encoder_init(t_streamsend *x, const t_streamsend_encoding &e,
                                   const t_streamsend_link &link, int *factor)
{
    const vorbis_settings &s = e.settings;
    if (streamsend_fifo_size(x->fifo_capacity, s.channels) == 0) {
        mailbox_post(x->mailbox, "streamsend~: the buffer is too small for %d channels",
                     s.channels);
        return -1;
    }
    bool supported;
    *factor = streamsend_downsample(e.host_rate, s.rate, &supported);
    if (*factor > 1)
        mailbox_post(x->mailbox, "streamsend~: downsampling from %.0f to %d Hz", e.host_rate,
                     s.rate);
    else if (!supported)
        mailbox_post(x->mailbox, "streamsend~: warning: resampling from %.0f to %d not supported",
                     e.host_rate, s.rate);
    vorbis_tag tags[TAG_COUNT];
    for (int i = 0; i < TAG_COUNT; i++) {
        tag_key key = TAG_HEADER_ORDER[i];
        tags[i] = {tag_name(key), tag_field(e.texts, key)->c_str()};
    }
    int r = x->encoder.open(s, tags, TAG_COUNT, STREAMSEND_ENCODER, serial_draw(x->serials),
                            streamsend_sink(x, link));
    if (r == VORBIS_REFUSED)
        mailbox_post(x->mailbox, "streamsend~: ogg/vorbis mode initialisation failed: "
                                 "invalid parameters for quality");
    return r == 0 ? 0 : -1;
}

// One chunk of the FIFO into the encoder; the pages sent, or the negative result of the send
// that failed.
static int streamsend_encode(t_streamsend *x, const float *samples, int channels,
                             const t_streamsend_link &link)
{
    int frames = streamsend_chunk(channels) / channels;
    float **buffer = x->encoder.buffer(frames);
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            buffer[c][i] = *samples++;
    return x->encoder.wrote(frames, streamsend_sink(x, link));
}

static void streamsend_encoder_finish(t_streamsend *x, const t_streamsend_link &link)
{
    x->encoder.finish(streamsend_sink(x, link));
}

// ---------------------------------------------------------------- login (worker only)

static void streamsend_close_socket(t_streamsend *x, int socket)
{
    close(socket);
    mailbox_post(x->mailbox, "streamsend~: connection closed");
}

static int streamsend_check_writable(t_streamsend *x, int socket)
{
    int ready = net_poll(socket, POLLOUT | POLLPRI, STREAMSEND_WRITABLE_MS);
    if (ready <= 0)
        return 0;
    if (!(ready & POLLOUT)) {
        mailbox_post(x->mailbox, "streamsend~: can not write data to the server, quitting");
        return -1;
    }
    if (ready & POLLPRI) {
        mailbox_post(x->mailbox, "streamsend~: socket returned an error, quitting");
        return -1;
    }
    return 0;
}

// Reads the server's first line within a bounded wait. True when the login may go on: a
// 2xx status, or an old server that answers nothing.
static bool streamsend_read_reply(t_streamsend *x, int socket, const net_cancel &cancelled)
{
    std::string reply;
    auto deadline = steady::now() + std::chrono::milliseconds(STREAMSEND_REPLY_MS);
    char buffer[512];
    while (reply.find('\n') == std::string::npos && reply.size() < 1024) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0)
            break;
        ssize_t n = net_receive(socket, buffer, sizeof buffer, static_cast<int>(left.count()),
                                cancelled);
        if (n == NET_TIMEOUT)
            break;
        if (n == NET_CANCELLED)
            return false;
        if (n < 0) {
            mailbox_object_error(x->mailbox, "streamsend~: can not read from socket");
            return false;
        }
        if (n == 0) {
            if (reply.empty()) {
                mailbox_object_error(x->mailbox,
                                     "streamsend~: login refused: the server closed the connection");
                return false;
            }
            break;
        }
        reply.append(buffer, static_cast<size_t>(n));
    }
    if (reply.empty())
        return true;
    std::string line = reply.substr(0, reply.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (streamsend_login_reply(line) == REPLY_ACCEPTED)
        return true;
    mailbox_object_error(x->mailbox, "streamsend~: login refused by the server: %s", line.c_str());
    return false;
}

// Resolves, connects and logs in; the connected socket, or -1.
static int streamsend_connect_server(t_streamsend *x, const std::string &hostname, int port,
                                     const streamsend_login &login)
{
    net_cancel cancelled = [x] {
        std::lock_guard<std::mutex> guard(x->mutex);
        return x->request_code != REQUEST_BUSY;
    };
    sockaddr_in address;
    std::string official;
    int found = net_resolve_ipv4(hostname, port, &address, &official, STREAMSEND_CONNECT_MS,
                                 cancelled);
    if (found == NET_CANCELLED)
        return -1;
    if (found != NET_OK) {
        mailbox_post(x->mailbox, "streamsend~: bad host?");
        return -1;
    }
    mailbox_post(x->mailbox, "streamsend~: connecting to port %d", port);
    int fd = net_connect(address, STREAMSEND_CONNECT_MS, cancelled);
    if (fd < 0) {
        if (fd != NET_CANCELLED)
            mailbox_object_error(x->mailbox, "streamsend~: connection failed!\n");
        return -1;
    }
    // Sent data that the server has not acknowledged within the send limit means that it, or
    // the way to it, has gone; without this the kernel's large send buffer and its growing
    // retransmission pauses would hide that for many seconds while the status showed 1.
    int unacknowledged_ms = STREAMSEND_SEND_MS;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, sizeof unacknowledged_ms);
    // Data before the login means the far end is no Icecast2 waiting for a source.
    if (net_poll(fd, POLLIN, 1) != 0) {
        mailbox_object_error(x->mailbox, "streamsend~: can not read from socket");
        close(fd);
        return -1;
    }
    mailbox_post(x->mailbox, "streamsend~: logging in to IceCast2 server...");
    const std::string *values[] = {&login.mountpoint, &login.password, &login.name, &login.url,
                                   &login.genre};
    for (const std::string *value : values) {
        if (!streamsend_header_safe(*value)) {
            mailbox_object_error(x->mailbox, "streamsend~: a login value holds a line break, "
                                             "not logging in");
            close(fd);
            return -1;
        }
    }
    std::string header = streamsend_login_header(login);
    ssize_t sent = net_send_all(fd, header.data(), header.size(), STREAMSEND_SEND_MS, cancelled);
    if (sent < 0) {
        if (sent != NET_CANCELLED)
            mailbox_object_error(x->mailbox, "streamsend~: could not send the login to the server");
        close(fd);
        return -1;
    }
    if (streamsend_check_writable(x, fd) < 0) {
        mailbox_post(x->mailbox, "streamsend~: error: server refused to receive data");
        close(fd);
        return -1;
    }
    if (!streamsend_read_reply(x, fd, cancelled)) {
        close(fd);
        return -1;
    }
    mailbox_post(x->mailbox, "streamsend~: logged in to http://%s:%d/%s", official.c_str(), port,
                 login.mountpoint.c_str());
    return fd;
}

// ---------------------------------------------------------------- worker state machine

static t_streamsend_encoding streamsend_snapshot(t_streamsend *x)
{
    t_streamsend_encoding e;
    e.host_rate = x->host_rate;
    e.settings = x->settings;
    e.texts = x->texts;
    return e;
}

// While streaming, only disconnecting or deleting cuts a stalled send short.
static net_cancel streamsend_stream_cancel(t_streamsend *x)
{
    return [x] {
        std::lock_guard<std::mutex> guard(x->mutex);
        return x->request_code == REQUEST_CLOSE || x->request_code == REQUEST_QUIT;
    };
}

static t_streamsend_link streamsend_stream_link(t_streamsend *x, int socket)
{
    return t_streamsend_link{socket, STREAMSEND_SEND_MS, false, steady::time_point(),
                             streamsend_stream_cancel(x)};
}

// Called with the mutex held once a new encoder runs: the FIFO takes its layout and the
// signal routine may write. Buffered samples of another layout are dropped.
static void streamsend_stream_start(t_streamsend *x, int channels, int factor, bool new_connection)
{
    int size = streamsend_fifo_size(x->fifo_capacity, channels);
    if (new_connection)
        x->fifo_tail = 0;
    if (channels != x->fifo_channels || factor != x->downsample_factor || size != x->fifo_size ||
        x->fifo_head >= size || x->fifo_tail >= size) {
        x->fifo_head = 0;
        x->fifo_tail = 0;
        x->downsample_phase = 0;
    }
    x->fifo_channels = channels;
    x->downsample_factor = factor;
    x->fifo_size = size;
    x->state = STATE_STREAM;
    x->wake_period = x->wake_countdown =
        streamsend_wake_period(size, channels, x->wake_divisor, x->block_size);
}

static void streamsend_init_failed(t_streamsend *x, int socket)
{
    mailbox_post(x->mailbox, "streamsend~: could not init encoder");
    streamsend_close_socket(x, socket);
    mailbox_post(x->mailbox, "streamsend~: connection closed due to initialisation error");
    x->socket_fd = -1;
    x->connection_status = 0; // the close handler that follows reports it
}

// Ends the stream and closes the socket, if one is open; the mutex is released meanwhile.
static void streamsend_shut(t_streamsend *x, t_lock &lock)
{
    x->state = STATE_IDLE;
    if (x->socket_fd < 0)
        return;
    int socket = x->socket_fd;
    lock.unlock();
    t_streamsend_link link{socket, 0, true,
                           steady::now() + std::chrono::milliseconds(STREAMSEND_FINISH_MS), nullptr};
    streamsend_encoder_finish(x, link);
    streamsend_close_socket(x, socket);
    lock.lock();
    x->socket_fd = -1;
}

static void streamsend_close(t_streamsend *x, t_lock &lock)
{
    streamsend_shut(x, lock);
    if (x->request_code == REQUEST_CLOSE || x->request_code == REQUEST_BUSY)
        x->request_code = REQUEST_NOTHING;
    x->connection_status = 0;
    mailbox_arm_clock(x->mailbox, x->status_clock);
    x->answer_cond.notify_all();
}

static void streamsend_stream(t_streamsend *x, t_lock &lock)
{
    while (x->request_code == REQUEST_BUSY) {
        int chunk = streamsend_chunk(x->fifo_channels);
        if (!streamsend_chunk_ready(x->fifo_head, x->fifo_tail, chunk)) {
            x->answer_cond.notify_all();
            x->request_cond.wait(lock);
            continue;
        }
        int socket = x->socket_fd;
        int channels = x->fifo_channels;
        const float *samples = x->fifo + x->fifo_tail;
        lock.unlock();
        int result = streamsend_encode(x, samples, channels, streamsend_stream_link(x, socket));
        lock.lock();
        if (x->request_code != REQUEST_BUSY && x->request_code != REQUEST_CLOSE)
            return;
        if (result < 0) {
            if (result != NET_CANCELLED)
                mailbox_post(x->mailbox, "streamsend~: closing due to error...");
            streamsend_close(x, lock);
            return;
        }
        x->fifo_tail += chunk;
        x->pages_sent += result;
        if (x->fifo_tail >= x->fifo_size)
            x->fifo_tail = 0;
        x->answer_cond.notify_all();
    }
}

static void streamsend_connection(t_streamsend *x, t_lock &lock)
{
    x->request_code = REQUEST_BUSY;
    if (x->socket_fd < 0) {
        std::string hostname = x->texts.hostname;
        int port = truncate_int(x->port);
        streamsend_login login;
        login.mountpoint = x->texts.mountpoint;
        login.password = x->texts.password;
        login.name = x->texts.title;
        login.url = x->texts.url;
        login.genre = x->texts.genre;
        login.public_stream = x->public_stream != 0;
        login.bitrate = x->settings.nominal_bitrate;
        lock.unlock();
        int socket = streamsend_connect_server(x, hostname, port, login);
        lock.lock();
        if (socket < 0) {
            streamsend_close(x, lock); // reports the 0
            return;
        }
        x->socket_fd = socket;
        char date_text[26];
        std::time_t now = std::time(nullptr);
        x->texts.date = ctime_r(&now, date_text) ? date_text : "";
        x->pages_sent = 0;
        mailbox_arm_clock(x->mailbox, x->pages_clock);
        t_streamsend_encoding e = streamsend_snapshot(x);
        lock.unlock();
        int factor = 1;
        int result = streamsend_encoder_init(x, e, streamsend_stream_link(x, socket), &factor);
        lock.lock();
        if (result < 0) {
            streamsend_init_failed(x, socket);
            streamsend_close(x, lock);
            return;
        }
        mailbox_post(x->mailbox, "streamsend~: ogg/vorbis encoder initialised");
        streamsend_stream_start(x, e.settings.channels, factor, true);
        x->connection_status = 1;
        mailbox_arm_clock(x->mailbox, x->status_clock);
    }
    if (x->request_code != REQUEST_BUSY) {
        streamsend_close(x, lock);
        return;
    }
    streamsend_stream(x, lock);
}

static void streamsend_reinit(t_streamsend *x, t_lock &lock)
{
    if (x->socket_fd < 0) {
        x->request_code = REQUEST_NOTHING;
        return;
    }
    int socket = x->socket_fd;
    t_streamsend_encoding e = streamsend_snapshot(x);
    lock.unlock();
    t_streamsend_link link = streamsend_stream_link(x, socket);
    streamsend_encoder_finish(x, link);
    int factor = 1;
    int result = streamsend_encoder_init(x, e, link, &factor);
    lock.lock();
    if (result < 0) {
        streamsend_init_failed(x, socket);
        if (x->request_code == REQUEST_REINIT)
            x->request_code = REQUEST_NOTHING;
        streamsend_close(x, lock);
        return;
    }
    mailbox_post(x->mailbox, "streamsend~: ogg/vorbis encoder reinitialised");
    streamsend_stream_start(x, e.settings.channels, factor, false);
    if (x->request_code == REQUEST_REINIT)
        x->request_code = REQUEST_CONNECT;
    x->answer_cond.notify_all();
}

static void *streamsend_child_main(void *argument)
{
    t_streamsend *x = static_cast<t_streamsend *>(argument);
    t_lock lock(x->mutex);
    for (;;) {
        switch (x->request_code) {
        case REQUEST_NOTHING:
            x->answer_cond.notify_all();
            x->request_cond.wait(lock);
            break;
        case REQUEST_CONNECT:
            streamsend_connection(x, lock);
            break;
        case REQUEST_QUIT:
            streamsend_shut(x, lock);
            x->connection_status = 0;
            mailbox_arm_clock(x->mailbox, x->status_clock);
            x->request_code = REQUEST_NOTHING;
            x->answer_cond.notify_all();
            return nullptr;
        case REQUEST_REINIT:
            streamsend_reinit(x, lock);
            break;
        default: // REQUEST_CLOSE, or a stale REQUEST_BUSY
            streamsend_close(x, lock);
            break;
        }
    }
}

// ---------------------------------------------------------------- signal routine

static t_int *streamsend_perform(t_int *w)
{
    t_streamsend *x = reinterpret_cast<t_streamsend *>(w[1]);
    t_lock lock(x->mutex);
    if (x->state == STATE_IDLE)
        return w + 2;
    int channels = x->fifo_channels;
    int factor = x->downsample_factor;
    int phase = x->downsample_phase;
    int count = streamsend_block_count(channels, x->block_size, factor, phase);
    bool room = x->fifo_size > 0 && count < x->fifo_size &&
                streamsend_fifo_room(x->fifo_head, x->fifo_tail, x->fifo_size, count);
    if (!room && x->state == STATE_STREAM && !x->stalled && count < x->fifo_size) {
        // Only the worker makes room; it may be sending. Bounded, so a server that stopped
        // reading cannot hold up Pd's audio for good.
        auto deadline = steady::now() + std::chrono::milliseconds(STREAMSEND_ROOM_MS);
        while (!room && x->state == STATE_STREAM) {
            x->request_cond.notify_all();
            if (x->answer_cond.wait_until(lock, deadline) == std::cv_status::timeout)
                break;
            room = streamsend_fifo_room(x->fifo_head, x->fifo_tail, x->fifo_size, count);
        }
        if (x->state == STATE_IDLE)
            return w + 2;
        room = streamsend_fifo_room(x->fifo_head, x->fifo_tail, x->fifo_size, count);
    }
    if (!room) {
        if (!x->stalled)
            mailbox_post(x->mailbox, "streamsend~: no room in the buffer, audio dropped");
        x->stalled = true;
        x->request_cond.notify_all();
        return w + 2;
    }
    x->stalled = false;
    x->fifo_head = streamsend_fifo_write(x->fifo, x->fifo_size, x->fifo_head, x->in_vectors,
                                         x->inlet_channels, channels, x->block_size, factor, phase);
    x->downsample_phase = streamsend_next_phase(x->block_size, factor, phase);
    if (--x->wake_countdown <= 0) {
        x->request_cond.notify_all();
        x->wake_countdown = x->wake_period;
    }
    return w + 2;
}

static void streamsend_dsp(t_streamsend *x, t_signal **sp)
{
    {
        t_lock lock(x->mutex);
        x->block_size = sp[0]->s_n;
        x->host_rate = sys_getsr();
        x->wake_period = streamsend_wake_period(x->fifo_size, x->inlet_channels, x->wake_divisor,
                                                x->block_size);
        for (int c = 0; c < x->inlet_channels; c++)
            x->in_vectors[c] = sp[c]->s_vec;
    }
    dsp_add(streamsend_perform, 1, x);
}

// ---------------------------------------------------------------- clocks

static void streamsend_status_tick(t_streamsend *x)
{
    int status;
    {
        t_lock lock(x->mutex);
        status = x->connection_status;
    }
    outlet_float(x->status_outlet, status);
}

static void streamsend_pages_tick(t_streamsend *x)
{
    float pages;
    {
        t_lock lock(x->mutex);
        pages = x->pages_sent;
    }
    if (pages != x->pages_reported) {
        x->pages_reported = pages;
        outlet_float(x->pages_outlet, pages);
    }
    clock_delay(x->pages_clock, STREAMSEND_REPORT_MS);
}

// ---------------------------------------------------------------- methods

// With the mutex held: a new connection to the stored server.
static void streamsend_request_connect(t_streamsend *x)
{
    x->request_code = REQUEST_CONNECT;
    x->fifo_head = 0;
    x->fifo_tail = 0;
    // The signal routine fills the FIFO during the login, already in the new stream's layout.
    bool supported;
    x->fifo_channels = x->settings.channels;
    x->downsample_factor = streamsend_downsample(x->host_rate, x->settings.rate, &supported);
    x->downsample_phase = 0;
    x->fifo_size = streamsend_fifo_size(x->fifo_capacity, x->fifo_channels);
    x->state = STATE_STARTUP;
    x->stalled = false;
    x->request_cond.notify_all();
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
    t_lock lock(x->mutex);
    if (x->socket_fd >= 0) {
        post("streamsend~: already connected");
        return;
    }
    x->port = port;
    x->texts.hostname = host->s_name;
    x->texts.mountpoint = mount->s_name;
    streamsend_request_connect(x);
}

static void streamsend_disconnect(t_streamsend *x)
{
    t_lock lock(x->mutex);
    if (x->socket_fd < 0) {
        post("streamsend~: not connected");
        return;
    }
    x->state = STATE_IDLE;
    x->request_code = REQUEST_CLOSE;
    x->request_cond.notify_all();
}

static void streamsend_float(t_streamsend *x, t_floatarg f)
{
    if (f == 0) {
        streamsend_disconnect(x);
        return;
    }
    t_lock lock(x->mutex);
    if (x->socket_fd >= 0) {
        post("streamsend~: already connected");
        return;
    }
    if (x->texts.hostname.empty()) {
        post("streamsend~: no server to connect to yet (send connect first)");
        return;
    }
    streamsend_request_connect(x);
}

static void streamsend_password(t_streamsend *x, t_symbol *s)
{
    std::string password = s->s_name;
    if (!streamsend_header_safe(password)) {
        post("streamsend~: password refused: it holds a line break");
        return;
    }
    t_lock lock(x->mutex);
    x->texts.password = password;
}

// With the mutex held: settings that change while streaming restart the encoder.
static void streamsend_reinit_rule(t_streamsend *x)
{
    if (x->state != STATE_STREAM)
        return;
    x->state = STATE_IDLE;
    x->request_code = REQUEST_REINIT;
    x->request_cond.notify_all();
}

static bool streamsend_format_ok(int rate, int channels)
{
    if (channels >= 1 && channels <= STREAMSEND_MAX_CHANNELS && rate >= 1)
        return true;
    post("streamsend~: refused %d channels @ %d Hz: the channels must be 1 to %d and the rate "
         "at least 1 Hz", channels, rate, STREAMSEND_MAX_CHANNELS);
    return false;
}

static void streamsend_vorbis(t_streamsend *x, t_floatarg rate, t_floatarg channels,
                              t_floatarg max, t_floatarg nominal, t_floatarg min)
{
    int r = truncate_int(rate), c = truncate_int(channels);
    if (!streamsend_format_ok(r, c))
        return;
    t_lock lock(x->mutex);
    vorbis_settings &s = x->settings;
    s.quality_mode = false;
    s.rate = r;
    s.channels = c;
    s.max_bitrate = truncate_int(max);
    s.nominal_bitrate = truncate_int(nominal);
    s.min_bitrate = truncate_int(min);
    post("streamsend~: %d channels @ %d Hz, bitrates: max. %d / nom. %d / min. %d", c, r,
         s.max_bitrate, s.nominal_bitrate, s.min_bitrate);
    streamsend_reinit_rule(x);
}

static void streamsend_vbr(t_streamsend *x, t_floatarg rate, t_floatarg channels,
                           t_floatarg quality)
{
    int r = truncate_int(rate), c = truncate_int(channels);
    if (!streamsend_format_ok(r, c))
        return;
    t_lock lock(x->mutex);
    vorbis_settings &s = x->settings;
    s.quality_mode = true;
    s.rate = r;
    s.channels = c;
    s.quality = quality;
    post("streamsend~: %d channels @ %d Hz, quality %.2f", c, r, quality);
    streamsend_reinit_rule(x);
}

static void streamsend_comment(t_streamsend *x, t_symbol *s, int argc, t_atom *argv)
{
    if (argc < 1) {
        post("streamsend~: %s needs a value", s->s_name);
        return;
    }
    std::string value = tag_blank(atom_gensym(argv)->s_name, "=_");
    t_lock lock(x->mutex);
    tag_key key = tag_match(s->s_name);
    if (key == TAG_NONE) {
        post("streamsend~: no method for %s", s->s_name);
    } else {
        *tag_field(x->texts, key) = value;
        post("streamsend~: %s=%s", tag_name(key), value.c_str());
    }
    streamsend_reinit_rule(x);
}

static void streamsend_print(t_streamsend *x)
{
    t_lock lock(x->mutex);
    const t_streamsend_texts &t = x->texts;
    const vorbis_settings &s = x->settings;
    post("streamsend~: mountpoint at IceCast2: %s", t.mountpoint.c_str());
    if (s.quality_mode)
        post("streamsend~: Ogg Vorbis encoder: %d channels @ %d Hz, quality %.2f", s.channels,
             s.rate, s.quality);
    else
        post("streamsend~: Ogg Vorbis encoder: %d channels @ %d Hz, bitrates: max. %d, nom. %d, "
             "min. %d", s.channels, s.rate, s.max_bitrate, s.nominal_bitrate, s.min_bitrate);
    post("streamsend~: Ogg Vorbis comments:");
    post("          TITLE = %s", t.title.c_str());
    post("          ARTIST = %s", t.artist.c_str());
    post("          PERFORMER = %s", t.performer.c_str());
    post("          GENRE = %s", t.genre.c_str());
    post("          LOCATION = %s", t.location.c_str());
    post("          COPYRIGHT = %s", t.copyright.c_str());
    post("          CONTACT = %s", t.contact.c_str());
    post("          DESCRIPTION = %s", t.description.c_str());
    post("          DATE = %s", t.date.c_str());
}

// ---------------------------------------------------------------- life cycle

static void *streamsend_new(t_floatarg channels_argument, t_floatarg buffer_argument)
{
    int channels = streamsend_channels(channels_argument);
    int capacity = streamsend_capacity(buffer_argument, channels);
    float *fifo = static_cast<float *>(getbytes(sizeof(float) * static_cast<size_t>(capacity)));
    if (!fifo)
        return nullptr;
    t_streamsend *x = reinterpret_cast<t_streamsend *>(pd_new(streamsend_class));
    if (channels == 2)
        inlet_new(&x->obj, &x->obj.ob_pd, gensym("signal"), gensym("signal"));
    x->status_outlet = outlet_new(&x->obj, gensym("float"));
    x->pages_outlet = outlet_new(&x->obj, gensym("float"));
    x->inlet_channels = channels;
    x->status_clock = clock_new(x, VK_METHOD(streamsend_status_tick));
    x->pages_clock = clock_new(x, VK_METHOD(streamsend_pages_tick));
    new (&x->mutex) std::mutex;
    new (&x->request_cond) std::condition_variable;
    new (&x->answer_cond) std::condition_variable;
    new (&x->texts) t_streamsend_texts;
    new (&x->encoder) vorbis_encoder;
    new (&x->settings) vorbis_settings;

    x->fifo = fifo;
    x->fifo_capacity = capacity;
    x->block_size = 2;
    x->state = STATE_IDLE;
    x->request_code = REQUEST_NOTHING;
    x->wake_divisor = STREAMSEND_WAKE_DIVISOR;
    x->host_rate = sys_getsr();
    x->settings.rate = static_cast<int>(x->host_rate);
    x->settings.channels = channels;
    x->downsample_factor = 1;
    x->fifo_channels = channels;
    x->public_stream = 1;
    x->socket_fd = -1;
    x->mailbox = mailbox_new(&x->obj);

    post("streamsend~: ogg/vorbis streaming client version 0.2g");
    post("streamsend~: set buffer to %dk bytes", capacity / 1024);
    post("streamsend~: encoding %d channels @ %d Hz", x->settings.channels, x->settings.rate);
    clock_delay(x->pages_clock, 0);
    x->thread_running = pthread_create(&x->thread, nullptr, streamsend_child_main, x) == 0;
    if (!x->thread_running)
        pd_error(x, "streamsend~: could not start the streaming thread");
    return x;
}

static void streamsend_free(t_streamsend *x)
{
    if (x->thread_running) {
        t_lock lock(x->mutex);
        x->request_code = REQUEST_QUIT;
        post("stopping streamsend thread...");
        x->request_cond.notify_all();
        while (x->request_code != REQUEST_NOTHING) {
            post("signalling...");
            x->request_cond.notify_all();
            x->answer_cond.wait(lock);
        }
    }
    if (x->thread_running && pthread_join(x->thread, nullptr) != 0)
        pd_error(nullptr, "streamsend_free: join failed");
    // The worker's last lines (the stream's end) come before ours.
    mailbox_free(x->mailbox);
    post("... done.");
    freebytes(x->fifo, sizeof(float) * static_cast<size_t>(x->fifo_capacity));
    clock_free(x->status_clock);
    clock_free(x->pages_clock);
    x->texts.~t_streamsend_texts();
    x->encoder.~vorbis_encoder();
    x->answer_cond.~condition_variable();
    x->request_cond.~condition_variable();
    x->mutex.~mutex();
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
    class_addmethod(streamsend_class, VK_METHOD(streamsend_password), gensym("passwd"), A_SYMBOL,
                    A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_vorbis), gensym("vorbis"), A_FLOAT,
                    A_FLOAT, A_FLOAT, A_FLOAT, A_FLOAT, A_NULL);
    class_addmethod(streamsend_class, VK_METHOD(streamsend_vbr), gensym("vbr"), A_FLOAT, A_FLOAT,
                    A_FLOAT, A_NULL);
    class_addanything(streamsend_class, VK_METHOD(streamsend_comment));
    class_sethelpsymbol(streamsend_class, gensym("help-streamsend~.pd"));
}
