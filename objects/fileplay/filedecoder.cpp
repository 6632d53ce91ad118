#include "objects/fileplay/filedecoder.h"

#include "codec/vorbis_guard.h"

#include <algorithm>
#include <cmath>

file_decoder::~file_decoder()
{
    filedecoder_close(*this);
}

bool filedecoder_fatal(long result)
{
    return result == OV_EBADLINK || result == OV_EFAULT || result == OV_EREAD;
}

bool filedecoder_open(file_decoder &d, FILE *file)
{
    filedecoder_close(d);
    if (vorbis_guard_open(file, &d.vorbis) < 0) {
        ov_clear(&d.vorbis);
        std::fclose(file);
        return false;
    }
    d.open = true;
    d.ended = false;
    d.section = 0;
    return true;
}

void filedecoder_close(file_decoder &d)
{
    if (!d.open)
        return;
    ov_clear(&d.vorbis);
    d.open = false;
    d.ended = true;
}

filedecoder_facts filedecoder_facts_of(file_decoder &d)
{
    filedecoder_facts facts;
    if (d.open && ov_seekable(&d.vorbis)) {
        facts.seekable = true;
        facts.seconds = ov_time_total(&d.vorbis, -1);
    }
    return facts;
}

void filedecoder_print(file_decoder &d, const char *name, outbox &out)
{
    if (!d.open)
        return;
    OggVorbis_File *vf = &d.vorbis;
    if (ov_seekable(vf)) {
        out.post("input bitstream contained %ld logical bitstream section(s)", ov_streams(vf));
        out.post("total bitstream playing time: %ld seconds",
                 static_cast<long>(ov_time_total(vf, -1)));
        vorbis_comment *comment = ov_comment(vf, -1);
        out.post("encoded by: %s\n", comment && comment->vendor ? comment->vendor : "");
    } else {
        out.post("file \"%s\" was not seekable", name);
        out.post("first logical bitstream information:");
    }
    for (int i = 0; i < ov_streams(vf); i++) {
        vorbis_info *info = ov_info(vf, i);
        if (!info)
            break;
        out.post_plain("\tlogical bitstream section %d information:", i + 1);
        out.post_plain("\t\t%ldHz %d channels bitrate %ldkbps serial number=%ld", info->rate,
                       info->channels, ov_bitrate(vf, i) / 1000, ov_serialnumber(vf, i));
        // A stream that cannot seek has no section tables and no lengths: those lines would
        // show a null read or an error code as a size, so they are left out.
        if (vf->offsets && vf->dataoffsets)
            out.post_plain("\t\theader length: %ld bytes",
                           static_cast<long>(vf->dataoffsets[i] - vf->offsets[i]));
        ogg_int64_t raw = ov_raw_total(vf, i);
        if (raw >= 0)
            out.post_plain("\t\tcompressed length: %ld bytes", static_cast<long>(raw));
        double seconds = ov_time_total(vf, i);
        if (seconds >= 0)
            out.post_plain("\t\tplay time: %ld seconds\n", static_cast<long>(seconds));
    }
}

bool filedecoder_seek_accepted(const filedecoder_facts &facts, double seconds)
{
    // ov_time_seek refuses a stream that cannot seek, a negative time, and a time at or past
    // the sum of the sections (a NaN fails both comparisons, as it does there).
    return facts.seekable && seconds >= 0 && seconds < facts.seconds;
}

static int filedecoder_landed(file_decoder &d, int result)
{
    if (result >= 0)
        d.ended = false;
    else if (filedecoder_fatal(result))
        filedecoder_close(d);
    return result;
}

int filedecoder_seek(file_decoder &d, double seconds)
{
    if (!d.open)
        return OV_EINVAL;
    return filedecoder_landed(d, ov_time_seek(&d.vorbis, seconds));
}

int filedecoder_seek_pcm(file_decoder &d, ogg_int64_t pcm)
{
    if (!d.open)
        return OV_EINVAL;
    return filedecoder_landed(d, ov_pcm_seek(&d.vorbis, pcm));
}

static filedecoder_read filedecoder_only(filedecoder_status status)
{
    filedecoder_read r;
    r.status = status;
    return r;
}

// Up to `want` frames from the decoder: their channels in *pcm and the section they came
// from in *info (a chained file may change its layout at every section). The status is
// frames when there are some (`*got` of them), else end, hole or fatal (the file closed).
static filedecoder_status filedecoder_decode(file_decoder &d, long want, float ***pcm,
                                             vorbis_info **info, int *got)
{
    int section = d.section;
    long r = ov_read_float(&d.vorbis, pcm, static_cast<int>(want), &section);
    if (r == 0) {
        d.ended = true;
        return filedecoder_status::end;
    }
    if (r < 0) {
        if (!filedecoder_fatal(r))
            return filedecoder_status::hole;
        filedecoder_close(d);
        return filedecoder_status::fatal;
    }
    *info = ov_info(&d.vorbis, section);
    if (!*info || (*info)->channels <= 0 || (*info)->rate <= 0)
        return filedecoder_status::hole;
    d.section = section;
    *got = static_cast<int>(std::min(r, want));
    return filedecoder_status::frames;
}

filedecoder_read filedecoder_read_into(file_decoder &d, sample_ring &ring, int frames)
{
    if (!d.open || d.ended)
        return filedecoder_only(filedecoder_status::end);
    long room = static_cast<long>(ring.writable() / PLAYRING_SLOTS);
    long want = std::min<long>({frames, FILEPLAY_READ_FRAMES, room});
    if (want <= 0)
        return filedecoder_only(filedecoder_status::full);
    float **pcm = nullptr;
    vorbis_info *info = nullptr;
    int got = 0;
    // The frames are stored with the layout of the section they came from.
    filedecoder_status status = filedecoder_decode(d, want, &pcm, &info, &got);
    if (status != filedecoder_status::frames)
        return filedecoder_only(status);
    filedecoder_read result = filedecoder_only(filedecoder_status::frames);
    result.frames = got;
    result.mark.position = ring.write_position();
    result.mark.rate = info->rate;
    // Told after the read, when the decoder's position stands for these frames' end (before
    // it, it may not yet know where the packet it has still to decode begins).
    result.mark.pcm = ov_pcm_tell(&d.vorbis) - got;
    result.mark.seconds = ov_time_tell(&d.vorbis) - static_cast<double>(got) / info->rate;
    playring_pair pair = playring_front_pair(info->channels);
    const float *vectors[PLAYRING_SLOTS] = {pcm[pair.left], pcm[pair.right]};
    ring.write_frames(vectors, PLAYRING_SLOTS, got);
    return result;
}

void filedecoder_marks::drop_before(uint64_t position)
{
    while (marks_.size() > 1 && marks_[1].position <= position)
        marks_.pop_front();
}

bool filedecoder_marks::at(uint64_t position, double *seconds, ogg_int64_t *pcm) const
{
    auto after = std::upper_bound(marks_.begin(), marks_.end(), position,
                                  [](uint64_t p, const filedecoder_mark &m) { return p < m.position; });
    if (after == marks_.begin())
        return false;
    const filedecoder_mark &m = *(after - 1);
    ogg_int64_t frames = static_cast<ogg_int64_t>((position - m.position) / PLAYRING_SLOTS);
    *seconds = m.seconds + static_cast<double>(frames) / m.rate;
    if (m.file_rate == 0 || m.file_rate == m.rate)
        *pcm = m.pcm + frames;
    else
        *pcm = m.pcm + static_cast<ogg_int64_t>(
                           std::llround(static_cast<double>(frames) * m.file_rate / m.rate));
    return true;
}

// ---------------------------------------------------------------- conversion to Pd's rate

void filedecoder_converter_restart(filedecoder_converter &c, int out_rate, const sample_ring &ring)
{
    c.out_rate = out_rate;
    for (vk_resampler &r : c.stages)
        r.release();
    c.draining = false;
    c.out_base = ring.write_position() / PLAYRING_SLOTS;
    c.in_frames = 0;
    c.held_from = c.held_frames = 0;
    for (std::vector<float> &h : c.held)
        if (h.size() < FILEPLAY_READ_FRAMES)
            h.assign(FILEPLAY_READ_FRAMES, 0.f);
}

bool filedecoder_converter_pending(const filedecoder_converter &c)
{
    return c.draining || c.held_frames > 0 || c.stages[c.current].ready();
}

// A resampler's output into the ring's free stretches, from `in` (left and right) or, with
// no input, its drain; returns false when the ring filled before it was done.
static bool filedecoder_convert_into(vk_resampler &r, sample_ring &ring, const float *const *in,
                                     int frames, int *used)
{
    int taken = 0;
    for (int pass = 0; pass < 2; pass++) {
        size_t area = 0;
        float *to = ring.write_area(&area);
        size_t room = area / PLAYRING_SLOTS;
        if (room == 0)
            break;
        size_t got;
        if (in) {
            const float *from[PLAYRING_SLOTS] = {in[0] + taken, in[1] + taken};
            size_t u = 0;
            got = r.process(from, static_cast<size_t>(frames - taken), &u, to, room);
            taken += static_cast<int>(u);
        } else {
            got = r.drain(to, room);
        }
        ring.written(got * PLAYRING_SLOTS);
        if (in ? taken == frames && got < room : got < room) {
            if (used)
                *used = taken;
            return true;
        }
    }
    if (used)
        *used = taken;
    return false;
}

filedecoder_read filedecoder_read_converted(file_decoder &d, filedecoder_converter &c,
                                            sample_ring &ring, int frames, outbox *out)
{
    // What earlier reads left: the end of the section before, then the frames held.
    if (c.draining) {
        if (!filedecoder_convert_into(c.old(), ring, nullptr, 0, nullptr))
            return filedecoder_only(filedecoder_status::full);
        c.old().release();
        c.draining = false;
    }
    if (c.held_frames > 0) {
        const float *in[PLAYRING_SLOTS] = {c.held[0].data() + c.held_from,
                                           c.held[1].data() + c.held_from};
        int used = 0;
        filedecoder_convert_into(c.resampler(), ring, in, c.held_frames, &used);
        c.held_from += used;
        c.held_frames -= used;
        if (c.held_frames > 0)
            return filedecoder_only(filedecoder_status::full);
    }
    if (!d.open || d.ended) {
        // The file's end: what the filter still holds back is its last frames.
        if (c.resampler().ready()) {
            if (!filedecoder_convert_into(c.resampler(), ring, nullptr, 0, nullptr))
                return filedecoder_only(filedecoder_status::full);
            c.resampler().release();
        }
        return filedecoder_only(filedecoder_status::end);
    }
    if (ring.writable() < PLAYRING_SLOTS)
        return filedecoder_only(filedecoder_status::full);
    // What of a read finds no room is held, and goes into the ring as it frees.
    long want = std::min<long>(frames, FILEPLAY_READ_FRAMES);
    if (want <= 0)
        return filedecoder_only(filedecoder_status::full);
    float **pcm = nullptr;
    vorbis_info *info = nullptr;
    int got = 0;
    filedecoder_status status = filedecoder_decode(d, want, &pcm, &info, &got);
    if (status == filedecoder_status::end)
        return filedecoder_read_converted(d, c, ring, frames, out); // drains the filter
    if (status != filedecoder_status::frames)
        return filedecoder_only(status);
    int rate = static_cast<int>(info->rate);
    if (!c.resampler().ready() || c.resampler().in_rate() != rate) {
        // A section at another rate: the one before ends where its input puts it, and the
        // new resampler's output follows from there.
        if (c.resampler().ready()) {
            const vk_resampler &before = c.resampler();
            uint64_t length = static_cast<uint64_t>(std::llround(
                static_cast<double>(c.in_frames) * before.out_rate() / before.in_rate()));
            c.out_base += length;
            c.current = 1 - c.current; // a drain ended before this read began
            c.draining = true;
        }
        c.in_frames = 0;
        if (!c.resampler().setup(rate, c.out_rate, PLAYRING_SLOTS)) {
            if (out)
                out->post("resampling from %d Hz to %d Hz not supported", rate, c.out_rate);
            filedecoder_close(d);
            return filedecoder_only(filedecoder_status::fatal);
        }
        if (rate != c.out_rate && rate != c.announced && out)
            out->post("resampling from %d Hz to %d Hz", rate, c.out_rate);
        c.announced = rate;
    }
    filedecoder_read result = filedecoder_only(filedecoder_status::frames);
    result.frames = got;
    // Where these frames come out: the converter's output runs on from its base.
    uint64_t at = c.out_base + static_cast<uint64_t>(std::llround(
                                   static_cast<double>(c.in_frames) * c.out_rate / rate));
    result.mark.position = at * PLAYRING_SLOTS;
    result.mark.rate = c.out_rate;
    result.mark.file_rate = rate;
    result.mark.pcm = ov_pcm_tell(&d.vorbis) - got;
    result.mark.seconds = ov_time_tell(&d.vorbis) - static_cast<double>(got) / rate;
    playring_pair pair = playring_front_pair(info->channels);
    c.in_frames += static_cast<uint64_t>(got);
    // As much of it as fits now, straight from the decoder unless the section before still
    // drains; the rest is held and goes first in the next read.
    int used = 0;
    if (!c.draining) {
        const float *in[PLAYRING_SLOTS] = {pcm[pair.left], pcm[pair.right]};
        filedecoder_convert_into(c.resampler(), ring, in, got, &used);
    }
    std::copy(pcm[pair.left] + used, pcm[pair.left] + got, c.held[0].begin());
    std::copy(pcm[pair.right] + used, pcm[pair.right] + got, c.held[1].begin());
    c.held_from = 0;
    c.held_frames = got - used;
    if (c.draining)
        filedecoder_read_converted(d, c, ring, 0, out);
    return result;
}
