#pragma once
// streamplay~'s stream decoder (no Pd calls here): the Ogg sync layer over the bytes that come
// through the connection, the three Vorbis headers of each link of a chained stream, and the
// synthesis of its audio, handed on frame by frame.
//
// It reads through a function, so that a server's socket, a test's socket pair or a buffer
// can feed it, and says what it finds on the object's outbox, in the object's own words.
#include "threads/outbox.h"

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <functional>
#include <sys/types.h>

// Up to `size` bytes into `data`: how many, 0 once the peer has closed, or a negative
// net_result (NET_CANCELLED: a request ended the wait, which is no failure; NET_TIMEOUT:
// the peer sent nothing for the reader's whole wait, stream_decoder::silence_ms).
using streamdecoder_read = std::function<ssize_t(void *data, size_t size)>;
// Takes up to `frames` decoded frames (pcm[channel][frame]) and returns how many it took;
// the rest stays in the decoder for the next step.
using streamdecoder_sink = std::function<int(float **pcm, int frames)>;

// Every read into the sync layer asks for this many bytes.
constexpr int STREAMDECODER_READ_BYTES = 4096;

struct stream_decoder {
    ogg_sync_state sync;
    ogg_stream_state stream;
    ogg_page page;
    ogg_packet packet;
    vorbis_info info;
    vorbis_comment comment;
    vorbis_dsp_state dsp;
    vorbis_block block;
    bool sync_ready = false;    // the sync layer is set up
    bool ready = false;         // the link's stream, info, comment and synthesis records are
    bool end_of_stream = false; // the link's last page has been decoded
    bool page_eos = false;      // the last page taken in ends the link
    bool peer_closed = false;   // the peer has closed: nothing more will come
    int silence_ms = 0;         // how long one read waits for the peer, for the line of
                                // a peer that stays silent

    stream_decoder() = default;
    stream_decoder(const stream_decoder &) = delete;
    stream_decoder &operator=(const stream_decoder &) = delete;
    ~stream_decoder();
};

// A new connection: the bytes left from the one before belong to no stream of it.
void streamdecoder_restart(stream_decoder &d);

// Reads a link's three header packets (the bytes of a link that follows may be buffered
// already) and posts its comments and format: 1, -1 after saying why, NET_TIMEOUT after
// saying that the peer stayed silent (the stream is not to blame), or NET_CANCELLED.
int streamdecoder_headers(stream_decoder &d, const streamdecoder_read &read, outbox &box);
// Sets the synthesis up for the headers read: false (and the link released) after saying why.
bool streamdecoder_start(stream_decoder &d, outbox &box);
// Releases the link's decoder, and with `drop_sync` the sync layer and the bytes it holds.
void streamdecoder_finish(stream_decoder &d, outbox &box, bool drop_sync);
// Releases everything, quietly.
void streamdecoder_clear(stream_decoder &d);

// One fill step: hands `sink` the frames the decoder holds and those of every complete page
// the sync layer holds, then reads once (unless the sink is full, or the peer has closed).
// Frames taken by the sink, 0 at the end of the link (end_of_stream is then set), or -1 after
// a failed or a silent receive (said).
int streamdecoder_step(stream_decoder &d, const streamdecoder_read &read, outbox &box,
                       const streamdecoder_sink &sink);

// The sync layer holds bytes that no page has taken yet.
bool streamdecoder_buffered(const stream_decoder &d);
// One read into the sync layer: the bytes received (0 marks the peer closed), -1 after a
// failed receive, NET_TIMEOUT after a silent one (each said), or NET_CANCELLED. A negative
// result never reaches the sync layer.
ssize_t streamdecoder_read_more(stream_decoder &d, const streamdecoder_read &read, outbox &box);
