#pragma once
// streamsend~'s worker (no Pd calls here: it reports through the object's outbox): the login
// to the server and its answer, the ring's audio fed to the encoder (codec/encoder_feed),
// the pages sent (a wake's later page held for its
// turn), and the tries again after a loss (reconnect 1).
//
// The signal routine shares only the ring and the atomics below with it: it copies the
// inlets into the ring while `writing`, and counts what it drops while `off_air`. The worker
// takes the ring's audio on its own schedule, and every network wait it makes is bounded and
// gives way to a newer request, so that disconnecting or deleting the object is prompt.
#include "codec/encoder_feed.h"
#include "codec/serial.h"
#include "codec/vorbis_encoder.h"
#include "net/connection.h"
#include "objects/streamsend/streamsend_logic.h"
#include "objects/streamsend/streamsend_retry.h"
#include "threads/outbox.h"
#include "threads/ring.h"
#include "threads/worker.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

constexpr char STREAMSEND_URL[] = "https://puredata.info/";

// The texts of the login and of the stream's comment header. The password's default is the
// build's, set by the object.
struct streamsend_texts {
    std::string password;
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

struct streamsend_core {
    // Set at creation, then only read.
    int inlet_channels = 2;
    outbox *box = nullptr;         // the object's: every console line and outlet value
    void *status_outlet = nullptr; // 1 on the air, 0 off it
    void *pages_outlet = nullptr;  // the audio pages sent on this connection

    // Shared with the signal routine: the ring (it writes, the worker reads) and atomics.
    std::unique_ptr<sample_ring> ring;
    std::atomic<bool> writing{false};  // the signal routine fills the ring (from connect on)
    std::atomic<bool> off_air{false};  // lost and trying again: the audio is dropped, counted
    std::atomic<uint64_t> off_air_frames{0}; // since the last connect; the signal routine's

    // Shared with the methods, under worker.mutex.
    vk_worker worker;
    vorbis_settings settings;   // for the next stream
    streamsend_texts texts;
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

    // Worker only.
    connection link;
    vorbis_encoder encoder;
    encoder_feed feed{encoder}; // the ring's audio into it, converted at another rate
    serial_memory serials{};    // of the logical streams begun so far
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
    std::chrono::steady_clock::time_point pages_told_at;
    int status_told = -1;       // the status last handed to the outlet
    streamsend_ending ending = ENDING_LOST; // how the last connection or attempt ended
    int ending_status = -1;     // the refusal's status, for ENDING_REFUSED
    uint64_t off_air_from = 0;  // off_air_frames when this loss began
};

// At creation: the ring of `capacity` samples (whole frames of the inlets) for
// `inlet_channels` inlets. False when its memory cannot be had.
bool streamsend_core_setup(streamsend_core &c, int inlet_channels, int capacity);

// The worker's body: serves the requests until vk_request::quit.
void streamsend_worker_main(streamsend_core &c);

// The steps of a connection, as the worker runs them (and the unit tests and the fuzz target
// drive them on a socket pair).

// The login from the patch's settings (mount point, password, tags, public, bitrate).
streamsend_login streamsend_login_of(const streamsend_core &c);
// Logs in on the open c.link (`tls` and `port` for the line that says where): the login's
// values checked, the login sent and the server's answer read, with the mutex released. True
// when logged in; otherwise the link is closed and c.ending (with c.ending_status) says
// whether the failure may pass by itself.
bool streamsend_log_in(streamsend_core &c, const streamsend_login &login, bool tls, int port,
                       const net_cancel &cancelled);

// With the mutex held, just logged in: begins the stream (its header pages) and tells that
// it is on the air. False when it could not begin, and then the connection has been closed.
bool streamsend_on_air(streamsend_core &c, worker_lock &lock);

enum class streamsend_turn {
    sent,  // a wake's pages went out (there may be none), or a new stream began
    wait,  // the next page's audio is not in yet: sleep for the time given
    ended, // the stream is over: it failed (the connection closed), or a newer request came
};
// With the mutex held (let go meanwhile), while streaming: one turn of the streaming loop.
// Settings changed since the last turn begin a new stream; otherwise, once the next page's
// audio is in, the held page goes out, and then (a pair's worth in) the next page and the
// one after it, which is held.
streamsend_turn streamsend_stream_turn(streamsend_core &c, worker_lock &lock, int *wait_ms);

// With the mutex held: ends the stream and closes the connection, if open; with reconnect on
// and no newer request, decides whether to try again (and says so when not), and tells the
// status.
void streamsend_close(streamsend_core &c, worker_lock &lock);

// With the mutex held, off the air with reconnect on: waits out the pause before the next
// try. True when the try is due (the request is then vk_request::connect); false when a newer
// request or reconnect 0 ended the tries.
bool streamsend_retry_wait(streamsend_core &c, worker_lock &lock);
