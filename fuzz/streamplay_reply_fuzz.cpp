// Fuzz target: a server's bytes, reply header and stream, as streamplay~'s worker reads them.
//
// The input goes into one end of a socket pair from a writer thread that then shuts its side,
// so every read ends at the input's end instead of waiting for the silence limit. The other
// end goes through the object's own reply reading, decoder set-up and fill steps, with chained
// streams set up again as the fill loop does, for a bounded number of steps.
#include "../streamplay.cpp"

#include "fakepd.h"
#include "oggpages.h"

#include <cstdint>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int FILL_STEPS = 256;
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

// The record as streamplay_new makes it, without the worker: this thread is the worker.
t_streamplay *make_object()
{
    int capacity = streamplay_fifo_capacity(0, 2);
    float *fifo = static_cast<float *>(getbytes(static_cast<size_t>(capacity) * sizeof(float)));
    t_streamplay *x = reinterpret_cast<t_streamplay *>(pd_new(streamplay_class));
    x->status_clock = clock_new(x, VK_METHOD(streamplay_status_tick));
    x->report_clock = clock_new(x, VK_METHOD(streamplay_report_tick));
    new (&x->hostname) std::string();
    new (&x->mountpoint) std::string();
    new (&x->link) connection();
    new (&x->mutex) std::mutex();
    new (&x->request_cond) std::condition_variable();
    new (&x->answer_cond) std::condition_variable();
    x->fifo = fifo;
    x->fifo_capacity = capacity;
    x->outlet_channels = 2;
    x->block_size = 64;
    x->state = STATE_STARTUP;
    x->request_code = REQUEST_BUSY;
    x->socket_fd = -1;
    x->wake_divisor = 16;
    x->host_rate = static_cast<int>(sys_getsr());
    x->stream_rate = x->host_rate;
    x->stream_channels = 2;
    x->ratio = streamplay_ratio{1, 1, false};
    x->recover_mode = RECOVER_RESUME;
    x->show_status = 1; // the bar's commands are formatted too
    x->box = mailbox_new(&x->obj);
    return x;
}

// The fill loop's work without its waits: the FIFO is taken as played whenever it is full.
void fill(t_streamplay *x)
{
    x->fifo_size = streamplay_fifo_size(x->fifo_capacity, x->stream_channels);
    x->fifo_head = x->fifo_fill = 0;
    int chained = 0;
    for (int step = 0; step < FILL_STEPS; step++) {
        if (x->fifo_fill >= x->fifo_size - STREAMPLAY_FIFO_MARGIN)
            x->fifo_fill = 0;
        int room = x->fifo_size - x->fifo_fill;
        int n = streamplay_fill_step(x, x->fifo, x->fifo_head, x->fifo_size, room,
                                     x->stream_channels, x->link);
        {
            std::lock_guard<std::mutex> guard(x->mutex);
            streamplay_draw_fill(x, n);
        }
        if (n < 0)
            return;
        if (n == 0 && x->end_of_stream) {
            // As the fill loop does: is there a following stream, or has the server gone?
            if (!x->server_closed && x->sync_state.fill <= x->sync_state.returned) {
                ssize_t got = streamplay_read_sync(x, x->link);
                if (got < 0)
                    return;
                if (got == 0)
                    x->server_closed = 1;
            }
            if (x->server_closed && x->sync_state.fill <= x->sync_state.returned)
                return;
            if (++chained > CHAIN_LIMIT)
                return;
            streamplay_decoder_deinit(x);
            if (streamplay_decoder_init(x, x->link, true) < 0)
                return;
            if (x->pending_change) {
                // What streamplay_switch_stream does once the stream before has played out.
                streamplay_commit_parameters(x);
                x->pending_change = 0;
                x->fifo_size = streamplay_fifo_size(x->fifo_capacity, x->stream_channels);
                x->fifo_head = x->fifo_fill = 0;
            }
            continue;
        }
        if (n == 0 && x->server_closed)
            return;
        x->fifo_head = (x->fifo_head + n) % x->fifo_size;
        x->fifo_fill += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    streamplay_tilde_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 0;
    // The worker's socket is non-blocking, as net_connect leaves it.
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    std::thread writer(write_all, pair[1], data, size);

    t_streamplay *x = make_object();
    connection_adopt(x->link, pair[0]);
    if (streamplay_read_reply(x, x->link)) {
        x->socket_fd = pair[0];
        if (streamplay_decoder_init(x, x->link, false) == 1)
            fill(x);
        x->disconnect_requested = 1;
    }
    // A writer still sending what nobody reads fails instead of waiting.
    shutdown(pair[0], SHUT_RDWR);
    writer.join();
    connection_close(x->link);
    close(pair[1]);
    // Delivers what was queued through the object's own lines and clocks, then frees it.
    mailbox_deliver(x->box);
    fakepd_run_clocks();
    pd_free(&x->obj.ob_pd);
    return 0;
}
