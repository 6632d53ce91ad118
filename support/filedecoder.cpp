#include "filedecoder.h"

#include "vorbis_guard.h"

#include <algorithm>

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

filedecoder_read filedecoder_read_into(file_decoder &d, sample_ring &ring, int frames)
{
    if (!d.open || d.ended)
        return filedecoder_only(filedecoder_status::end);
    long room = static_cast<long>(ring.writable() / PLAYRING_SLOTS);
    long want = std::min<long>({frames, FILEPLAY_READ_FRAMES, room});
    if (want <= 0)
        return filedecoder_only(filedecoder_status::full);
    float **pcm = nullptr;
    int section = d.section;
    long r = ov_read_float(&d.vorbis, &pcm, static_cast<int>(want), &section);
    if (r == 0) {
        d.ended = true;
        return filedecoder_only(filedecoder_status::end);
    }
    if (r < 0) {
        if (!filedecoder_fatal(r))
            return filedecoder_only(filedecoder_status::hole);
        filedecoder_close(d);
        return filedecoder_only(filedecoder_status::fatal);
    }
    // The frames are stored with the layout of the section they came from, which a chained
    // file may change at every section.
    vorbis_info *info = ov_info(&d.vorbis, section);
    if (!info || info->channels <= 0 || info->rate <= 0)
        return filedecoder_only(filedecoder_status::hole);
    d.section = section;
    int got = static_cast<int>(std::min(r, want));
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
    *pcm = m.pcm + frames;
    return true;
}
