#pragma once
// The Ogg Vorbis encoder of filerec~ and streamsend~ (no Pd calls here): one logical stream
// at a time, its pages handed to a sink as libogg completes them.
//
// Input goes straight into libvorbis's own analysis buffer (buffer() then wrote()), so a
// caller copies each sample once, from wherever it holds it, and nothing else passes over
// the data. Nothing is allocated per call beyond what libvorbis does itself.
#include <vorbis/vorbisenc.h>

#include <climits>
#include <cstddef>
#include <type_traits>

struct vorbis_settings {
    int rate = 44100;
    int channels = 2;
    bool quality_mode = true; // true: `quality`; false: the managed bit rates below
    float quality = 0.4f;
    // In units of 1024 bit/s, as the objects' messages give them.
    int max_bitrate = 144;
    int nominal_bitrate = 128;
    int min_bitrate = 96;
};

// One comment tag; the encoder adds them in the order given.
struct vorbis_tag {
    const char *name;
    const char *value;
};

// Where the pages go: anything callable as int(const ogg_page &) that answers 0, or the
// negative result of its failed write. Only borrowed for the one call it is passed to, so it
// costs a pointer and no allocation, whatever the callable captures.
class vorbis_sink {
public:
    template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, vorbis_sink>::value>>
    vorbis_sink(F &&f)
        : target_(const_cast<void *>(static_cast<const void *>(&f))),
          call_(&vorbis_sink::invoke<std::remove_reference_t<F>>)
    {
    }
    int operator()(const ogg_page &page) const { return call_(target_, page); }

private:
    template <class F> static int invoke(void *target, const ogg_page &page)
    {
        return (*static_cast<F *>(target))(page);
    }
    void *target_;
    int (*call_)(void *, const ogg_page &);
};

// vorbis_encoder::open()'s answer when libvorbisenc refuses the settings.
constexpr int VORBIS_REFUSED = 1;
// As many blocks as are ready.
constexpr int VORBIS_ALL_BLOCKS = INT_MAX;

class vorbis_encoder {
public:
    vorbis_encoder() = default;
    ~vorbis_encoder() { close(); }
    vorbis_encoder(const vorbis_encoder &) = delete;
    vorbis_encoder &operator=(const vorbis_encoder &) = delete;

    // Begins a logical stream with serial number `serial`: the settings, the tags in their
    // order and then ENCODER=`encoder`, and the three header packets handed to `sink` on pages
    // of their own, so that the audio starts on a fresh page. A stream still open is closed
    // first (without its end). 0 when the stream runs; VORBIS_REFUSED when libvorbisenc refuses
    // the settings; otherwise the sink's negative result for a header page. After a failure
    // nothing is left set up.
    int open(const vorbis_settings &settings, const vorbis_tag *tags, size_t count,
             const char *encoder, int serial, vorbis_sink sink);
    bool running() const { return running_; }
    // The running stream's channel count and rate.
    int channels() const { return info_.channels; }
    int rate() const { return static_cast<int>(info_.rate); }

    // Room for `frames` more frames: one array per channel, libvorbis's analysis buffer.
    float **buffer(int frames);
    // The first `frames` frames of buffer() are the stream's next input. Analyses up to
    // `blocks` of the blocks then ready and hands every page completed to `sink`. The pages
    // handed, or the negative result of the one that failed: from then on the stream's rest
    // is analysed and dropped and nothing more is handed to a sink (0 pages).
    int wrote(int frames, vorbis_sink sink, int blocks = VORBIS_ALL_BLOCKS);
    // Pages that end where a server that re-pages the stream ends its own: after the first
    // packet that takes the page past `samples` (Icecast2 cuts Vorbis into pages of half a
    // second so). Such a page is flushed at once and cut() tells it; 0 turns it off. Set
    // after open().
    void set_page_cut(long samples) { cut_samples_ = samples; }
    // A page cut has been flushed since the last call.
    bool cut()
    {
        bool was = cut_reached_;
        cut_reached_ = false;
        return was;
    }
    // Frames given to the stream and not yet analysed.
    long backlog() const;
    // Packets the analysis has made since the stream began, the header packets not counted
    // (those dropped after a failure counted too); kept after the end until the next open().
    long packets() const { return packets_; }
    // A sink failed: the stream hands nothing more.
    bool failed() const { return failed_; }
    // Frames given to the running stream since it began.
    long frames() const { return frames_; }

    // Ends the stream: the input ends (with one frame of silence if it never had a frame, so
    // that no stream ends at granule position 0, which checkers refuse), the rest is analysed
    // and its pages handed up to the one marked end-of-stream; then everything is released.
    // The pages handed, or the negative result of a failed one (0 for a stream that had
    // failed before).
    int finish(vorbis_sink sink);
    // Releases the stream as it stands, handing nothing more.
    void close();

private:
    int analyse(vorbis_sink sink, int blocks);
    int pages_out(vorbis_sink sink, bool flush = false);

    vorbis_info info_{};
    vorbis_comment comment_{};
    vorbis_dsp_state dsp_{};
    vorbis_block block_{};
    ogg_stream_state stream_{};
    bool running_ = false;
    bool failed_ = false; // a sink failed: the rest is dropped
    long frames_ = 0;     // frames given to the stream
    long packets_ = 0;
    long cut_samples_ = 0;
    ogg_int64_t cut_granule_ = 0; // the granule position of the last cut
    bool cut_reached_ = false;
};
