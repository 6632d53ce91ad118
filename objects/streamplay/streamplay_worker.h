#pragma once
// streamplay~'s worker (no Pd calls here: it reports through the object's outbox): the
// connection to the server and its reply, the links of the stream decoded into the ring at
// Pd's rate and in the outlets' layout, the fill bar, and the requests of the recover modes.
//
// The signal routine shares only the ring and the atomics below with it: it copies frames
// out of the ring, and at an underrun leaves in `dry` what the recover mode asks for, which
// the worker takes on its own schedule (it sleeps a few milliseconds at a time), or at once
// in a socket wait, which the object's clock wakes for it.
#include "dsp/resampler.h"
#include "net/connection.h"
#include "objects/streamplay/clock_follow.h"
#include "objects/streamplay/streamdecoder.h"
#include "objects/streamplay/streamplay_bar.h"
#include "objects/streamplay/streamplay_logic.h"
#include "threads/outbox.h"
#include "threads/ring.h"
#include "threads/worker.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>

// What the signal routine does.
enum class streamplay_state : int {
    idle = 0,    // silence
    startup = 1, // silence while the worker prebuffers
    stream = 2,  // playback
};

// What an underrun leads to; the values are those of the `recover` message.
enum class streamplay_recover_mode : int {
    resume = -1,
    disconnect = 0,
    reconnect = 1,
};

// Frames of one pass of the channel mapping, and of the resampler's output, into the ring.
constexpr int STREAMPLAY_MAP_FRAMES = 1024;
constexpr int STREAMPLAY_RESAMPLED_FRAMES = 8192;

struct streamplay_core {
    // Set at creation, then only read.
    int outlet_channels = 2;
    int host_rate = 44100;
    streamplay_levels levels{};
    outbox *box = nullptr;        // the object's: every line, clock arming and bar command
    void *status_clock = nullptr; // sends connection_status to the float outlet
    streamplay_bar bar;

    // Shared with the signal routine: the ring (the worker writes, the signal routine reads)
    // and atomics.
    // On the heap: its positions are aligned to cache lines, which Pd's memory for the
    // record is not.
    std::unique_ptr<sample_ring> ring;
    std::atomic<streamplay_state> state{streamplay_state::idle};
    std::atomic<vk_request> dry{vk_request::nothing}; // the last underrun's request, not yet taken
    std::atomic<int> error_code{0};       // the failure that ended the connection, for its line
    std::atomic<bool> server_gone{false}; // all the server sent is in the ring: no refill
    std::atomic<bool> unplayable{false};  // the link after what the ring holds plays silence
    std::atomic<streamplay_recover_mode> recover_mode{streamplay_recover_mode::resume};
    std::atomic<int> connection_status{0};

    // Shared with the methods, under worker.mutex.
    vk_worker worker;
    std::string hostname;
    std::string mountpoint;
    int port = 0;
    bool tls = false;   // https: the connection runs over TLS
    std::string cafile; // a trust file besides the system's, or empty
    bool connected = false;            // a server has accepted our request
    bool disconnect_requested = false; // the connection ends for good: drop the sync layer
    bool reconnecting = false;         // the connection under way is the recover mode's
    int retry_ms = 0;                  // the pause before its next attempt, once one failed
    int stream_channels = 2;           // the current link's, for print
    int stream_rate = 0;
    long stream_bitrate = 0;
    // The delay to hold, from `latency` (0: the prebuffer's), and whether to follow the
    // sender's clock at all (`drift`).
    double latency_s = 0;
    bool follow = true;

    // For print, from the worker: the target and the delay held in seconds (what the ring
    // holds just before pages come), the correction in use, the sender's offset found and
    // its uncertainty, and whether the offset is sure (the loop trims).
    std::atomic<double> shown_target_s{0};
    std::atomic<double> shown_delay_s{0};
    std::atomic<double> shown_correction{0};
    std::atomic<double> shown_offset{0};
    std::atomic<double> shown_uncertainty{0};
    std::atomic<bool> shown_sure{false};

    // Worker only.
    connection link;
    stream_decoder decoder;
    streamplay_layout layout{2, 2, {false}}; // how the current link goes into the ring
    // The links' rates to Pd's, in the outlets' layout. One runs on from link to link while
    // the rate stays (the joins stay exact); at a new rate the one before it is drained into
    // the ring first (the `draining` one), so that its last frames play before the next link.
    std::array<vk_resampler, 2> resamplers;
    int resampler = 0;     // the current link's
    bool draining = false; // the other holds the end of the link before
    bool tail_due = false; // the server has gone: the current one's end goes into the ring
    // A link at Pd's rate gets a trimmable resampler (it copies frames until trimmed), so that
    // the clock following can trim it at any moment.
    bool follow_clock = true;
    std::array<std::array<float, STREAMPLAY_MAP_FRAMES>, 2> mapped;
    std::unique_ptr<float[]> resampled; // STREAMPLAY_RESAMPLED_FRAMES frames of the outlets
    // Clock following: the loop, the speed correction it gives, and what a prebuffer to an
    // asked latency keeps.
    clock_follow follow_loop;
    bool following = true;            // the worker's copy of `follow`
    double asked_latency_s = 0;       // and of `latency_s`
    // The reply gave a length: a file served whole (faster than real time, no sender's clock
    // to follow), filled and topped up as it always was.
    bool served_whole = false;
    // Following without an asked latency: playback starts at the follow level (below the
    // prebuffer, so that the sender's batches find room) and batches are read as they come.
    bool default_follow = false;
    bool batch_clipped = false; // the ring lacked room for part of the batch: no measurement
    // The loop starts afresh at the next measurement: playback has (re)started since the last,
    // or the following was turned on.
    bool follow_fresh = true;
    double correction = 0;
    bool page_written = false;  // frames went into the ring since the last read
    size_t batch = 0;           // samples into the ring since the last pause of the server
    double received_s = 0;      // the stream's seconds taken into the ring, all links together
    size_t batch_fill = 0;      // what the ring held as the batch began to come
    bool batch_fill_known = false;
    size_t start_samples = 0;   // 0: start at the prebuffer; otherwise the latency's
    uint64_t skipped = 0;       // samples of the server's burst skipped while starting
    double batch_at = 0;        // when the batch began
    int live_batches = 0;       // batches since the prebuffer held the latency
    double live_at = 0;         // when the last of them began
    double live_pause_s = 0;    // the longest time from one to the next
};

// At creation: the ring of `capacity` samples for `outlet_channels` outlets at `host_rate`.
// False when its memory cannot be had.
bool streamplay_core_setup(streamplay_core &c, int outlet_channels, int capacity, int host_rate);

// The worker's body: serves the requests until vk_request::quit.
void streamplay_worker_main(streamplay_core &c);

// The steps of a connection, as the worker runs them (and the fuzz target drives them),
// each with the mutex released.

// What a reply asks of the client.
enum class streamplay_reply_kind { failed, stream, redirect, playlist };
struct streamplay_reply {
    streamplay_reply_kind kind = streamplay_reply_kind::failed;
    std::string location; // of a redirect
    long length = -1;     // Content-Length, when the reply gave one
};
// Reads the server's reply header up to its empty line; the stream's first bytes stay in
// c.link. `named_playlist`: the URL names a playlist. A failure has been told (unless a
// request ended the wait).
streamplay_reply streamplay_read_reply(streamplay_core &c, const net_cancel &cancelled,
                                       bool named_playlist);
// Reads a playlist's body (at most PLAYLIST_MAX_BYTES, within a time bound) and finds its
// first http(s) entry. False after saying why.
bool streamplay_read_playlist(streamplay_core &c, const streamplay_reply &reply,
                              const net_cancel &cancelled, std::string *entry);
// Reads a link's headers, says how its rate meets Pd's and sets up its decoding and its way
// into the ring: 1, -1 after saying why, or NET_CANCELLED.
int streamplay_open_link(streamplay_core &c, const net_cancel &cancelled);

enum class streamplay_turn {
    more,      // a fill step was made (perhaps adding nothing)
    link,      // the link ended and the next one is open (commit it)
    ended,     // the server has gone, and everything it sent is decoded
    failed,    // a receive failed
    broken,    // the next link's headers failed
    cancelled, // a request ended a wait
};
// One turn of the fill loop: a fill step into the ring, and at the end of a link the headers
// of the next one.
streamplay_turn streamplay_fill_turn(streamplay_core &c, const net_cancel &cancelled);
// With the mutex held: hands the link just opened to print and the signal routine.
void streamplay_commit_link(streamplay_core &c, worker_lock &lock);
