#pragma once
// filerec~'s worker (no Pd calls here: it reports through the object's outbox): the commands
// that the object's messages leave at positions in the ring, each carried out once the audio
// before it is encoded; the ring's frames clipped, converted to the stream's rate where that
// is not Pd's, and fed to the encoder (codec/encoder_feed); the pages into the file, whose
// failed write closes it; a stream's end drained into the file.
//
// The signal routine shares only the ring and the atomics below with it: it copies both
// inlets into the ring, which the worker looks at by itself while recording, every
// FILEREC_WAKE_MS, or at once when a command (or batch mode) wakes it.
#include "codec/encoder_feed.h"
#include "codec/serial.h"
#include "codec/tags.h"
#include "codec/vorbis_encoder.h"
#include "objects/filerec/page_file.h"
#include "threads/outbox.h"
#include "threads/ring.h"
#include "threads/worker.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

// While recording, the worker looks at the ring this often by itself and encodes what has
// come: libvorbis run in short bursts on a core that idles in between costs more CPU for the
// same audio, so the worker encodes a second at a time; `stop` drains the rest.
constexpr int FILEREC_WAKE_MS = 1000;

enum class filerec_op {
    say,     /**< a console line or outlet value of the main thread, in its place */
    file,    /**< the file from here on */
    begin,   /**< a new logical stream */
    ensure,  /**< a new logical stream unless one runs (start) */
    restart, /**< a running stream ends and a new one begins (a setting or a tag) */
    end,     /**< a running stream ends, drained into the file */
    close,   /**< the file is closed */
    ring,    /**< the audio goes on in another ring (a higher sample rate) */
};

// What a new logical stream is made of, as the main thread had it at the message.
struct filerec_stream_setup {
    vorbis_settings settings;
    std::array<std::string, TAG_COUNT> tags; /**< in TAG_HEADER_ORDER */
    float host_rate = 0;                     /**< Pd's, which the ring's frames come at */
};

struct filerec_command {
    explicit filerec_command(filerec_op what) : op(what) {}
    filerec_op op;
    uint64_t position = 0; /**< in the ring then current: the samples before it come first */
    outbox_item said{outbox_kind::post, std::string()}; /**< say: a line or outlet value */
    int fd = -1;                  /**< file */
    uint32_t generation = 0;      /**< file */
    filerec_stream_setup setup;   /**< begin, ensure, restart */
    std::shared_ptr<sample_ring> ring; /**< ring */
};

// What the object shares with its worker. The worker's body holds it too, so that a worker
// let go at deletion still has everything it uses.
struct filerec_session {
    filerec_session(std::shared_ptr<outbox> box, void *pages, void *report)
        : out(std::move(box)), page_outlet(pages), report_clock(report), file(*out)
    {
    }

    // Set before the worker starts, then only read.
    const std::shared_ptr<outbox> out; /**< the object's; it outlives a deleted object */
    void *const page_outlet;  /**< the right outlet, for the page counts */
    void *const report_clock; /**< the object's clock that sends the 0 of a failed file */

    // Shared under worker.mutex.
    vk_worker worker;
    std::deque<filerec_command> commands; /**< the front one is being carried out, or next */
    uint64_t done = 0;            /**< commands carried out so far */
    uint32_t main_generation = 0; /**< the file the main thread has open (0: none it answers for) */
    bool exiting = false;         /**< Pd quits: the files are finished without closing lines */
    bool has_file = false;        /**< the worker's file is open ... */
    bool has_stream = false;      /**< ... and its stream runs, for the main thread to look at */

    // Shared through atomics.
    std::atomic<bool> recording{false};     /**< audio keeps coming: the worker looks by itself */
    std::atomic<bool> report_closed{false}; /**< a failure's 0 is due on the left outlet */

    // Worker only.
    std::shared_ptr<sample_ring> ring; /**< the one it reads */
    page_file file;
    uint32_t file_generation = 0;
    vorbis_encoder encoder;
    encoder_feed feed{encoder}; /**< the ring's audio into it, clipped, converted at another rate */
    serial_memory serials{};
    float page_count = 0;      /**< data pages written since the object was made */
    bool drop_noted = false;   /**< the console said that nothing is being written */
};

// At creation, before the worker starts: `ring` is the one it reads first. True (the worker
// needs no buffer of its own before a stream begins).
bool filerec_session_setup(filerec_session &s, std::shared_ptr<sample_ring> ring);

// The worker's body: the commands in order, each once the audio before it is encoded, and in
// between whatever audio the ring holds. It returns once vk_request::quit has come and every
// command is done.
void filerec_work(filerec_session &s);

// Any thread but the worker, with the mutex held: the worker looks at once (unless it is
// quitting).
void filerec_wake(filerec_session &s, worker_lock &lock);
// Any thread but the worker: `c` joins the commands, to be carried out once the audio before
// `c.position` is encoded.
void filerec_queue(filerec_session &s, filerec_command c);
// Main thread: while commands wait, `said` joins them at `position` (moved from) and the
// result is true; otherwise it is the caller's to send on at once.
bool filerec_hold(filerec_session &s, outbox_item &said, uint64_t position);
