// streamplay~: receives an Ogg Vorbis stream from an Icecast2 server and plays it.
//
// One worker thread per object connects, reads the reply header, decodes the stream into a
// sample FIFO and talks to Pd only through the mailbox; the signal routine plays the FIFO
// with whole-ratio resampling and channel mapping.
#include "vkpd.h"

#include "mailbox.h"
#include "g_canvas.h"
#include "support/connection.h"
#include "support/streamplay_logic.h"
#include "support/vorbis_guard.h"

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <pthread.h>

static t_class *streamplay_class;

enum {
    REQUEST_NOTHING = 0,
    REQUEST_CONNECT = 1,
    REQUEST_CLOSE = 2,
    REQUEST_QUIT = 3,
    REQUEST_BUSY = 4,
    REQUEST_RECONNECT = 6,
};

enum { STATE_IDLE = 0, STATE_STARTUP = 1, STATE_STREAM = 2 };

enum { RECOVER_RESUME = -1, RECOVER_DISCONNECT = 0, RECOVER_RECONNECT = 1 };

constexpr int STREAMPLAY_READ_BYTES = 4096;
// A server silent this long while we wait for its reply or its stream has failed.
constexpr int STREAMPLAY_SILENCE_MS = 10000;
constexpr int STREAMPLAY_CONNECT_MS = 10000;
// Anything that arrives this soon after connecting came before our request.
constexpr int STREAMPLAY_EARLY_MS = 20;
// A reply header longer than this never ends.
constexpr size_t STREAMPLAY_HEADER_MAX = 65536;
// Reads that may pass before the first page of a stream has to be complete.
constexpr int STREAMPLAY_FIRST_PAGE_BYTES = 65536;
// Pauses between the attempts of a reconnection that fails: doubling from the first to the
// longest.
constexpr int STREAMPLAY_RETRY_MS = 1000;
constexpr int STREAMPLAY_RETRY_MAX_MS = 4000;

struct t_streamplay {
    t_object obj;
    t_canvas *canvas;
    t_outlet *status_outlet;
    t_clock *status_clock;
    t_clock *report_clock; // posts the signal routine's "dsp: error" line
    t_mailbox *box;        // the worker's console lines, clock armings and canvas commands
    float *fifo;
    int fifo_capacity;
    int outlet_channels;
    t_sample *out_vectors[2];
    int block_size;
    int state;
    int request_code;
    int error_code;
    int report_code; // the error_code the report clock posts
    int stream_channels;
    int stream_rate;
    int stream_bitrate; // nominal bit rate of the stream, for print
    int fifo_size;
    int fifo_head;
    int fifo_tail;
    int fifo_fill;
    int connect_failed;
    int wake_countdown;
    int wake_period;
    int wake_divisor;
    // Worker only: the decoder and the Ogg layers.
    ogg_stream_state stream_state;
    ogg_sync_state sync_state;
    ogg_page page;
    ogg_packet packet;
    vorbis_info info;
    vorbis_comment comment;
    vorbis_dsp_state dsp_state;
    vorbis_block block;
    int end_of_stream;
    int page_eos;      // the last page taken in ends the logical stream
    int pending_change; // a following logical stream changes layout or rate
    streamplay_ratio pending_ratio;
    float pending_factor;
    int draining; // the signal routine plays out the stream before and says when it ran dry
    int drained;
    int server_closed; // the server closed the connection: nothing more to read
    int server_gone;   // ... and the worker has decoded all it sent: nothing can refill the FIFO
    int decoder_ready;
    int sync_ready;
    int connection_status;
    int socket_fd; // the worker's connection's socket, for the methods to look at
    int show_status;
    float resample_factor;
    streamplay_ratio ratio; // how the signal routine resamples; unsupported plays silence
    int recover_mode;
    int reconnecting; // the connection under way is the recover mode's, not the patch's
    int retry_ms;     // the pause before its next attempt, once one has failed
    int disconnect_requested;
    int host_rate;
    connection link; // worker only: the server, and the bytes read from it not yet decoded
    bool worker_started;
    std::string hostname;
    std::string mountpoint;
    int port;
    std::mutex mutex;
    std::condition_variable request_cond;
    std::condition_variable answer_cond;
    pthread_t thread;
};

using streamplay_lock = std::unique_lock<std::mutex>;

// ---------------------------------------------------------------- status bar

static void streamplay_draw_frame(t_streamplay *x)
{
    if (!x->show_status)
        return;
    int px = x->obj.te_xpix, py = x->obj.te_ypix;
    mailbox_gui(x->box, x->canvas, true,
                ".x%lx.c create rectangle %d %d %d %d -fill lightblue -tags %lxPBAR\n",
                reinterpret_cast<unsigned long>(x->canvas), px, py - 11, px + 68, py - 1,
                reinterpret_cast<unsigned long>(x));
}

// Called with the mutex held, so that fill and size belong together; `added` counts the
// samples of the step just made, which the fill does not hold yet.
static void streamplay_draw_fill(t_streamplay *x, int added)
{
    if (!x->show_status || x->fifo_size <= 0)
        return;
    int fill = std::min(x->fifo_fill + std::max(added, 0), x->fifo_size);
    unsigned long canvas = reinterpret_cast<unsigned long>(x->canvas);
    unsigned long self = reinterpret_cast<unsigned long>(x);
    int px = x->obj.te_xpix, py = x->obj.te_ypix;
    mailbox_gui(x->box, x->canvas, true, ".x%lx.c delete rectangle %lxSTATUS\n", canvas, self);
    const char *colour = streamplay_bar_red(fill, x->fifo_size) ? "red" : "lightgreen";
    int width = streamplay_bar_width(fill, x->fifo_size);
    mailbox_gui(x->box, x->canvas, true,
                ".x%lx.c create rectangle %d %d %d %d -fill %s -tags %lxSTATUS\n", canvas, px,
                py - 11, px + width, py - 1, colour, self);
}

static void streamplay_erase_status(t_streamplay *x)
{
    if (!x->show_status)
        return;
    unsigned long canvas = reinterpret_cast<unsigned long>(x->canvas);
    unsigned long self = reinterpret_cast<unsigned long>(x);
    mailbox_gui(x->box, x->canvas, false, ".x%lx.c delete rectangle %lxPBAR\n", canvas, self);
    mailbox_gui(x->box, x->canvas, false, ".x%lx.c delete rectangle %lxSTATUS\n", canvas, self);
}

// ---------------------------------------------------------------- sockets

// True once the current connection is to end: someone replaced the worker's busy mark.
static net_cancel streamplay_cancel(t_streamplay *x)
{
    return [x] {
        std::lock_guard<std::mutex> guard(x->mutex);
        return x->request_code != REQUEST_BUSY;
    };
}

static void streamplay_close_socket(t_streamplay *x, connection &link)
{
    connection_close(link);
    mailbox_post(x->box, "streamplay~: connection closed");
}

// A cancelled wait is no failure: the worker will see the new request.
static ssize_t streamplay_receive(t_streamplay *x, connection &link, void *buffer, size_t size)
{
    ssize_t n =
        connection_receive(link, buffer, size, STREAMPLAY_SILENCE_MS, streamplay_cancel(x));
    if (n == CONNECTION_CANCELLED)
        return n;
    if (n < 0) {
        mailbox_post(x->box, "streamplay~: receive error");
        return -1;
    }
    return n;
}

// Reads the server's reply header up to its empty line, after the request has gone out; the
// stream's first bytes stay in `link`. False after saying why (or when a request ended the
// wait); the caller closes the connection.
static bool streamplay_read_reply(t_streamplay *x, connection &link)
{
    const connection_head_limits limits{STREAMPLAY_HEADER_MAX, STREAMPLAY_SILENCE_MS};
    net_cancel cancelled = streamplay_cancel(x);
    std::string line;
    int r = connection_read_line(link, &line, limits, cancelled);
    if (r == CONNECTION_OK && !streamplay_status_ok(line)) {
        mailbox_post(x->box, "streamplay~: unknown response from server");
        return false;
    }
    if (r == CONNECTION_OK)
        mailbox_post(x->box, "streamplay~: IceCast2 server detected");
    while (r == CONNECTION_OK) {
        r = connection_read_line(link, &line, limits, cancelled);
        if (r != CONNECTION_OK || line.empty())
            break;
        std::string name;
        if (line.find("application/x-ogg") != std::string::npos)
            mailbox_post(x->box, "streamplay~: Ogg Vorbis stream found");
        if (streamplay_ice_name(line, &name))
            mailbox_post(x->box, "streamplay~: \"%s\"", name.c_str());
    }
    if (r == CONNECTION_TOO_LONG)
        mailbox_error(x->box, "streamplay~: reply header too long, quitting");
    else if (r != CONNECTION_OK && r != CONNECTION_CANCELLED)
        mailbox_error(x->box, "streamplay~: could not read from socket, quitting");
    return r == CONNECTION_OK;
}

// Connects `link` and reads the reply header: the socket, or -1 (closed).
static int streamplay_child_connect(t_streamplay *x, connection &link,
                                    const std::string &hostname, const std::string &mountpoint,
                                    int port)
{
    net_cancel cancelled = streamplay_cancel(x);
    int r = connection_resolve(link, hostname, port, STREAMPLAY_CONNECT_MS, cancelled);
    if (r == CONNECTION_CANCELLED)
        return -1;
    if (r != CONNECTION_OK) {
        mailbox_post(x->box, "streamplay~: bad host?");
        return -1;
    }
    if (port < 1 || port > 65535) {
        mailbox_post(x->box, "streamplay~: bad port %d", port);
        return -1;
    }
    if (streamplay_check_request(hostname, mountpoint) != STREAMPLAY_REQUEST_OK) {
        mailbox_post(x->box, "streamplay~: host name or mount point refused");
        return -1;
    }
    mailbox_post(x->box, "streamplay~: connecting to http://%s:%d/%s", hostname.c_str(), port,
                 mountpoint.c_str());
    r = connection_open(link, STREAMPLAY_CONNECT_MS, STREAMPLAY_EARLY_MS, cancelled);
    if (r == CONNECTION_CONNECT_FAILED)
        mailbox_error(x->box, "streamplay~: connection failed!\n");
    else if (r == CONNECTION_EARLY_DATA)
        mailbox_error(x->box, "streamplay~: can not read from socket");
    if (r != CONNECTION_OK)
        return -1;
    r = connection_send(link, streamplay_request(hostname, mountpoint), STREAMPLAY_SILENCE_MS,
                        cancelled);
    if (r != CONNECTION_OK && r != CONNECTION_CANCELLED)
        mailbox_post(x->box, "streamplay~: could not contact server...");
    if (r != CONNECTION_OK || !streamplay_read_reply(x, link)) {
        connection_close(link);
        return -1;
    }
    mailbox_post(x->box, "streamplay~: connected to http://%s:%d/%s", link.official.c_str(), port,
                 mountpoint.c_str());
    return link.fd;
}

// ---------------------------------------------------------------- decoder

static void streamplay_sync_init(t_streamplay *x)
{
    ogg_sync_init(&x->sync_state);
    x->sync_ready = 1;
}

static void streamplay_sync_clear(t_streamplay *x)
{
    ogg_sync_clear(&x->sync_state);
    x->sync_ready = 0;
    mailbox_post(x->box, "streamplay~: decoder cleared");
}

// One socket read into the sync layer: the bytes received, or a negative result that never
// reaches the sync layer as a count.
static ssize_t streamplay_read_sync(t_streamplay *x, connection &link)
{
    char *buffer = ogg_sync_buffer(&x->sync_state, STREAMPLAY_READ_BYTES);
    ssize_t n = streamplay_receive(x, link, buffer, STREAMPLAY_READ_BYTES);
    if (n > 0)
        ogg_sync_wrote(&x->sync_state, static_cast<long>(n));
    return n;
}

static void streamplay_decoder_abandon(t_streamplay *x)
{
    ogg_stream_clear(&x->stream_state);
    vorbis_comment_clear(&x->comment);
    vorbis_info_clear(&x->info);
}

// Posts how the stream's rate meets the host's and works out the resampling.
static void streamplay_announce_ratio(t_streamplay *x)
{
    int rate = static_cast<int>(x->info.rate), host = x->host_rate;
    streamplay_ratio ratio = streamplay_resample_ratio(host, rate);
    float factor = x->resample_factor;
    if (host > rate) {
        if (!ratio.supported)
            mailbox_post(x->box, "streamplay~: upsampling from %d Hz to %d Hz not supported !",
                         rate, host);
        else {
            mailbox_post(x->box, "streamplay~: upsampling from %d Hz to %d Hz", rate, host);
            factor = static_cast<float>(ratio.up);
        }
    } else if (host < rate) {
        if (!ratio.supported)
            mailbox_post(x->box, "streamplay~: downsampling from %d Hz to %d Hz not supported !",
                         rate, host);
        else {
            mailbox_post(x->box, "streamplay~: downsampling from %d Hz to %d Hz", rate, host);
            factor = static_cast<float>(host) / static_cast<float>(rate);
        }
    } else
        factor = 1.0f;
    x->pending_ratio = ratio;
    x->pending_factor = factor;
}

// Under the mutex: hands the new stream's parameters to the signal routine.
static void streamplay_commit_parameters(t_streamplay *x)
{
    x->stream_channels = x->info.channels;
    x->stream_rate = static_cast<int>(x->info.rate);
    x->stream_bitrate = static_cast<int>(x->info.bitrate_nominal);
    x->resample_factor = x->pending_factor;
    x->ratio = x->pending_ratio;
}

// Reads the three header packets and sets up the decoder: 1, -1 after saying why, or
// NET_CANCELLED when a request ended the wait.
static int streamplay_decoder_init(t_streamplay *x, connection &link, bool chained)
{
    if (!x->sync_ready)
        streamplay_sync_init(x);
    x->end_of_stream = 0;
    x->page_eos = 0;

    mailbox_post(x->box, "streamplay~: prebuffering...");
    // Bytes of a following stream may be here already; waiting for more would stall on a
    // server that has sent everything.
    bool buffered = x->sync_state.fill > x->sync_state.returned;
    ssize_t n = buffered ? 1 : x->server_closed ? 0 : streamplay_read_sync(x, link);
    if (n < 0)
        return n == NET_CANCELLED ? NET_CANCELLED : -1;
    if (n == 0 && !x->server_closed)
        x->server_closed = 1;
    int r = ogg_sync_pageout(&x->sync_state, &x->page);
    if (r < 0) {
        mailbox_post(x->box, "reading more...");
        n = x->server_closed ? 0 : streamplay_read_sync(x, link);
        if (n < 0)
            return n == NET_CANCELLED ? NET_CANCELLED : -1;
        if (n == 0)
            x->server_closed = 1;
        r = ogg_sync_pageout(&x->sync_state, &x->page);
    }
    // A page split over several reads is still a page; garbage or a closed server is not.
    for (long read = n; r == 0 && n > 0 && read < STREAMPLAY_FIRST_PAGE_BYTES; read += n) {
        n = streamplay_read_sync(x, link);
        if (n < 0)
            return n == NET_CANCELLED ? NET_CANCELLED : -1;
        if (n == 0)
            x->server_closed = 1;
        r = ogg_sync_pageout(&x->sync_state, &x->page);
    }
    if (r != 1) {
        mailbox_error(x->box,
                      "streamplay~: input does not appear to be an ogg bitstream (error %d)", r);
        return -1;
    }

    ogg_stream_init(&x->stream_state, ogg_page_serialno(&x->page));
    vorbis_info_init(&x->info);
    vorbis_comment_init(&x->comment);
    if (ogg_stream_pagein(&x->stream_state, &x->page) < 0) {
        mailbox_error(x->box, "streamplay~: error reading first page of ogg bitstream data");
        streamplay_decoder_abandon(x);
        return -1;
    }
    if (ogg_stream_packetout(&x->stream_state, &x->packet) != 1) {
        mailbox_error(x->box, "streamplay~: error reading initial header packet");
        streamplay_decoder_abandon(x);
        return -1;
    }
    if (vorbis_synthesis_headerin(&x->info, &x->comment, &x->packet) < 0) {
        mailbox_error(x->box, "streamplay~: this ogg bitstream does not contain Vorbis audio data");
        streamplay_decoder_abandon(x);
        return -1;
    }

    int i = 0;
    while (i < 2) {
        r = ogg_sync_pageout(&x->sync_state, &x->page);
        if (r < 0)
            continue;
        if (r > 0) {
            ogg_stream_pagein(&x->stream_state, &x->page);
            while (i < 2) {
                int p = ogg_stream_packetout(&x->stream_state, &x->packet);
                if (p == 0)
                    break;
                if (p < 0) {
                    mailbox_error(x->box, "streamplay~: corrupt secondary header, exiting");
                    streamplay_decoder_abandon(x);
                    return -1;
                }
                // A refused header leaves the stream without parameters (libvorbis clears
                // them): decoding on would divide by a channel count of 0.
                if (!vorbis_guard_setup_ok(x->packet.packet, x->packet.bytes) ||
                    vorbis_synthesis_headerin(&x->info, &x->comment, &x->packet) < 0) {
                    mailbox_error(x->box, "streamplay~: corrupt secondary header, exiting");
                    streamplay_decoder_abandon(x);
                    return -1;
                }
                i++;
            }
            // Complete headers need no further read: the audio is the fill steps' to read.
            continue;
        }
        n = x->server_closed ? 0 : streamplay_read_sync(x, link);
        if (n < 0) {
            streamplay_decoder_abandon(x);
            return n == NET_CANCELLED ? NET_CANCELLED : -1;
        }
        if (n == 0)
            x->server_closed = 1;
        if (n == 0 && i < 2) {
            mailbox_error(x->box, "streamplay~: end of stream before finding all Vorbis headers");
            streamplay_decoder_abandon(x);
            return -1;
        }
    }

    mailbox_post(x->box, "streamplay~: reading Ogg Vorbis header...");
    for (int c = 0; c < x->comment.comments; c++)
        mailbox_post(x->box, "         %s", x->comment.user_comments[c]);
    mailbox_post(x->box, "streamplay~: bitstream is %d channels @ %ld Hz with %ldkbps",
                 x->info.channels, x->info.rate, x->info.bitrate_nominal / 1000);
    streamplay_announce_ratio(x);
    {
        streamplay_lock lock(x->mutex);
        // The samples of the stream before are still in the FIFO in their own layout; a
        // following stream of another layout or rate waits until they have been played.
        x->pending_change = chained && (x->info.channels != x->stream_channels ||
                                        x->info.rate != x->stream_rate);
        if (!x->pending_change)
            streamplay_commit_parameters(x);
    }
    mailbox_post(x->box, "streamplay~: encoded by: %s", x->comment.vendor ? x->comment.vendor : "");
    if (vorbis_synthesis_init(&x->dsp_state, &x->info) != 0) {
        mailbox_error(x->box, "streamplay~: corrupt secondary header, exiting");
        streamplay_decoder_abandon(x);
        return -1;
    }
    vorbis_block_init(&x->dsp_state, &x->block);
    x->decoder_ready = 1;
    return 1;
}

static void streamplay_decoder_deinit(t_streamplay *x)
{
    if (!x->decoder_ready)
        return;
    x->decoder_ready = 0;
    ogg_stream_clear(&x->stream_state);
    vorbis_block_clear(&x->block);
    vorbis_dsp_clear(&x->dsp_state);
    vorbis_comment_clear(&x->comment);
    vorbis_info_clear(&x->info);
    mailbox_post(x->box, "streamplay~: decoder deinitialised");
    if (x->disconnect_requested)
        streamplay_sync_clear(x);
}

// Decodes what the sync layer holds into at most `room` samples of the FIFO from `position`
// on, then reads once from the socket. Frames that do not fit stay in the decoder for the
// next step. Samples written, 0 at the end of the stream, or a failed receive's result.
static int streamplay_fill_step(t_streamplay *x, float *fifo, int position, int fifo_size,
                                int room, int channels, connection &link)
{
    if (x->end_of_stream) {
        mailbox_post(x->box, "streamplay~: end of stream detected");
        return 0;
    }
    const int room_frames = room / channels;
    int total = 0;
    for (;;) {
        float **pcm;
        int s;
        while ((s = vorbis_synthesis_pcmout(&x->dsp_state, &pcm)) > 0) {
            int take = std::min(s, room_frames - total);
            if (take <= 0)
                return total * channels;
            for (int f = 0; f < take; f++)
                for (int c = 0; c < channels; c++) {
                    fifo[position] = pcm[c][f];
                    if (++position >= fifo_size)
                        position = 0;
                }
            vorbis_synthesis_read(&x->dsp_state, take);
            total += take;
        }
        int p = ogg_stream_packetout(&x->stream_state, &x->packet);
        if (p > 0) {
            if (vorbis_synthesis(&x->block, &x->packet) == 0)
                vorbis_synthesis_blockin(&x->dsp_state, &x->block);
            continue;
        }
        if (p < 0)
            continue;
        if (x->page_eos) {
            x->end_of_stream = 1;
            // What came before the last page is played; the next step reports the end.
            if (total > 0)
                return total * channels;
            mailbox_post(x->box, "streamplay~: end of stream detected");
            return 0;
        }
        int r = ogg_sync_pageout(&x->sync_state, &x->page);
        if (r < 0) {
            mailbox_error(x->box,
                          "streamplay~: corrupt or missing data in bitstream, continuing...");
            continue;
        }
        if (r > 0) {
            if (ogg_stream_pagein(&x->stream_state, &x->page) == 0 && ogg_page_eos(&x->page))
                x->page_eos = 1;
            continue;
        }
        if (x->server_closed)
            return total * channels;
        ssize_t n = streamplay_read_sync(x, link);
        if (n == NET_CANCELLED)
            return total * channels;
        if (n < 0) {
            x->end_of_stream = 1;
            return static_cast<int>(n);
        }
        if (n == 0)
            x->server_closed = 1;
        return total * channels;
    }
}

// ---------------------------------------------------------------- worker

static void streamplay_arm_status(t_streamplay *x, int status)
{
    x->connection_status = status;
    mailbox_arm_clock(x->box, x->status_clock);
}

static void streamplay_busy_done(t_streamplay *x)
{
    if (x->request_code == REQUEST_BUSY)
        x->request_code = REQUEST_NOTHING;
}

// Releases the decoder and closes the socket, unlocked; the caller decides about the bar.
static void streamplay_shut(t_streamplay *x, streamplay_lock &lock)
{
    lock.unlock();
    streamplay_decoder_deinit(x);
    streamplay_close_socket(x, x->link);
    lock.lock();
    x->socket_fd = -1;
}

static void streamplay_close_sequence(t_streamplay *x, streamplay_lock &lock)
{
    if (x->socket_fd >= 0) {
        streamplay_shut(x, lock);
        streamplay_erase_status(x);
    }
    if (x->request_code == REQUEST_CLOSE || x->request_code == REQUEST_BUSY ||
        x->request_code == REQUEST_CONNECT)
        x->request_code = REQUEST_NOTHING;
    streamplay_arm_status(x, 0);
    x->answer_cond.notify_all();
}

// Plays out what the FIFO holds of the stream before, then starts the FIFO again, empty, for
// the new layout. False when a request ended the wait.
static bool streamplay_switch_stream(t_streamplay *x, streamplay_lock &lock)
{
    bool playable = x->ratio.supported &&
                    streamplay_mapping_ok(x->stream_channels, x->outlet_channels) &&
                    streamplay_block_need(x->block_size, x->stream_channels, x->ratio) > 0;
    x->drained = !playable || x->fifo_fill == 0;
    x->draining = 1;
    if (!x->drained)
        x->state = STATE_STREAM;
    while (!x->drained && x->request_code == REQUEST_BUSY) {
        x->answer_cond.notify_all();
        x->request_cond.wait(lock);
    }
    x->draining = 0;
    if (x->request_code != REQUEST_BUSY)
        return false;
    streamplay_commit_parameters(x);
    x->pending_change = 0;
    x->fifo_size = streamplay_fifo_size(x->fifo_capacity, x->stream_channels);
    x->fifo_head = x->fifo_tail = x->fifo_fill = 0;
    x->wake_period = x->wake_countdown =
        streamplay_wake_period(x->fifo_size, x->wake_divisor, x->stream_channels, x->block_size);
    x->state = STATE_STARTUP;
    return true;
}

// The fill loop of one connection; returns when the connection is to end.
static void streamplay_fill_loop(t_streamplay *x, streamplay_lock &lock)
{
    bool closed_seen = false;
    for (;;) {
        if (x->connect_failed) {
            streamplay_busy_done(x);
            return;
        }
        bool full = x->fifo_fill >= x->fifo_size - STREAMPLAY_FIFO_MARGIN;
        if (full || (x->server_closed && closed_seen)) {
            if (full)
                x->state = STATE_STREAM;
            x->answer_cond.notify_all();
            x->request_cond.wait(lock);
            if (x->request_code != REQUEST_BUSY)
                return;
            continue;
        }
        int head = x->fifo_head, size = x->fifo_size, channels = x->stream_channels;
        int room = size - x->fifo_fill;
        lock.unlock();
        int n = streamplay_fill_step(x, x->fifo, head, size, room, channels, x->link);
        lock.lock();
        streamplay_draw_fill(x, n);
        if (x->request_code != REQUEST_BUSY)
            return;
        if (n < 0) {
            x->error_code = n;
            // Let the signal routine play what is left and then report the failure, also
            // when the failure came before playback started.
            x->state = STATE_STREAM;
            streamplay_busy_done(x);
            return;
        }
        if (n == 0 && x->end_of_stream) {
            if (x->disconnect_requested) {
                streamplay_busy_done(x);
                return;
            }
            if (!x->server_closed && x->sync_state.fill <= x->sync_state.returned) {
                // Is there a following stream, or has the server gone?
                lock.unlock();
                ssize_t got = streamplay_read_sync(x, x->link);
                lock.lock();
                if (x->request_code != REQUEST_BUSY)
                    return;
                if (got == 0)
                    x->server_closed = 1;
                if (got < 0 && got != NET_CANCELLED) {
                    x->error_code = -1;
                    x->state = STATE_STREAM;
                    streamplay_busy_done(x);
                    return;
                }
            }
            if (x->server_closed && x->sync_state.fill <= x->sync_state.returned) {
                // The last stream of a server that has gone: play it out (it may be
                // shorter than the prebuffer), then the recover mode applies.
                closed_seen = true;
                x->server_gone = 1;
                x->state = STATE_STREAM;
                continue;
            }
            streamplay_decoder_deinit(x);
            lock.unlock();
            int r = streamplay_decoder_init(x, x->link, true);
            lock.lock();
            if (r == NET_CANCELLED || x->request_code != REQUEST_BUSY)
                return;
            if (r < 0) {
                x->state = STATE_IDLE;
                x->disconnect_requested = 1;
                streamplay_close_sequence(x, lock);
                return;
            }
            if (x->pending_change && !streamplay_switch_stream(x, lock))
                return;
            continue;
        }
        if (n == 0 && x->server_closed && !closed_seen) {
            // Nothing more will come: play out what is buffered, then the recover mode
            // applies; the worker sleeps instead of reading a closed socket.
            closed_seen = true;
            x->server_gone = 1;
            // The signal routine plays out what is left (perhaps nothing) and then applies
            // the recover mode.
            x->state = STATE_STREAM;
        }
        x->fifo_head = (x->fifo_head + n) % x->fifo_size;
        x->fifo_fill += n;
        x->answer_cond.notify_all();
    }
}

// In recover mode reconnect, a reconnection that fails (a server restarting, a network
// down for a while) is tried again after a pause, until one succeeds or a request comes.
// False when no retry is due: the failure stands.
static bool streamplay_retry_later(t_streamplay *x, streamplay_lock &lock)
{
    if (!x->reconnecting || x->recover_mode != RECOVER_RECONNECT)
        return false;
    x->retry_ms = x->retry_ms ? std::min(2 * x->retry_ms, STREAMPLAY_RETRY_MAX_MS)
                              : STREAMPLAY_RETRY_MS;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(x->retry_ms);
    x->answer_cond.notify_all();
    while (x->request_code == REQUEST_BUSY &&
           x->request_cond.wait_until(lock, until) == std::cv_status::no_timeout) {
    }
    if (x->request_code == REQUEST_BUSY)
        x->request_code = REQUEST_CONNECT;
    return true;
}

static void streamplay_connect_sequence(t_streamplay *x, streamplay_lock &lock)
{
    std::string hostname = x->hostname, mountpoint = x->mountpoint;
    int port = x->port;
    x->disconnect_requested = 0;
    x->request_code = REQUEST_BUSY;
    x->error_code = 0;
    x->server_closed = 0;
    x->server_gone = 0;
    // Bytes left from a failed connection belong to no stream of this one.
    if (x->sync_ready)
        ogg_sync_reset(&x->sync_state);

    if (x->socket_fd >= 0) {
        lock.unlock();
        streamplay_close_socket(x, x->link);
        lock.lock();
        streamplay_arm_status(x, 0);
        x->socket_fd = -1;
        if (x->request_code != REQUEST_BUSY)
            goto end;
    }
    {
        lock.unlock();
        int fd = streamplay_child_connect(x, x->link, hostname, mountpoint, port);
        lock.lock();
        streamplay_arm_status(x, 1);
        x->socket_fd = fd;
        if (fd == -1) {
            streamplay_arm_status(x, 0);
            // A new request that cut the attempt short is no failure of that request.
            if (x->request_code == REQUEST_BUSY && !streamplay_retry_later(x, lock)) {
                x->error_code = -1;
                x->connect_failed = 1;
            }
            streamplay_busy_done(x);
            goto end;
        }
        x->retry_ms = 0;
        lock.unlock();
        int r = streamplay_decoder_init(x, x->link, false);
        lock.lock();
        if (r < 0) {
            lock.unlock();
            bool cancelled = r == NET_CANCELLED;
            if (!cancelled)
                mailbox_post(x->box, "streamplay~: could not init decoder");
            streamplay_close_socket(x, x->link);
            if (!cancelled)
                mailbox_post(x->box, "streamplay~: connection closed due to bitstream error");
            lock.lock();
            x->disconnect_requested = 1;
            x->socket_fd = -1;
            if (x->request_code == REQUEST_BUSY)
                x->connect_failed = 1;
            streamplay_arm_status(x, 0);
            streamplay_busy_done(x);
            goto end;
        }
        mailbox_post(x->box, "streamplay~: decoder initialised");
        streamplay_draw_frame(x);
        if (x->request_code != REQUEST_BUSY)
            goto end;
        x->fifo_size = streamplay_fifo_size(x->fifo_capacity, x->stream_channels);
        x->fifo_head = x->fifo_tail = x->fifo_fill = 0;
        x->wake_period = x->wake_countdown = streamplay_wake_period(
            x->fifo_size, x->wake_divisor, x->stream_channels, x->block_size);
        if (x->request_code != REQUEST_BUSY)
            goto end;
        streamplay_fill_loop(x, lock);
    }
end:
    if (x->socket_fd >= 0) {
        streamplay_shut(x, lock);
        streamplay_erase_status(x);
    }
    x->answer_cond.notify_all();
}

static void *streamplay_child_main(void *owner)
{
    t_streamplay *x = static_cast<t_streamplay *>(owner);
    streamplay_lock lock(x->mutex);
    for (;;) {
        switch (x->request_code) {
        case REQUEST_CONNECT:
            streamplay_connect_sequence(x, lock);
            break;
        case REQUEST_CLOSE:
            streamplay_close_sequence(x, lock);
            break;
        case REQUEST_RECONNECT:
            if (x->socket_fd >= 0) {
                streamplay_shut(x, lock);
                streamplay_erase_status(x);
            }
            if (x->request_code == REQUEST_RECONNECT) {
                x->request_code = REQUEST_CONNECT;
                x->reconnecting = 1;
            }
            streamplay_arm_status(x, 0);
            x->answer_cond.notify_all();
            break;
        case REQUEST_QUIT:
            if (x->socket_fd >= 0)
                streamplay_shut(x, lock);
            streamplay_arm_status(x, 0);
            x->request_code = REQUEST_NOTHING;
            x->answer_cond.notify_all();
            return nullptr;
        case REQUEST_NOTHING:
            x->answer_cond.notify_all();
            x->request_cond.wait(lock);
            break;
        default: // a busy mark left from no connection: nothing runs
            x->request_code = REQUEST_NOTHING;
            break;
        }
    }
}

// ---------------------------------------------------------------- main thread

static void streamplay_status_tick(t_streamplay *x)
{
    int status;
    {
        std::lock_guard<std::mutex> guard(x->mutex);
        status = x->connection_status;
    }
    outlet_float(x->status_outlet, status);
}

static void streamplay_report_tick(t_streamplay *x)
{
    int code;
    {
        std::lock_guard<std::mutex> guard(x->mutex);
        code = x->report_code;
    }
    pd_error(x, "dsp: error %d", code);
}

// Under the mutex.
static void streamplay_connect_reset(t_streamplay *x)
{
    x->request_code = REQUEST_CONNECT;
    x->reconnecting = 0;
    x->retry_ms = 0;
    x->fifo_tail = x->fifo_head = x->fifo_fill = 0;
    x->stream_channels = 2;
    x->connect_failed = 0;
    x->error_code = 0;
    x->state = STATE_STARTUP;
    x->request_cond.notify_all();
}

static bool streamplay_request_refused(const std::string &host, const std::string &mount)
{
    switch (streamplay_check_request(host, mount)) {
    case STREAMPLAY_REQUEST_TOO_LONG:
        post("streamplay~: host name and mount point too long for the request");
        return true;
    case STREAMPLAY_REQUEST_CONTROL:
        post("streamplay~: host name or mount point holds a control character");
        return true;
    default:
        return false;
    }
}

static void streamplay_store_and_connect(t_streamplay *x, const std::string &host,
                                         const std::string &mount, int port)
{
    if (streamplay_request_refused(host, mount))
        return;
    std::lock_guard<std::mutex> guard(x->mutex);
    if (x->socket_fd != -1) {
        post("streamplay~: already connected");
        return;
    }
    x->hostname = host;
    x->mountpoint = mount;
    x->port = port;
    streamplay_connect_reset(x);
}

static void streamplay_disconnect(t_streamplay *x)
{
    std::lock_guard<std::mutex> guard(x->mutex);
    x->disconnect_requested = 1;
    x->state = STATE_IDLE;
    x->request_code = REQUEST_CLOSE;
    x->request_cond.notify_all();
}

static void streamplay_float(t_streamplay *x, t_floatarg f)
{
    if (f == 0) {
        streamplay_disconnect(x);
        return;
    }
    std::lock_guard<std::mutex> guard(x->mutex);
    if (x->socket_fd != -1) {
        post("streamplay~: already connected");
        return;
    }
    if (x->hostname.empty()) {
        post("streamplay~: no address to connect to yet: use connect or connecturl first");
        return;
    }
    streamplay_connect_reset(x);
}

static void streamplay_connect(t_streamplay *x, t_symbol *, int argc, t_atom *argv)
{
    t_symbol *host = atom_getsymbolarg(0, argc, argv);
    t_symbol *mount = atom_getsymbolarg(1, argc, argv);
    t_float port = atom_getfloatarg(2, argc, argv);
    if (!*host->s_name)
        return;
    int p = port == 0 ? STREAMPLAY_DEFAULT_PORT : static_cast<int>(port);
    streamplay_store_and_connect(x, host->s_name, mount->s_name, p);
}

static void streamplay_connecturl(t_streamplay *x, t_symbol *url)
{
    streamplay_url parts = streamplay_split_url(url->s_name);
    streamplay_store_and_connect(x, parts.host, parts.mountpoint, parts.port);
}

static void streamplay_recover(t_streamplay *x, t_floatarg f)
{
    std::lock_guard<std::mutex> guard(x->mutex);
    if (f <= -1) {
        x->recover_mode = RECOVER_RESUME;
        post("streamplay~: set recover mode to \"resume\" (-1)");
    } else if (f >= 1) {
        x->recover_mode = RECOVER_RECONNECT;
        post("streamplay~: set recover mode to \"reconnect\" (1)");
    } else {
        x->recover_mode = RECOVER_DISCONNECT;
        post("streamplay~: set recover mode to \"disconnect\" (0)");
    }
}

static void streamplay_print(t_streamplay *x)
{
    std::lock_guard<std::mutex> guard(x->mutex);
    if (x->socket_fd < 0)
        post("streamplay~: not connected");
    else {
        post("streamplay~: connected to http://%s:%d/%s", x->hostname.c_str(), x->port,
             x->mountpoint.c_str());
        post("streamplay~: bitstream is %d channels @ %d Hz with %dkbps nominal bitrate",
             x->stream_channels, x->stream_rate, x->stream_bitrate / 1000);
    }
    if (x->recover_mode == RECOVER_DISCONNECT)
        post("streamplay~: recover mode set to \"disconnect\" (0)");
    else if (x->recover_mode == RECOVER_RECONNECT)
        post("streamplay~: recover mode set to \"reconnect\" (1)");
    else if (x->recover_mode == RECOVER_RESUME)
        post("streamplay~: recover mode set to \"resume\" (-1)");
}

static t_int *streamplay_perform(t_int *w)
{
    t_streamplay *x = reinterpret_cast<t_streamplay *>(w[1]);
    std::lock_guard<std::mutex> guard(x->mutex);
    const int n = x->block_size, outlets = x->outlet_channels;
    auto silence = [&] {
        for (int m = 0; m < outlets; m++)
            std::fill(x->out_vectors[m], x->out_vectors[m] + n, 0.0f);
    };
    if (x->state != STATE_STREAM || !x->ratio.supported) {
        silence();
        return w + 2;
    }
    const int channels = x->stream_channels;
    const int need = streamplay_block_need(n, channels, x->ratio);
    if (need == 0) {
        silence();
        return w + 2;
    }
    if (x->fifo_fill < need) {
        if (x->draining) {
            x->drained = 1;
            x->request_cond.notify_all();
            silence();
            return w + 2;
        }
        if (x->error_code != 0) {
            x->report_code = x->error_code;
            clock_delay(x->report_clock, 0);
            x->state = STATE_IDLE;
            // A connection that failed is what recover mode reconnect is for.
            x->request_code =
                x->recover_mode == RECOVER_RECONNECT ? REQUEST_RECONNECT : REQUEST_CLOSE;
            x->disconnect_requested = 1;
        } else if (x->disconnect_requested) {
        } else if (x->recover_mode == RECOVER_DISCONNECT ||
                   (x->server_gone && x->recover_mode == RECOVER_RESUME)) {
            // Waiting for a refill from a server that has closed would show a connection
            // that is no more.
            x->state = STATE_IDLE;
            x->request_code = REQUEST_CLOSE;
            x->disconnect_requested = 1;
        } else if (x->recover_mode == RECOVER_RECONNECT) {
            x->state = STATE_IDLE;
            x->request_code = REQUEST_RECONNECT;
            x->disconnect_requested = 1;
        } else {
            x->state = STATE_IDLE;
            x->disconnect_requested = 0;
        }
        x->request_cond.notify_all();
        silence();
        return w + 2;
    }
    if (!streamplay_mapping_ok(channels, outlets)) {
        silence();
        return w + 2;
    }
    streamplay_render(x->fifo, x->fifo_size, x->fifo_tail, channels, x->ratio, n,
                      x->out_vectors, outlets);
    x->fifo_tail = (x->fifo_tail + need) % x->fifo_size;
    x->fifo_fill -= need;
    if (--x->wake_countdown <= 0) {
        x->request_cond.notify_all();
        x->wake_countdown = x->wake_period;
    }
    return w + 2;
}

static void streamplay_dsp(t_streamplay *x, t_signal **sp)
{
    {
        std::lock_guard<std::mutex> guard(x->mutex);
        x->block_size = sp[0]->s_n;
        x->wake_period = streamplay_wake_period(x->fifo_size, x->wake_divisor,
                                                x->stream_channels, x->block_size);
        // A countdown started before audio processing counted blocks of 2 samples: the first
        // wake-up would come long after the FIFO had run dry.
        if (x->wake_countdown > x->wake_period)
            x->wake_countdown = x->wake_period;
        for (int m = 0; m < x->outlet_channels; m++)
            x->out_vectors[m] = sp[m]->s_vec;
    }
    dsp_add(streamplay_perform, 1, x);
}

static void streamplay_free(t_streamplay *x)
{
    if (x->worker_started) {
        // Lines the worker queued so far come before ours.
        mailbox_deliver(x->box);
        streamplay_lock lock(x->mutex);
        x->request_code = REQUEST_QUIT;
        x->disconnect_requested = 1;
        post("stopping streamplay thread...");
        x->request_cond.notify_all();
        while (x->request_code != REQUEST_NOTHING) {
            post("signalling...");
            x->request_cond.notify_all();
            x->answer_cond.wait(lock);
        }
        lock.unlock();
        if (pthread_join(x->thread, nullptr) != 0)
            pd_error(nullptr, "streamplay_free: join failed");
    }
    // The worker has gone: the decoder and sync layer are ours to release.
    streamplay_decoder_deinit(x);
    if (x->sync_ready) {
        ogg_sync_clear(&x->sync_state);
        x->sync_ready = 0;
    }
    mailbox_free(x->box);
    x->box = nullptr;
    // The worker leaves the bar when it quits; a box deleted from an open window must not
    // leave it behind (nothing queued can redraw it now).
    if (x->show_status && x->canvas && glist_isvisible(x->canvas)) {
        unsigned long canvas = reinterpret_cast<unsigned long>(x->canvas);
        unsigned long self = reinterpret_cast<unsigned long>(x);
        sys_vgui(".x%lx.c delete rectangle %lxPBAR\n", canvas, self);
        sys_vgui(".x%lx.c delete rectangle %lxSTATUS\n", canvas, self);
    }
    if (x->worker_started)
        post("... done.");
    using std::string;
    x->hostname.~string();
    x->mountpoint.~string();
    x->link.~connection();
    x->mutex.~mutex();
    x->request_cond.~condition_variable();
    x->answer_cond.~condition_variable();
    freebytes(x->fifo, static_cast<size_t>(x->fifo_capacity) * sizeof(float));
    if (x->status_clock)
        clock_free(x->status_clock);
    if (x->report_clock)
        clock_free(x->report_clock);
}

static void *streamplay_new(t_floatarg show, t_floatarg channels, t_floatarg buffer)
{
    int outlet_channels = streamplay_outlet_channels(channels);
    int capacity = streamplay_fifo_capacity(buffer, outlet_channels);
    float *fifo = static_cast<float *>(getbytes(static_cast<size_t>(capacity) * sizeof(float)));
    if (!fifo)
        return nullptr;
    t_streamplay *x = reinterpret_cast<t_streamplay *>(pd_new(streamplay_class));
    for (int m = 0; m < outlet_channels; m++)
        outlet_new(&x->obj, gensym("signal"));
    x->status_outlet = outlet_new(&x->obj, gensym("float"));
    x->status_clock = clock_new(x, VK_METHOD(streamplay_status_tick));
    x->report_clock = clock_new(x, VK_METHOD(streamplay_report_tick));
    new (&x->hostname) std::string();
    new (&x->mountpoint) std::string();
    new (&x->link) connection();
    new (&x->mutex) std::mutex();
    new (&x->request_cond) std::condition_variable();
    new (&x->answer_cond) std::condition_variable();
    x->canvas = canvas_getcurrent();
    x->fifo = fifo;
    x->fifo_capacity = capacity;
    x->outlet_channels = outlet_channels;
    x->block_size = 2;
    x->state = STATE_IDLE;
    x->request_code = REQUEST_NOTHING;
    x->socket_fd = -1;
    x->wake_divisor = 16;
    x->host_rate = static_cast<int>(sys_getsr());
    x->stream_rate = x->host_rate;
    x->stream_channels = 2;
    x->resample_factor = 0.0f;
    x->ratio = streamplay_ratio{1, 1, false};
    x->recover_mode = RECOVER_RESUME;
    x->show_status = static_cast<int>(show);
    post("streamplay~: ogg/vorbis streaming client version 0.2f");
    post("streamplay~: set buffer to %dk bytes", capacity / 1024);
    x->box = mailbox_new(&x->obj);
    if (x->box && pthread_create(&x->thread, nullptr, streamplay_child_main, x) == 0)
        x->worker_started = true;
    if (!x->worker_started) {
        pd_error(nullptr, "streamplay~: could not start the worker thread");
        pd_free(&x->obj.ob_pd);
        return nullptr;
    }
    return x;
}

VK_EXPORT void streamplay_tilde_setup(void)
{
    streamplay_class = class_new(gensym("streamplay~"), VK_NEW(streamplay_new),
                                 VK_METHOD(streamplay_free), sizeof(t_streamplay), CLASS_DEFAULT,
                                 A_DEFFLOAT, A_DEFFLOAT, A_DEFFLOAT, A_NULL);
    class_doaddfloat(streamplay_class, VK_METHOD(streamplay_float));
    class_addmethod(streamplay_class, VK_METHOD(streamplay_disconnect), gensym("disconnect"),
                    A_NULL);
    class_addmethod(streamplay_class, VK_METHOD(streamplay_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(streamplay_class, VK_METHOD(streamplay_connect), gensym("connect"), A_GIMME,
                    A_NULL);
    class_addmethod(streamplay_class, VK_METHOD(streamplay_connecturl), gensym("connecturl"),
                    A_SYMBOL, A_NULL);
    class_addmethod(streamplay_class, VK_METHOD(streamplay_recover), gensym("recover"), A_FLOAT,
                    A_NULL);
    class_addmethod(streamplay_class, VK_METHOD(streamplay_print), gensym("print"), A_NULL);
    class_sethelpsymbol(streamplay_class, gensym("help-streamplay~.pd"));
}
