/*
 * Drives libvorbis and libogg through one logical stream: open() sends the headers, buffer() and
 * wrote() feed samples, and finish() or close() ends it. analyse() turns samples into blocks and
 * packets, and pages_out() hands the resulting pages to the sink. A sink failure during the audio
 * sets failed_, after which packets are still drawn from libvorbis but dropped. running_ tells
 * whether the library structures are set up, which lets close() be called repeatedly.
 */
#include "codec/vorbis_encoder.h"

int vorbis_encoder::open(const vorbis_settings &s, const vorbis_tag *tags, size_t count,
                         const char *encoder, int serial, vorbis_sink sink)
{
    close();
    vorbis_info_init(&info_);
    int refused = s.quality_mode
        ? vorbis_encode_init_vbr(&info_, s.channels, s.rate, s.quality)
        : vorbis_encode_init(&info_, s.channels, s.rate, s.max_bitrate * 1024L,
                             s.nominal_bitrate * 1024L, s.min_bitrate * 1024L);
    if (refused) {
        // Cleared here because running_ is still false and close() would return without freeing
        // it.
        vorbis_info_clear(&info_);
        return VORBIS_REFUSED;
    }
    vorbis_comment_init(&comment_);
    for (size_t i = 0; i < count; i++)
        vorbis_comment_add_tag(&comment_, tags[i].name, tags[i].value);
    vorbis_comment_add_tag(&comment_, "ENCODER", encoder);
    vorbis_analysis_init(&dsp_, &info_);
    vorbis_block_init(&dsp_, &block_);
    ogg_stream_init(&stream_, serial);
    // Set before the headers go out, so that close() releases everything if the sink refuses one.
    running_ = true;
    failed_ = false;
    frames_ = 0;
    packets_ = 0;
    cut_samples_ = 0;
    cut_granule_ = 0;
    cut_reached_ = false;

    ogg_packet identification, comments, codebooks;
    vorbis_analysis_headerout(&dsp_, &comment_, &identification, &comments, &codebooks);
    ogg_stream_packetin(&stream_, &identification);
    ogg_stream_packetin(&stream_, &comments);
    ogg_stream_packetin(&stream_, &codebooks);
    ogg_page page;
    while (ogg_stream_flush(&stream_, &page)) {
        int r = sink(page);
        if (r < 0) {
            close();
            return r;
        }
    }
    return 0;
}

float **vorbis_encoder::buffer(int frames)
{
    return vorbis_analysis_buffer(&dsp_, frames);
}

long vorbis_encoder::backlog() const
{
    // Both are positions in libvorbis's buffer, which has a lead-in before the first sample, so
    // pcm_current alone would overstate the backlog.
    return dsp_.pcm_current - dsp_.centerW;
}

int vorbis_encoder::wrote(int frames, vorbis_sink sink, int blocks)
{
    // Keeps an empty write from ending the stream: libvorbis takes a count of 0 as the end of
    // input.
    if (frames <= 0)
        return 0;
    vorbis_analysis_wrote(&dsp_, frames);
    frames_ += frames;
    return analyse(sink, blocks);
}

// Hands every page libogg has completed, or with `flush` all it holds, however short.
int vorbis_encoder::pages_out(vorbis_sink sink, bool flush)
{
    int pages = 0;
    ogg_page page;
    while (flush ? ogg_stream_flush(&stream_, &page) : ogg_stream_pageout(&stream_, &page)) {
        int r = sink(page);
        if (r < 0) {
            failed_ = true;
            return r;
        }
        pages++;
    }
    return pages;
}

int vorbis_encoder::analyse(vorbis_sink sink, int blocks)
{
    int pages = 0;
    int failure = 0;
    ogg_packet packet;
    while (blocks-- > 0 && vorbis_analysis_blockout(&dsp_, &block_) == 1) {
        vorbis_analysis(&block_, nullptr);
        vorbis_bitrate_addblock(&block_);
        while (vorbis_bitrate_flushpacket(&dsp_, &packet)) {
            packets_++;
            // A failed stream's packets are dropped, so that libogg does not keep them.
            if (failed_)
                continue;
            ogg_stream_packetin(&stream_, &packet);
            // Measured from the last cut, not from a fixed grid: with a limit of 22050 and a last
            // cut at 0, a packet at 22080 cuts, and the next must pass 44130.
            const bool cut = cut_samples_ > 0 && packet.granulepos - cut_granule_ > cut_samples_;
            if (cut) {
                cut_granule_ = packet.granulepos;
                cut_reached_ = true;
            }
            int r = pages_out(sink, cut);
            if (r < 0)
                failure = r;
            else
                pages += r;
        }
    }
    // A failure outweighs the pages handed before it in the same call.
    return failure < 0 ? failure : pages;
}

int vorbis_encoder::finish(vorbis_sink sink)
{
    if (!running_)
        return 0;
    // Read before the analysis, which may set failed_ itself: a new failure returns its negative
    // result, an old one 0.
    bool failed_before = failed_;
    if (frames_ == 0) {
        float **pcm = vorbis_analysis_buffer(&dsp_, 1);
        for (int c = 0; c < info_.channels; c++)
            pcm[c][0] = 0;
        vorbis_analysis_wrote(&dsp_, 1);
        frames_ = 1;
    }
    // The count of 0 marks the end of input, so the analysis below yields the remaining blocks and
    // the end-of-stream packet.
    vorbis_analysis_wrote(&dsp_, 0);
    int r = analyse(sink, VORBIS_ALL_BLOCKS);
    // The end-of-stream packet forces its page out; whatever else libogg still holds follows.
    ogg_page page;
    while (r >= 0 && !failed_ && ogg_stream_flush(&stream_, &page)) {
        int w = sink(page);
        if (w < 0) {
            failed_ = true;
            r = w;
        }
        else
            r++;
    }
    close();
    return failed_before ? 0 : r;
}

void vorbis_encoder::close()
{
    if (!running_)
        return;
    // Only the library structures go; failed_, frames_ and packets_ stay readable until the next
    // successful setup in open().
    running_ = false;
    ogg_stream_clear(&stream_);
    vorbis_block_clear(&block_);
    // Must precede clearing info_, which dsp_ points to and reads while it is released.
    vorbis_dsp_clear(&dsp_);
    vorbis_comment_clear(&comment_);
    vorbis_info_clear(&info_);
}
