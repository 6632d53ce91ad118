// fileplay~: plays an Ogg Vorbis file from disk on two signal outlets and reports the play
// position. Decoding happens inside the signal routine, through a ring buffer; the object
// starts no thread.
#include "vkpd.h"
#include "support/playring.h"
#include "support/vorbis_guard.h"

#include <vorbis/vorbisfile.h>

#include <cstdio>
#include <cstring>

static constexpr int FILEPLAY_REPORT_MS = 250;

static t_class *fileplay_class;

struct t_fileplay {
    t_object obj;
    t_clock *clock;             // position reports, every FILEPLAY_REPORT_MS while playing
    OggVorbis_File vorbis_file; // the open file's decoder; owns `file` once opened
    vorbis_info *info;          // the section the last read came from
    int end_of_file;            // the decoder has delivered the file's last frame
    float position;             // seconds: the decoder's position, ahead of what is heard
    t_outlet *position_outlet;
    int file_open;              // 1 with a file open, -1 without
    FILE *file;
    int current_section;
    int block_size;
    int last_decoded;           // slots the last decode pass stored
    float *buffer;              // ring of left/right frames, `buffer_size` slots
    int write_index;
    int read_index;
    int fill;                   // slots written and not yet played
    int buffer_size;
    int playing;
    t_clock *end_clock;         // posts the end-of-file line outside the signal routine
    t_clock *error_clock;       // posts that the file was closed, outside the signal routine
};

static void fileplay_tick(t_fileplay *x)
{
    // Re-arm first, so that a patch answering the report with "stop" really stops the reports.
    clock_delay(x->clock, FILEPLAY_REPORT_MS);
    outlet_float(x->position_outlet, x->position);
}

static void fileplay_end(t_fileplay *)
{
    post("fileplay~: end of file detected, stopping");
}

static void fileplay_failed(t_fileplay *)
{
    post("fileplay~: file closed due to error");
}

// libvorbis 1.3.7 leaves the half-built tables of a link that it could not set up behind, and
// the decoder's next try at that link divides by zero on them: a file is closed at the first
// such failure (a gap in the data is no failure).
static bool fileplay_fatal(long result)
{
    return result == OV_EBADLINK || result == OV_EFAULT || result == OV_EREAD;
}

static void fileplay_close_broken(t_fileplay *x)
{
    ov_clear(&x->vorbis_file);
    x->file_open = -1;
    x->file = nullptr;
    x->end_of_file = 1;
}

static void *fileplay_new(t_floatarg)
{
    t_fileplay *x = reinterpret_cast<t_fileplay *>(pd_new(fileplay_class));
    outlet_new(&x->obj, gensym("signal"));
    outlet_new(&x->obj, gensym("signal"));
    x->position_outlet = outlet_new(&x->obj, gensym("float"));
    x->clock = clock_new(x, VK_METHOD(fileplay_tick));
    x->end_clock = clock_new(x, VK_METHOD(fileplay_end));
    x->error_clock = clock_new(x, VK_METHOD(fileplay_failed));
    x->file_open = -1;
    x->end_of_file = 1;
    x->playing = 0;
    x->position = 0;
    x->buffer_size = FILEPLAY_BUFFER_SAMPLES;
    x->buffer = static_cast<float *>(getbytes(x->buffer_size * sizeof(float)));
    if (!x->buffer) {
        post("fileplay~: could not allocate buffer");
        // Frees the clocks and outlets made above; the free method skips the missing buffer.
        pd_free(&x->obj.ob_pd);
        return nullptr;
    }
    std::memset(x->buffer, 0, x->buffer_size * sizeof(float));
    x->read_index = x->write_index = x->fill = x->last_decoded = 0;
    post("fileplay~: ogg/vorbis file reader version 0.2b");
    return x;
}

static void fileplay_free(t_fileplay *x)
{
    if (x->file_open > 0) {
        post("fileplay~: closing file");
        ov_clear(&x->vorbis_file);
        x->file_open = -1;
    }
    if (x->buffer)
        freebytes(x->buffer, x->buffer_size * sizeof(float));
    clock_free(x->clock);
    clock_free(x->end_clock);
    clock_free(x->error_clock);
}

static void fileplay_print_info(t_fileplay *x, const char *name)
{
    OggVorbis_File *vf = &x->vorbis_file;
    if (ov_seekable(vf)) {
        post("fileplay~: input bitstream contained %ld logical bitstream section(s)",
             ov_streams(vf));
        post("fileplay~: total bitstream playing time: %ld seconds",
             static_cast<long>(ov_time_total(vf, -1)));
        vorbis_comment *comment = ov_comment(vf, -1);
        post("fileplay~: encoded by: %s\n", comment && comment->vendor ? comment->vendor : "");
    } else {
        post("fileplay~: file \"%s\" was not seekable", name);
        post("fileplay~: first logical bitstream information:");
    }
    for (int i = 0; i < ov_streams(vf); i++) {
        vorbis_info *info = ov_info(vf, i);
        if (!info)
            break;
        x->info = info;
        post("\tlogical bitstream section %d information:", i + 1);
        post("\t\t%ldHz %d channels bitrate %ldkbps serial number=%ld", info->rate,
             info->channels, ov_bitrate(vf, i) / 1000, ov_serialnumber(vf, i));
        // A stream that cannot seek has no section tables and no lengths: those lines would
        // show a null read or an error code as a size, so they are left out.
        if (vf->offsets && vf->dataoffsets)
            post("\t\theader length: %ld bytes",
                 static_cast<long>(vf->dataoffsets[i] - vf->offsets[i]));
        ogg_int64_t raw = ov_raw_total(vf, i);
        if (raw >= 0)
            post("\t\tcompressed length: %ld bytes", static_cast<long>(raw));
        double seconds = ov_time_total(vf, i);
        if (seconds >= 0)
            post("\t\tplay time: %ld seconds\n", static_cast<long>(seconds));
    }
}

static void fileplay_open(t_fileplay *x, t_symbol *name)
{
    x->playing = 0;
    // A new file starts without the previous one's reports or end line.
    clock_unset(x->clock);
    clock_unset(x->end_clock);
    clock_unset(x->error_clock);
    if (x->file_open > 0) {
        ov_clear(&x->vorbis_file);
        x->file_open = -1;
        post("fileplay~: previous file closed");
    }
    FILE *file = std::fopen(name->s_name, "r");
    x->file = file;
    x->end_of_file = 0;
    x->read_index = x->write_index = x->fill = 0;
    x->last_decoded = 0;
    x->current_section = 0;
    // The decoder is set up before the 0 goes out, so that whatever the patch sends back from
    // that outlet finds the object either with a file or without one, never in between.
    bool good = file && vorbis_guard_open(file, &x->vorbis_file) >= 0;
    if (!good) {
        ov_clear(&x->vorbis_file);
        if (file)
            std::fclose(file);
        x->file = nullptr;
    }
    x->file_open = good ? 1 : -1;
    x->info = good ? ov_info(&x->vorbis_file, 0) : nullptr;
    post("fileplay~: file \"%s\" opened", name->s_name);
    outlet_float(x->position_outlet, 0);
    if (!good) {
        post("fileplay~: error: could not open \"%s\" as an OggVorbis file", name->s_name);
        post("fileplay~: file closed due to error");
        return;
    }
    // A patch may have opened something else from the outlet meanwhile, or failed to.
    if (x->file_open > 0)
        fileplay_print_info(x, name->s_name);
}

static void fileplay_start(t_fileplay *x)
{
    if (x->file_open <= 0) {
        post("fileplay~: no file open (ignored)");
        return;
    }
    int rewound = ov_time_seek(&x->vorbis_file, 0.0);
    if (fileplay_fatal(rewound)) {
        fileplay_close_broken(x);
        fileplay_failed(x);
        return;
    }
    if (rewound < 0)
        post("fileplay~: could not rewind file to beginning");
    post("fileplay~: START");
    x->end_of_file = 0;
    x->read_index = x->write_index = x->fill = 0;
    x->position = 0;
    clock_delay(x->clock, 0);
    x->playing = 1;
}

static void fileplay_resume(t_fileplay *x)
{
    if (x->file_open <= 0) {
        post("fileplay~: no file open (ignored)");
        return;
    }
    x->playing = 1;
    clock_delay(x->clock, 0);
    post("fileplay~: RESUME");
}

static void fileplay_seek(t_fileplay *x, t_floatarg seconds)
{
    if (x->file_open <= 0)
        return;
    int r = ov_time_seek(&x->vorbis_file, static_cast<double>(seconds));
    if (r >= 0)
        post("fileplay~: playing position set to %g seconds", seconds);
    else
        post("fileplay~: could not set playing position to %g seconds", seconds);
    if (fileplay_fatal(r)) {
        fileplay_close_broken(x);
        fileplay_failed(x);
    }
}

static void fileplay_stop(t_fileplay *x)
{
    if (x->playing)
        post("fileplay~: STOP");
    x->playing = 0;
    clock_unset(x->clock);
}

static void fileplay_float(t_fileplay *x, t_floatarg number)
{
    if (number != 0)
        fileplay_start(x);
    else
        fileplay_stop(x);
}

// One decoder read into the ring, stored with the channel layout of the section that the read
// came from (a chained file may change it at every section).
static void fileplay_decode(t_fileplay *x)
{
    int stored = 0;
    if (!x->end_of_file) {
        int frames = playring_room(x->buffer_size, x->fill);
        float **pcm = nullptr;
        int section = x->current_section;
        long r = frames > 0 ? ov_read_float(&x->vorbis_file, &pcm, frames, &section) : OV_HOLE;
        if (r > 0) {
            x->current_section = section;
            vorbis_info *info = ov_info(&x->vorbis_file, section);
            if (info && info->channels > 0) {
                x->info = info;
                int got = static_cast<int>(r < frames ? r : frames);
                stored = playring_store(x->buffer, x->buffer_size, &x->write_index, pcm, got,
                                        playring_front_pair(info->channels));
                x->fill += stored;
            }
        } else if (r == 0) {
            // The buffered frames still play; the signal routine stops once they are out.
            x->end_of_file = 1;
            clock_delay(x->end_clock, 0);
        } else if (fileplay_fatal(r)) {
            // As at the end, what is buffered still plays.
            fileplay_close_broken(x);
            clock_delay(x->error_clock, 0);
            x->last_decoded = 0;
            return;
        }
        // Below 0 the decoder reports a hole or a damaged stretch: read on next time.
    }
    x->last_decoded = stored;
    x->position = static_cast<float>(ov_time_tell(&x->vorbis_file));
}

static t_int *fileplay_perform(t_int *w)
{
    t_fileplay *x = reinterpret_cast<t_fileplay *>(w[1]);
    t_sample *left = reinterpret_cast<t_sample *>(w[2]);
    t_sample *right = reinterpret_cast<t_sample *>(w[3]);
    int n = static_cast<int>(w[4]);
    x->block_size = n;
    int playing = x->playing;
    // While the decoder delivers, one block's frames stay held back; at the end all play.
    int reserve = PLAYRING_SLOTS * n;
    const float *ring = x->buffer;
    for (int i = 0; i < n; i++) {
        if (playing == 1 && (x->fill > reserve || (x->end_of_file && x->fill >= PLAYRING_SLOTS))) {
            left[i] = ring[x->read_index];
            if (++x->read_index >= x->buffer_size)
                x->read_index = 0;
            right[i] = ring[x->read_index];
            if (++x->read_index >= x->buffer_size)
                x->read_index = 0;
            x->fill -= PLAYRING_SLOTS;
        } else {
            left[i] = right[i] = 0;
        }
    }
    if (x->playing && x->end_of_file && x->fill < PLAYRING_SLOTS) {
        x->playing = 0;
        clock_unset(x->clock);
    }
    if (x->file_open > 0 && x->playing) {
        int limit = playring_refill_limit(n);
        int highest = x->buffer_size - PLAYRING_SLOTS * FILEPLAY_READ_FRAMES;
        if (limit > highest)
            limit = highest;
        for (int pass = playring_passes(n); pass > 0 && x->fill < limit - x->last_decoded;
             pass--) {
            fileplay_decode(x);
            if (x->end_of_file)
                break;
        }
    }
    return w + 5;
}

// Blocks longer than the ring was made for get a larger ring here, outside the signal routine;
// the frames buffered so far move over in order.
static void fileplay_fit(t_fileplay *x, int block)
{
    int size = playring_capacity(block);
    if (size <= x->buffer_size)
        return;
    float *grown = static_cast<float *>(getbytes(size * sizeof(float)));
    if (!grown) {
        post("fileplay~: could not allocate buffer");
        return;
    }
    for (int i = 0, r = x->read_index; i < x->fill; i++) {
        grown[i] = x->buffer[r];
        if (++r >= x->buffer_size)
            r = 0;
    }
    freebytes(x->buffer, x->buffer_size * sizeof(float));
    x->buffer = grown;
    x->buffer_size = size;
    x->read_index = 0;
    x->write_index = x->fill;
}

static void fileplay_dsp(t_fileplay *x, t_signal **sp)
{
    fileplay_fit(x, sp[1]->s_n);
    dsp_add(fileplay_perform, 4, x, sp[1]->s_vec, sp[2]->s_vec, static_cast<t_int>(sp[1]->s_n));
}

VK_EXPORT void fileplay_tilde_setup(void)
{
    fileplay_class = class_new(gensym("fileplay~"), VK_NEW(fileplay_new), VK_METHOD(fileplay_free),
                               sizeof(t_fileplay), CLASS_DEFAULT, A_DEFFLOAT, A_NULL);
    class_doaddfloat(fileplay_class, VK_METHOD(fileplay_float));
    class_addmethod(fileplay_class, VK_METHOD(nullfn), gensym("signal"), A_NULL);
    class_addmethod(fileplay_class, VK_METHOD(fileplay_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(fileplay_class, VK_METHOD(fileplay_open), gensym("open"), A_SYMBOL, A_NULL);
    class_addmethod(fileplay_class, VK_METHOD(fileplay_start), gensym("start"), A_NULL);
    class_addmethod(fileplay_class, VK_METHOD(fileplay_resume), gensym("resume"), A_NULL);
    class_addmethod(fileplay_class, VK_METHOD(fileplay_seek), gensym("seek"), A_DEFFLOAT, A_NULL);
    class_addmethod(fileplay_class, VK_METHOD(fileplay_stop), gensym("stop"), A_NULL);
    class_sethelpsymbol(fileplay_class, gensym("help-fileplay~.pd"));
}
