#include "codec/vorbis_guard.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

bool skip_bits(oggpack_buffer *b, long long bits, long bytes)
{
    if (bits < 0 || oggpack_bits(b) + bits > static_cast<long long>(bytes) * 8)
        return false;
    while (bits > 0) {
        int step = bits > 24 ? 24 : static_cast<int>(bits);
        oggpack_adv(b, step);
        bits -= step;
    }
    return true;
}

int bit_length(long v)
{
    int n = 0;
    while (v > 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

// The greatest r with r^dim <= entries.
long lookup1_values(long entries, int dim)
{
    long r = static_cast<long>(std::floor(std::pow(static_cast<double>(entries), 1.0 / dim)));
    auto fits = [&](long v) {
        double p = 1;
        for (int i = 0; i < dim && p <= entries; i++)
            p *= static_cast<double>(v);
        return p <= entries;
    };
    while (r > 0 && !fits(r))
        --r;
    while (fits(r + 1))
        ++r;
    return r;
}

// One codebook; false when it has dimension 0 or cannot be read.
bool codebook_ok(oggpack_buffer *b, long bytes)
{
    if (oggpack_read(b, 24) != 0x564342)
        return false;
    long dim = oggpack_read(b, 16);
    long entries = oggpack_read(b, 24);
    if (dim <= 0 || entries < 0)
        return false;
    long ordered = oggpack_read(b, 1);
    if (ordered == 0) {
        long sparse = oggpack_read(b, 1);
        for (long e = 0; e < entries; e++) {
            long used = sparse ? oggpack_read(b, 1) : 1;
            if (used < 0 || (used && oggpack_read(b, 5) < 0))
                return false;
        }
    } else if (ordered == 1) {
        if (oggpack_read(b, 5) < 0)
            return false;
        for (long current = 0; current < entries;) {
            long number = oggpack_read(b, bit_length(entries - current));
            if (number < 0 || number > entries - current)
                return false;
            current += number;
        }
    } else
        return false;
    long lookup = oggpack_read(b, 4);
    if (lookup == 0)
        return true;
    if (lookup != 1 && lookup != 2)
        return false;
    oggpack_read(b, 32);
    oggpack_read(b, 32);
    long value_bits = oggpack_read(b, 4) + 1;
    if (oggpack_read(b, 1) < 0)
        return false;
    long long values = lookup == 1 ? lookup1_values(entries, static_cast<int>(dim))
                                   : static_cast<long long>(entries) * dim;
    return skip_bits(b, values * value_bits, bytes);
}

// Streams begun and not yet through their headers; a file that begins more at once is no file
// to play but an attack on the checks.
constexpr size_t GUARD_STREAMS = 16;

struct watched_stream {
    ogg_stream_state state;
    int packets;
    std::vector<unsigned char> header[2]; // the identification and comment headers
};

// The reads of one open file, fed also through a sync layer of our own, which sees the same
// bytes from the same places as the decoder's and so the same pages. Every stream that begins
// is followed until its first packet shows whether it is Vorbis, as the decoder decides.
struct guard {
    FILE *file;
    ogg_sync_state sync;
    std::vector<watched_stream> streams;
    bool refused;
};

void guard_forget(guard *g)
{
    ogg_sync_reset(&g->sync);
    for (watched_stream &s : g->streams)
        ogg_stream_clear(&s.state);
    g->streams.clear();
}

// False when `page` completes Vorbis headers that fail, or begins a stream beyond those we
// can follow.
bool guard_page(guard *g, ogg_page *page)
{
    int serial = ogg_page_serialno(page);
    auto s = std::find_if(g->streams.begin(), g->streams.end(),
                          [&](const watched_stream &w) { return w.state.serialno == serial; });
    if (ogg_page_bos(page)) {
        if (s == g->streams.end()) {
            if (g->streams.size() >= GUARD_STREAMS)
                return false;
            g->streams.push_back(watched_stream{});
            s = g->streams.end() - 1;
            ogg_stream_init(&s->state, serial);
        } else
            ogg_stream_reset(&s->state);
        s->packets = 0;
    }
    if (s == g->streams.end() || ogg_stream_pagein(&s->state, page) != 0)
        return true;
    bool ok = true, done = false;
    ogg_packet packet;
    while (!done && ogg_stream_packetout(&s->state, &packet) == 1) {
        if (s->packets == 0 && vorbis_synthesis_idheader(&packet) != 1)
            done = true; // not a Vorbis stream: the decoder does not read its packets
        else if (s->packets < 2)
            s->header[s->packets].assign(packet.packet, packet.packet + packet.bytes);
        else {
            ok = vorbis_guard_headers_ok(s->header[0].data(), static_cast<long>(s->header[0].size()),
                                         s->header[1].data(), static_cast<long>(s->header[1].size()),
                                         packet.packet, packet.bytes);
            done = true;
        }
        ++s->packets;
    }
    if (done) {
        ogg_stream_clear(&s->state);
        g->streams.erase(s);
    }
    return ok;
}

void guard_watch(guard *g, const void *data, size_t bytes)
{
    char *buffer = ogg_sync_buffer(&g->sync, static_cast<long>(bytes));
    if (!buffer) {
        g->refused = true;
        return;
    }
    std::memcpy(buffer, data, bytes);
    ogg_sync_wrote(&g->sync, static_cast<long>(bytes));
    ogg_page page;
    while (!g->refused) {
        int r = ogg_sync_pageout(&g->sync, &page);
        if (r == 0)
            break;
        if (r > 0 && !guard_page(g, &page))
            g->refused = true;
    }
}

// Once refused, the file fails to read from there on (libvorbisfile takes a read of nothing
// with errno set as an error, and stops), and the bytes that would complete the refused
// headers never reach it.
size_t guard_read(void *ptr, size_t size, size_t count, void *source)
{
    guard *g = static_cast<guard *>(source);
    size_t got = g->refused ? 0 : std::fread(ptr, size, count, g->file);
    if (got > 0)
        guard_watch(g, ptr, got * size);
    if (g->refused) {
        errno = EIO;
        return 0;
    }
    return got;
}

int guard_seek(void *source, ogg_int64_t offset, int whence)
{
    guard *g = static_cast<guard *>(source);
    guard_forget(g);
    return fseeko(g->file, static_cast<off_t>(offset), whence);
}

long guard_tell(void *source)
{
    return static_cast<long>(ftello(static_cast<guard *>(source)->file));
}

void guard_free(guard *g)
{
    guard_forget(g);
    ogg_sync_clear(&g->sync);
    delete g;
}

int guard_close(void *source)
{
    guard *g = static_cast<guard *>(source);
    int r = std::fclose(g->file);
    guard_free(g);
    return r;
}

} // namespace

bool vorbis_guard_setup_ok(const unsigned char *packet, long bytes)
{
    if (!packet || bytes < 7 || packet[0] != 5 || std::memcmp(packet + 1, "vorbis", 6) != 0)
        return true;
    oggpack_buffer b;
    oggpack_readinit(&b, const_cast<unsigned char *>(packet) + 7, static_cast<int>(bytes - 7));
    long books = oggpack_read(&b, 8) + 1;
    if (books <= 0)
        return false;
    for (long i = 0; i < books; i++)
        if (!codebook_ok(&b, bytes - 7))
            return false;
    return true;
}

bool vorbis_guard_headers_ok(const unsigned char *id, long id_bytes, const unsigned char *comment,
                             long comment_bytes, const unsigned char *setup, long setup_bytes)
{
    if (!vorbis_guard_setup_ok(setup, setup_bytes))
        return false;
    vorbis_info info;
    vorbis_comment tags;
    vorbis_info_init(&info);
    vorbis_comment_init(&tags);
    const unsigned char *data[3] = {id, comment, setup};
    long bytes[3] = {id_bytes, comment_bytes, setup_bytes};
    bool ok = true;
    for (int i = 0; i < 3 && ok; i++) {
        ogg_packet packet{};
        packet.packet = const_cast<unsigned char *>(data[i]);
        packet.bytes = bytes[i];
        packet.b_o_s = i == 0;
        packet.packetno = i;
        ok = vorbis_synthesis_headerin(&info, &tags, &packet) == 0;
    }
    if (ok) {
        vorbis_dsp_state dsp;
        ok = vorbis_synthesis_init(&dsp, &info) == 0;
        if (ok)
            vorbis_dsp_clear(&dsp);
    }
    vorbis_comment_clear(&tags);
    vorbis_info_clear(&info);
    return ok;
}

int vorbis_guard_open(FILE *file, OggVorbis_File *vf)
{
    guard *g = new (std::nothrow) guard{};
    if (!g) {
        std::memset(vf, 0, sizeof *vf);
        return OV_EFAULT;
    }
    g->file = file;
    ogg_sync_init(&g->sync);
    ov_callbacks callbacks{guard_read, guard_seek, guard_close, guard_tell};
    int r = ov_open_callbacks(g, vf, nullptr, 0, callbacks);
    if (r < 0)
        guard_free(g);
    return r;
}
