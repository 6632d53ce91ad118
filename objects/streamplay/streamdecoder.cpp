#include "objects/streamplay/streamdecoder.h"

#include "codec/vorbis_guard.h"
#include "net/net.h"

#include <algorithm>

// Reads that may pass before the first page of a link has to be complete.
static constexpr long STREAMDECODER_FIRST_PAGE_BYTES = 65536;

stream_decoder::~stream_decoder()
{
    streamdecoder_clear(*this);
}

void streamdecoder_restart(stream_decoder &d)
{
    if (d.sync_ready)
        ogg_sync_reset(&d.sync);
    d.peer_closed = false;
}

bool streamdecoder_buffered(const stream_decoder &d)
{
    return d.sync_ready && d.sync.fill > d.sync.returned;
}

ssize_t streamdecoder_read_more(stream_decoder &d, const streamdecoder_read &read, outbox &box)
{
    char *buffer = ogg_sync_buffer(&d.sync, STREAMDECODER_READ_BYTES);
    ssize_t n = read(buffer, STREAMDECODER_READ_BYTES);
    if (n == NET_CANCELLED)
        return n;
    // A server that keeps the connection open and sends nothing: neither a failed receive
    // nor a broken stream.
    if (n == NET_TIMEOUT) {
        box.post("no data from the server for %d s", d.silence_ms / 1000);
        return n;
    }
    if (n < 0) {
        box.post("receive error");
        return -1;
    }
    if (n == 0)
        d.peer_closed = true;
    else
        ogg_sync_wrote(&d.sync, static_cast<long>(n));
    return n;
}

// A read, unless the peer has closed already (then nothing more can come).
static ssize_t streamdecoder_read_unless_closed(stream_decoder &d, const streamdecoder_read &read,
                                                outbox &box)
{
    return d.peer_closed ? 0 : streamdecoder_read_more(d, read, box);
}

static void streamdecoder_abandon(stream_decoder &d)
{
    ogg_stream_clear(&d.stream);
    vorbis_comment_clear(&d.comment);
    vorbis_info_clear(&d.info);
}

// The link's first page into d.page: 1, the last pageout result after saying why, or
// streamdecoder_read_more's failure.
static int streamdecoder_first_page(stream_decoder &d, const streamdecoder_read &read,
                                    outbox &box)
{
    box.post("prebuffering...");
    // Bytes of a following link may be here already; waiting for more would stall on a
    // server that has sent everything.
    ssize_t n = streamdecoder_buffered(d) ? 1 : streamdecoder_read_unless_closed(d, read, box);
    if (n < 0)
        return static_cast<int>(n);
    int r = ogg_sync_pageout(&d.sync, &d.page);
    if (r < 0) {
        box.post_plain("reading more...");
        n = streamdecoder_read_unless_closed(d, read, box);
        if (n < 0)
            return static_cast<int>(n);
        r = ogg_sync_pageout(&d.sync, &d.page);
    }
    // A page split over several reads is still a page; garbage or a closed server is not.
    for (long taken = n; r == 0 && n > 0 && taken < STREAMDECODER_FIRST_PAGE_BYTES; taken += n) {
        n = streamdecoder_read_more(d, read, box);
        if (n < 0)
            return static_cast<int>(n);
        r = ogg_sync_pageout(&d.sync, &d.page);
    }
    if (r != 1)
        box.error("input does not appear to be an ogg bitstream (error %d)", r);
    return r == 1 ? 1 : 0;
}

// The comment and setup headers: 1, -1 after saying why (the link released), or
// streamdecoder_read_more's failure (released too).
static int streamdecoder_second_headers(stream_decoder &d, const streamdecoder_read &read,
                                        outbox &box)
{
    int i = 0;
    while (i < 2) {
        int r = ogg_sync_pageout(&d.sync, &d.page);
        if (r < 0)
            continue;
        if (r > 0) {
            ogg_stream_pagein(&d.stream, &d.page);
            while (i < 2) {
                int p = ogg_stream_packetout(&d.stream, &d.packet);
                if (p == 0)
                    break;
                // A refused header leaves the link without parameters (libvorbis clears
                // them): decoding on would divide by a channel count of 0.
                if (p < 0 || !vorbis_guard_setup_ok(d.packet.packet, d.packet.bytes) ||
                    vorbis_synthesis_headerin(&d.info, &d.comment, &d.packet) < 0) {
                    box.error("corrupt secondary header, exiting");
                    streamdecoder_abandon(d);
                    return -1;
                }
                i++;
            }
            // Complete headers need no further read: the audio is the fill steps' to read.
            continue;
        }
        ssize_t n = streamdecoder_read_unless_closed(d, read, box);
        if (n < 0) {
            streamdecoder_abandon(d);
            return static_cast<int>(n);
        }
        if (n == 0) {
            box.error("end of stream before finding all Vorbis headers");
            streamdecoder_abandon(d);
            return -1;
        }
    }
    return 1;
}

// What a header step's failure `r` is to the caller: a request's cancel and a silent peer
// pass as they are, everything else is a stream that cannot be played.
static int streamdecoder_header_failure(int r)
{
    return r == NET_CANCELLED || r == NET_TIMEOUT ? r : -1;
}

int streamdecoder_headers(stream_decoder &d, const streamdecoder_read &read, outbox &box)
{
    if (!d.sync_ready) {
        ogg_sync_init(&d.sync);
        d.sync_ready = true;
    }
    d.end_of_stream = false;
    d.page_eos = false;

    int r = streamdecoder_first_page(d, read, box);
    if (r != 1)
        return streamdecoder_header_failure(r);
    ogg_stream_init(&d.stream, ogg_page_serialno(&d.page));
    vorbis_info_init(&d.info);
    vorbis_comment_init(&d.comment);
    const char *refusal = nullptr;
    if (ogg_stream_pagein(&d.stream, &d.page) < 0)
        refusal = "error reading first page of ogg bitstream data";
    else if (ogg_stream_packetout(&d.stream, &d.packet) != 1)
        refusal = "error reading initial header packet";
    else if (vorbis_synthesis_headerin(&d.info, &d.comment, &d.packet) < 0)
        refusal = "this ogg bitstream does not contain Vorbis audio data";
    if (refusal) {
        box.error("%s", refusal);
        streamdecoder_abandon(d);
        return -1;
    }
    r = streamdecoder_second_headers(d, read, box);
    if (r != 1)
        return streamdecoder_header_failure(r);

    box.post("reading Ogg Vorbis header...");
    for (int c = 0; c < d.comment.comments; c++)
        box.post_plain("         %s", d.comment.user_comments[c]);
    box.post("bitstream is %d channels @ %ld Hz with %ldkbps", d.info.channels, d.info.rate,
             d.info.bitrate_nominal / 1000);
    return 1;
}

bool streamdecoder_start(stream_decoder &d, outbox &box)
{
    if (vorbis_synthesis_init(&d.dsp, &d.info) != 0) {
        box.error("corrupt secondary header, exiting");
        streamdecoder_abandon(d);
        return false;
    }
    vorbis_block_init(&d.dsp, &d.block);
    d.ready = true;
    return true;
}

// The link's records, once set up.
static void streamdecoder_release(stream_decoder &d)
{
    d.ready = false;
    ogg_stream_clear(&d.stream);
    vorbis_block_clear(&d.block);
    vorbis_dsp_clear(&d.dsp);
    vorbis_comment_clear(&d.comment);
    vorbis_info_clear(&d.info);
}

static void streamdecoder_drop_sync(stream_decoder &d)
{
    ogg_sync_clear(&d.sync);
    d.sync_ready = false;
}

void streamdecoder_finish(stream_decoder &d, outbox &box, bool drop_sync)
{
    if (!d.ready)
        return;
    streamdecoder_release(d);
    box.post("decoder deinitialised");
    if (drop_sync && d.sync_ready) {
        streamdecoder_drop_sync(d);
        box.post("decoder cleared");
    }
}

void streamdecoder_clear(stream_decoder &d)
{
    if (d.ready)
        streamdecoder_release(d);
    if (d.sync_ready)
        streamdecoder_drop_sync(d);
}

int streamdecoder_step(stream_decoder &d, const streamdecoder_read &read, outbox &box,
                       const streamdecoder_sink &sink)
{
    if (d.end_of_stream) {
        box.post("end of stream detected");
        return 0;
    }
    int total = 0;
    for (;;) {
        float **pcm;
        int s;
        while ((s = vorbis_synthesis_pcmout(&d.dsp, &pcm)) > 0) {
            int take = std::min(sink(pcm, s), s);
            if (take > 0) {
                vorbis_synthesis_read(&d.dsp, take);
                total += take;
            }
            if (take < s)
                return total;
        }
        int p = ogg_stream_packetout(&d.stream, &d.packet);
        if (p > 0) {
            if (vorbis_synthesis(&d.block, &d.packet) == 0)
                vorbis_synthesis_blockin(&d.dsp, &d.block);
            continue;
        }
        if (p < 0)
            continue;
        if (d.page_eos) {
            d.end_of_stream = true;
            // What came before the last page is played; the next step reports the end.
            if (total > 0)
                return total;
            box.post("end of stream detected");
            return 0;
        }
        int r = ogg_sync_pageout(&d.sync, &d.page);
        if (r < 0) {
            box.error("corrupt or missing data in bitstream, continuing...");
            continue;
        }
        if (r > 0) {
            if (ogg_stream_pagein(&d.stream, &d.page) == 0 && ogg_page_eos(&d.page))
                d.page_eos = true;
            continue;
        }
        if (d.peer_closed)
            return total;
        ssize_t n = streamdecoder_read_more(d, read, box);
        if (n < 0 && n != NET_CANCELLED) {
            d.end_of_stream = true;
            return -1;
        }
        return total;
    }
}
