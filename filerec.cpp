// filerec~: records its two signal inlets into an Ogg Vorbis file. The encoder runs inside
// the signal routine and writes every finished page straight to the file.
#include "vkpd.h"
#include "support/filetail.h"
#include "support/numbers.h"
#include "support/serial.h"
#include "support/tags.h"

#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

static t_class *filerec_class;

static const int FILEREC_BUFFER_SAMPLES = 1024;
// The largest Ogg page: a 27-byte header, 255 lacing values and 255 segments of 255 bytes.
static const long FILEREC_PAGE_BYTES = 27 + 255 + 255 * 255;
static const int FILEREC_MODE_APPEND = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK;
static const int FILEREC_MODE_TRUNCATE = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK;
static const char *const FILEREC_ENCODER = "filerec~ v0.1b for pure-data";
static const char *const FILEREC_LOCATION = "https://puredata.info";

struct t_filerec {
    t_object obj;
    ogg_stream_state stream;   // the logical stream being built
    ogg_page page;             // the page last taken from `stream`
    ogg_packet packet;         // the packet last taken from the encoder
    vorbis_info info;          // the encoder's set-up
    vorbis_comment comment;    // the comment tags of the current stream
    vorbis_dsp_state dsp_state;
    vorbis_block block;
    int end_of_stream;         // 1: end-of-stream page written or a write failed; write nothing
    int encoder_state;         // 1: the seven records above are live; -1: closed
    t_float page_count;        // data pages written since creation
    t_outlet *page_outlet;
    t_float *buffer;           // FILEREC_BUFFER_SAMPLES samples waiting for the encoder
    int fill;                  // samples in `buffer`
    int samplerate;
    t_float quality;           // quality mode
    int max_bitrate;           // managed mode, kbit/s
    int nominal_bitrate;
    int min_bitrate;
    int channels;              // 1: left inlet alone; 2: both
    int vbr;                   // 1: quality mode; 0: managed bit rate
    std::string title;
    std::string genre;
    std::string description;
    std::string artist;
    std::string location;
    std::string copyright;
    std::string performer;
    std::string contact;
    std::string date;
    int file_fd;
    int open_flags;            // FILEREC_MODE_APPEND or FILEREC_MODE_TRUNCATE, for the next open
    int recording;
    t_float inlet_scalar;      // the left inlet's number while no signal is connected
    serial_memory serials;     // of the logical streams begun so far
    int drop_noted;            // 1 once the console said that nothing is being written
    int stream_audio;          // 1 once the current stream was given a frame
    // Outlet values that arise in the middle of encoding (in the signal routine or in a method)
    // wait for `report_clock`, so that a patch reacting to them never re-enters the object
    // half-way or changes the DSP chain mid-block.
    t_clock *report_clock;
    int report_pages;          // page_count is due on the right outlet
    int report_closed;         // 0 is due on the left outlet
    // Where the file stood, so that a write failing part-way (a full disk) can be cut off
    // again; -1 where the file cannot be cut back (not a regular file) or there is nothing.
    long long stream_start;    // the size before the current stream's first header page
    long long page_start;      // the size before the page being written
    long long last_page_at;    // where the current stream's last written audio page begins
    unsigned char *last_page;  // FILEREC_PAGE_BYTES for a copy of that page (or null)
    ogg_page last_copy;        // the copy, as header and body
};

static void filerec_encoder_init(t_filerec *x);
static void filerec_encoder_deinit(t_filerec *x);

// Pd's quit frees no object, so a recording still running would lose what the encoder holds
// and its end-of-stream page. The live objects are listed so that an exit handler can finish
// their streams; while it runs, nothing is posted and no clock is armed.
static std::vector<t_filerec *> filerec_live;
static bool filerec_exiting;


static void filerec_report(t_filerec *x)
{
    if (x->report_pages) {
        x->report_pages = 0;
        outlet_float(x->page_outlet, x->page_count);
    }
    if (x->report_closed) {
        x->report_closed = 0;
        outlet_float(x->obj.ob_outlet, 0);
    }
}

// Writes the whole of `data`: a short write would leave a torn page in the file, so the rest
// is retried, and only a failing call (or one that writes nothing) ends it.
static ssize_t filerec_write_all(int fd, const unsigned char *data, long size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? n : -1;
        data += n;
        size -= n;
    }
    return 0;
}

// After a page could not be written whole, the file is made to end on whole pages again: the
// part written is cut off. A stream with no audio page in the file (its headers alone, or a
// part of them) cannot be played and is cut off whole; otherwise the stream's last written
// page is marked as its end, so that the file holds finished streams only and a stream
// appended to it later begins cleanly.
static void filerec_end_on_whole_page(t_filerec *x)
{
    if (x->last_page_at < 0) {
        filetail_cut(x->file_fd, x->stream_start);
        return;
    }
    if (filetail_cut(x->file_fd, x->page_start) && x->last_page)
        filetail_mark_end(x->file_fd, x->last_page_at, x->last_copy);
}

// Remembers the audio page just written, the one to mark as its stream's end should a later
// page fail.
static void filerec_keep_page(t_filerec *x)
{
    x->last_page_at = x->page_start;
    if (!x->last_page || x->page_start < 0)
        return;
    std::memcpy(x->last_page, x->page.header, static_cast<size_t>(x->page.header_len));
    std::memcpy(x->last_page + x->page.header_len, x->page.body,
                static_cast<size_t>(x->page.body_len));
    x->last_copy.header = x->last_page;
    x->last_copy.header_len = x->page.header_len;
    x->last_copy.body = x->last_page + x->page.header_len;
    x->last_copy.body_len = x->page.body_len;
}

// Writes `page`; 0, or the negative result of the failed write after its error line.
static int filerec_write_page(t_filerec *x)
{
    x->page_start = filetail_size(x->file_fd);
    ssize_t r = filerec_write_all(x->file_fd, x->page.header, x->page.header_len);
    if (r < 0) {
        pd_error(nullptr, "filerec~: could not write ogg header to file (%d)", static_cast<int>(r));
        filerec_end_on_whole_page(x);
        return static_cast<int>(r);
    }
    r = filerec_write_all(x->file_fd, x->page.body, x->page.body_len);
    if (r < 0) {
        pd_error(nullptr, "filerec~: could not write ogg body to file (%d)", static_cast<int>(r));
        filerec_end_on_whole_page(x);
        return static_cast<int>(r);
    }
    return 0;
}

// Writes every page libogg has completed (with `flush`, also the incomplete rest); 1, or the
// negative result of the failed write.
static int filerec_write_pages(t_filerec *x, bool flush)
{
    while (!x->end_of_stream && (flush ? ogg_stream_flush(&x->stream, &x->page)
                                       : ogg_stream_pageout(&x->stream, &x->page))) {
        int r = filerec_write_page(x);
        if (r < 0) {
            x->end_of_stream = 1;
            return r;
        }
        x->page_count += 1;
        filerec_keep_page(x);
        if (ogg_page_eos(&x->page))
            x->end_of_stream = 1;
    }
    x->report_pages = 1;
    if (!filerec_exiting)
        clock_delay(x->report_clock, 0);
    return 1;
}

// Analyses up to `limit` blocks of what the encoder has been given and writes the resulting
// pages; false if a page write failed (the rest is analysed and dropped).
static bool filerec_pump(t_filerec *x, int limit = INT_MAX)
{
    bool ok = true;
    while (limit-- > 0 && vorbis_analysis_blockout(&x->dsp_state, &x->block) == 1) {
        vorbis_analysis(&x->block, nullptr);
        vorbis_bitrate_addblock(&x->block);
        while (vorbis_bitrate_flushpacket(&x->dsp_state, &x->packet)) {
            ogg_stream_packetin(&x->stream, &x->packet);
            if (filerec_write_pages(x, false) < 0)
                ok = false;
        }
    }
    return ok;
}

// Hands the `fill` samples of the buffer to the encoder as whole frames. The buffer holds
// frames of the live encoder's channel count, which a new setting does not change until
// the stream is finished.
static void filerec_submit(t_filerec *x)
{
    int channels = x->info.channels;
    int frames = x->fill / channels;
    if (frames > 0) {
        float **pcm = vorbis_analysis_buffer(&x->dsp_state, frames);
        for (int i = 0; i < frames; i++)
            for (int c = 0; c < channels; c++)
                pcm[c][i] = x->buffer[i * channels + c];
        vorbis_analysis_wrote(&x->dsp_state, frames);
        x->stream_audio = 1;
    }
    x->fill = 0;
}

static void filerec_close_on_error(t_filerec *x)
{
    if (x->file_fd < 0)
        return;
    close(x->file_fd);
    x->file_fd = -1;
    post("filerec~: file closed due to an error");
    x->report_closed = 1;
    clock_delay(x->report_clock, 0);
}

static void filerec_release(t_filerec *x)
{
    x->encoder_state = -1;
    ogg_stream_clear(&x->stream);
    vorbis_block_clear(&x->block);
    vorbis_dsp_clear(&x->dsp_state);
    vorbis_comment_clear(&x->comment);
    vorbis_info_clear(&x->info);
}

static int filerec_serial(t_filerec *x)
{
    srand(static_cast<unsigned>(time(nullptr)));
    return serial_next(x->serials, rand());
}

static void filerec_encoder_init(t_filerec *x)
{
    filerec_encoder_deinit(x);
    // A drained stream ends with its end-of-stream page; the next stream must still be written.
    x->end_of_stream = 0;
    x->stream_start = filetail_size(x->file_fd);
    x->last_page_at = -1;
    vorbis_info_init(&x->info);
    if (static_cast<t_float>(x->samplerate) != sys_getsr())
        post("filerec~: warning: resampling from %d to %.0f not supported", x->samplerate,
             sys_getsr());
    int failed = x->vbr
        ? vorbis_encode_init_vbr(&x->info, x->channels, x->samplerate, x->quality)
        : vorbis_encode_init(&x->info, x->channels, x->samplerate, x->max_bitrate * 1024L,
                             x->nominal_bitrate * 1024L, x->min_bitrate * 1024L);
    if (failed) {
        post("filerec~: ogg/vorbis mode initialisation failed: invalid parameters for quality");
        vorbis_info_clear(&x->info);
        return;
    }
    vorbis_comment_init(&x->comment);
    const std::pair<const char *, const std::string *> tags[] = {
        {"TITLE", &x->title},         {"ARTIST", &x->artist},       {"GENRE", &x->genre},
        {"DESCRIPTION", &x->description}, {"LOCATION", &x->location}, {"PERFORMER", &x->performer},
        {"COPYRIGHT", &x->copyright}, {"CONTACT", &x->contact},     {"DATE", &x->date},
    };
    for (const auto &tag : tags)
        vorbis_comment_add_tag(&x->comment, tag.first, tag.second->c_str());
    vorbis_comment_add_tag(&x->comment, "ENCODER", FILEREC_ENCODER);
    vorbis_analysis_init(&x->dsp_state, &x->info);
    vorbis_block_init(&x->dsp_state, &x->block);
    ogg_stream_init(&x->stream, filerec_serial(x));

    ogg_packet identification, comments, codebooks;
    vorbis_analysis_headerout(&x->dsp_state, &x->comment, &identification, &comments, &codebooks);
    ogg_stream_packetin(&x->stream, &identification);
    ogg_stream_packetin(&x->stream, &comments);
    ogg_stream_packetin(&x->stream, &codebooks);
    // Flushing puts the audio on a page of its own after the headers.
    while (!x->end_of_stream && ogg_stream_flush(&x->stream, &x->page)) {
        if (filerec_write_page(x) < 0) {
            x->end_of_stream = 1;
            filerec_release(x);
            filerec_close_on_error(x);
            return;
        }
    }
    x->fill = 0;
    x->drop_noted = 0;
    x->stream_audio = 0;
    x->encoder_state = 1;
    post("filerec~: ogg/vorbis encoder (re)initialised");
}

// Ends the logical stream properly: what the buffer and the encoder still hold is encoded and
// written, and the last page carries the end-of-stream mark. With no file to write into, or
// after a failed write, the records are only released.
static void filerec_encoder_deinit(t_filerec *x)
{
    if (x->encoder_state != 1)
        return;
    bool ok = true;
    if (x->file_fd >= 0 && !x->end_of_stream) {
        if (x->buffer)
            filerec_submit(x);
        // A stream without a single frame ends on a page at granule position 0, which
        // checkers reject; one frame of silence makes it a valid (empty) link.
        if (!x->stream_audio) {
            float **pcm = vorbis_analysis_buffer(&x->dsp_state, 1);
            for (int c = 0; c < x->info.channels; c++)
                pcm[c][0] = 0;
            vorbis_analysis_wrote(&x->dsp_state, 1);
        }
        vorbis_analysis_wrote(&x->dsp_state, 0);
        ok = filerec_pump(x);
        if (ok && filerec_write_pages(x, true) < 0)
            ok = false;
    }
    x->fill = 0;
    filerec_release(x);
    if (filerec_exiting)
        return;
    post("filerec~: ogg/vorbis encoder closed");
    if (!ok)
        filerec_close_on_error(x);
}

static void filerec_exit(void)
{
    filerec_exiting = true;
    for (t_filerec *x : filerec_live) {
        filerec_encoder_deinit(x);
        if (x->file_fd >= 0)
            close(x->file_fd);
        x->file_fd = -1;
    }
    filerec_live.clear();
}

// NaN passes unchanged, as the comparisons are false for it.
static inline t_float filerec_clip(t_sample v)
{
    return v > 1.f ? 1.f : v < -1.f ? -1.f : v;
}

// Copies one block into the buffer, clipped into -1..1, and encodes each full buffer; a block
// longer than the room left is taken in parts.
static void filerec_gather(t_filerec *x, const t_sample *left, const t_sample *right, int n)
{
    const int step = x->info.channels;
    int done = 0;
    while (done < n && x->file_fd >= 0) {
        int frames = (FILEREC_BUFFER_SAMPLES - x->fill) / step;
        if (frames > n - done)
            frames = n - done;
        t_float *out = x->buffer + x->fill;
        const t_sample *l = left + done, *r = right + done;
        if (step == 1)
            for (int k = 0; k < frames; k++)
                out[k] = filerec_clip(l[k]);
        else
            for (int k = 0; k < frames; k++) {
                out[2 * k] = filerec_clip(l[k]);
                out[2 * k + 1] = filerec_clip(r[k]);
            }
        x->fill += frames * step;
        done += frames;
        if (x->fill + step > FILEREC_BUFFER_SAMPLES)
            filerec_submit(x);
    }
}

// A Vorbis block moves the analysis on by at least FILEREC_SHORT_ADVANCE frames; analysing
// one more block per call than can arrive in it keeps the encoder up with the input, while
// a chunk's blocks are spread over the calls that follow it instead of all landing in one
// (the analysis of one block is what a signal routine call costs at its worst).
static const int FILEREC_SHORT_ADVANCE = 128;
// Should the encoder fall this many frames behind all the same, it catches up at once.
static const long FILEREC_BACKLOG_FRAMES = 4 * FILEREC_BUFFER_SAMPLES;

static void filerec_encode(t_filerec *x, int n)
{
    long backlog = x->dsp_state.pcm_current - x->dsp_state.centerW;
    int limit = backlog > FILEREC_BACKLOG_FRAMES ? INT_MAX : 1 + n / FILEREC_SHORT_ADVANCE;
    if (!filerec_pump(x, limit))
        filerec_close_on_error(x);
}

static t_int *filerec_perform(t_int *w)
{
    const t_sample *left = reinterpret_cast<t_sample *>(w[1]);
    const t_sample *right = reinterpret_cast<t_sample *>(w[2]);
    t_filerec *x = reinterpret_cast<t_filerec *>(w[3]);
    int n = static_cast<int>(w[4]);
    if (x->buffer && x->file_fd >= 0 && x->recording) {
        if (x->encoder_state == 1) {
            filerec_gather(x, left, right, n);
            if (x->file_fd >= 0)
                filerec_encode(x, n);
        }
        else if (!x->drop_noted) {
            x->drop_noted = 1;
            post("filerec~: encoder not set up: nothing is written to the file");
        }
    }
    return w + 5;
}

static void filerec_dsp(t_filerec *x, t_signal **sp)
{
    dsp_add(filerec_perform, 4, sp[0]->s_vec, sp[1]->s_vec, x, static_cast<t_int>(sp[0]->s_n));
}

static void filerec_open(t_filerec *x, t_symbol *name)
{
    // The stream belongs to the old file: it gets its rest there before that is closed (or is
    // dropped if that file is gone), never in the new one.
    filerec_encoder_deinit(x);
    // The outlet goes last, once the object is in its new state: a patch may answer it with
    // a message to this object. A write failure in that drain (or earlier in this tick) has
    // closed the file already; its 0, still waiting for the clock, must come before the 1.
    bool closed = x->file_fd >= 0 || x->report_closed;
    x->report_closed = 0;
    if (x->file_fd >= 0) {
        close(x->file_fd);
        x->file_fd = -1;
        pd_error(nullptr, "filerec~: file closed");
    }
    x->recording = 0;
    int fd = open(name->s_name, x->open_flags, 0777);
    if (fd < 0) {
        pd_error(nullptr, "filerec~: can not open \"%s\"", name->s_name);
        if (closed)
            outlet_float(x->obj.ob_outlet, 0);
        return;
    }
    x->file_fd = fd;
    post("filerec~: \"%s \" opened", name->s_name);
    time_t now = time(nullptr);
    char text[64];
    x->date = ctime_r(&now, text) ? text : "";
    x->end_of_stream = 0;
    filerec_encoder_init(x);
    if (closed)
        outlet_float(x->obj.ob_outlet, 0);
    outlet_float(x->obj.ob_outlet, 1);
}

static void filerec_start(t_filerec *x)
{
    if (x->file_fd < 0) {
        post("filerec~: no file selected");
        return;
    }
    if (x->recording) {
        post("filerec~: already recording");
        return;
    }
    if (x->encoder_state != 1)
        filerec_encoder_init(x);
    x->drop_noted = 0;
    x->recording = 1;
    post("filerec~: start recording");
}

static void filerec_stop(t_filerec *x)
{
    x->recording = 0;
    post("filerec~: recording stoped");
    filerec_encoder_deinit(x);
}

static void filerec_mode(t_filerec *x, int flags, const char *name)
{
    x->open_flags = flags;
    if (x->file_fd >= 0)
        post("filerec~: mode set to %s: open a new file to make changes take effect", name);
}

static void filerec_append(t_filerec *x)
{
    filerec_mode(x, FILEREC_MODE_APPEND, "append");
}

static void filerec_truncate(t_filerec *x)
{
    filerec_mode(x, FILEREC_MODE_TRUNCATE, "truncate");
}

static void filerec_restart(t_filerec *x)
{
    if (x->encoder_state == 1) {
        filerec_encoder_deinit(x);
        filerec_encoder_init(x);
    }
}

// The buffer and the encoder know one or two channels only (the signal routine records
// stereo frames for every other count), and the encoder needs a positive rate.
static bool filerec_format_ok(int rate, int channels)
{
    if (channels != 1 && channels != 2) {
        post("filerec~: %d channels not supported: use 1 or 2", channels);
        return false;
    }
    if (rate < 1) {
        post("filerec~: sample rate %d Hz not supported: use 1 Hz or more", rate);
        return false;
    }
    return true;
}

static void filerec_vorbis(t_filerec *x, t_floatarg rate, t_floatarg channels, t_floatarg max,
                           t_floatarg nominal, t_floatarg min)
{
    if (!filerec_format_ok(truncate_int(rate), truncate_int(channels)))
        return;
    x->vbr = 0;
    x->samplerate = truncate_int(rate);
    x->channels = truncate_int(channels);
    x->max_bitrate = truncate_int(max);
    x->nominal_bitrate = truncate_int(nominal);
    x->min_bitrate = truncate_int(min);
    post("filerec~: %d channels @ %d Hz, bitrates: max. %d / nom. %d / min. %d", x->channels,
         x->samplerate, x->max_bitrate, x->nominal_bitrate, x->min_bitrate);
    filerec_restart(x);
}

static void filerec_vbr(t_filerec *x, t_floatarg rate, t_floatarg channels, t_floatarg quality)
{
    if (!filerec_format_ok(truncate_int(rate), truncate_int(channels)))
        return;
    x->vbr = 1;
    x->samplerate = truncate_int(rate);
    x->channels = truncate_int(channels);
    x->quality = quality;
    post("filerec~: %d channels @ %d Hz, quality %.2f", x->channels, x->samplerate, x->quality);
    filerec_restart(x);
}

static std::string *filerec_tag_value(t_filerec *x, tag_key key)
{
    switch (key) {
    case TAG_ARTIST: return &x->artist;
    case TAG_GENRE: return &x->genre;
    case TAG_TITLE: return &x->title;
    case TAG_PERFORMER: return &x->performer;
    case TAG_LOCATION: return &x->location;
    case TAG_COPYRIGHT: return &x->copyright;
    case TAG_CONTACT: return &x->contact;
    case TAG_DESCRIPTION: return &x->description;
    case TAG_DATE: return &x->date;
    default: return nullptr;
    }
}

static void filerec_comment(t_filerec *x, t_symbol *selector, int argc, t_atom *argv)
{
    tag_key key = tag_match(selector->s_name);
    if (argc < 1) {
        if (key == TAG_NONE)
            post("filerec~: no method for %s", selector->s_name);
        else
            post("filerec~: no value for %s: nothing changed", tag_name(key));
        return;
    }
    std::string value = tag_blank(atom_gensym(argv)->s_name, "=");
    if (key == TAG_NONE)
        post("filerec~: no method for %s", selector->s_name);
    else {
        *filerec_tag_value(x, key) = value;
        if (key == TAG_DATE)
            post("filerec~: DATE=%s", value.c_str());
        else
            post("filerec~: %s = %s", tag_name(key), value.c_str());
    }
    filerec_restart(x);
}

static void filerec_print(t_filerec *x)
{
    if (x->vbr)
        post("filerec~: Ogg Vorbis encoder: %d channels @ %d Hz, quality %.2f", x->channels,
             x->samplerate, x->quality);
    else
        post("filerec~: Ogg Vorbis encoder: %d channels @ %d Hz, bitrates: max. %d, nom. %d, "
             "min. %d", x->channels, x->samplerate, x->max_bitrate, x->nominal_bitrate,
             x->min_bitrate);
    post("filerec~: Ogg Vorbis comments:");
    const std::pair<const char *, const std::string *> lines[] = {
        {"TITLE", &x->title},         {"ARTIST", &x->artist},   {"PERFORMER", &x->performer},
        {"GENRE", &x->genre},         {"LOCATION", &x->location}, {"COPYRIGHT", &x->copyright},
        {"CONTACT", &x->contact},     {"DESCRIPTION", &x->description}, {"DATE", &x->date},
    };
    for (const auto &line : lines)
        post("          %s = %s", line.first, line.second->c_str());
}

static void *filerec_new(void)
{
    t_filerec *x = reinterpret_cast<t_filerec *>(pd_new(filerec_class));
    inlet_new(&x->obj, &x->obj.ob_pd, gensym("signal"), gensym("signal"));
    outlet_new(&x->obj, gensym("float"));
    x->page_outlet = outlet_new(&x->obj, gensym("float"));
    x->file_fd = -1;
    x->open_flags = FILEREC_MODE_APPEND;
    x->encoder_state = -1;
    x->end_of_stream = 0;
    x->vbr = 1;
    x->samplerate = truncate_int(sys_getsr());
    x->quality = 0.4f;
    x->channels = 2;
    x->max_bitrate = 144;
    x->nominal_bitrate = 128;
    x->min_bitrate = 96;
    x->buffer = static_cast<t_float *>(getbytes(FILEREC_BUFFER_SAMPLES * sizeof(t_float)));
    if (!x->buffer)
        pd_error(nullptr, "out of memory!");
    x->last_page = static_cast<unsigned char *>(getbytes(FILEREC_PAGE_BYTES));
    x->stream_start = x->page_start = x->last_page_at = -1;
    x->fill = 0;
    x->page_count = 0;
    new (&x->title) std::string("ogg/vorbis stream");
    new (&x->genre) std::string("experimental");
    new (&x->description) std::string("ogg/vorbis stream recorded with pure-data using filerec~");
    new (&x->artist) std::string("pure-data");
    new (&x->location) std::string(FILEREC_LOCATION);
    new (&x->copyright) std::string();
    new (&x->performer) std::string();
    new (&x->contact) std::string();
    new (&x->date) std::string();
    x->report_clock = clock_new(x, VK_METHOD(filerec_report));
    filerec_live.push_back(x);
    post("filerec~: ogg/vorbis recorder version 0.1c");
    return x;
}

static void filerec_free(t_filerec *x)
{
    filerec_live.erase(std::remove(filerec_live.begin(), filerec_live.end(), x), filerec_live.end());
    filerec_encoder_deinit(x);
    clock_free(x->report_clock);
    // A failed last write closed the file already; its 0 cannot wait for the clock.
    if (x->file_fd >= 0 || x->report_closed) {
        if (x->file_fd >= 0)
            close(x->file_fd);
        x->file_fd = -1;
        outlet_float(x->obj.ob_outlet, 0);
    }
    if (x->buffer)
        freebytes(x->buffer, FILEREC_BUFFER_SAMPLES * sizeof(t_float));
    if (x->last_page)
        freebytes(x->last_page, FILEREC_PAGE_BYTES);
    using std::string;
    for (string *s : {&x->title, &x->genre, &x->description, &x->artist, &x->location,
                      &x->copyright, &x->performer, &x->contact, &x->date})
        s->~string();
}

VK_EXPORT void filerec_tilde_setup(void)
{
    filerec_class = class_new(gensym("filerec~"), VK_NEW(filerec_new), VK_METHOD(filerec_free),
                              sizeof(t_filerec), CLASS_DEFAULT, A_NULL);
    CLASS_MAINSIGNALIN(filerec_class, t_filerec, inlet_scalar);
    class_sethelpsymbol(filerec_class, gensym("help-filerec~.pd"));
    class_addmethod(filerec_class, VK_METHOD(filerec_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(filerec_class, VK_METHOD(filerec_open), gensym("open"), A_SYMBOL, A_NULL);
    class_addmethod(filerec_class, VK_METHOD(filerec_start), gensym("start"), A_NULL);
    class_addmethod(filerec_class, VK_METHOD(filerec_stop), gensym("stop"), A_NULL);
    class_addmethod(filerec_class, VK_METHOD(filerec_append), gensym("append"), A_NULL);
    class_addmethod(filerec_class, VK_METHOD(filerec_truncate), gensym("truncate"), A_NULL);
    class_addmethod(filerec_class, VK_METHOD(filerec_vorbis), gensym("vorbis"), A_FLOAT, A_FLOAT,
                    A_FLOAT, A_FLOAT, A_FLOAT, A_NULL);
    class_addmethod(filerec_class, VK_METHOD(filerec_vbr), gensym("vbr"), A_FLOAT, A_FLOAT,
                    A_FLOAT, A_NULL);
    class_addmethod(filerec_class, VK_METHOD(filerec_print), gensym("print"), A_NULL);
    class_addanything(filerec_class, VK_METHOD(filerec_comment));
    std::atexit(filerec_exit);
}
