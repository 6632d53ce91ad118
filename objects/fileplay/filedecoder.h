#pragma once
// The file player's decoding (no Pd calls here: the player's worker runs it, and the unit
// tests and the fuzz target drive it directly).
//
// A file opens through the header guard; each read puts one decoder read's frames into a
// sample_ring as left/right pairs chosen for the section they came from, and says where in
// the ring they begin and what time in the file that is, so that the player can report the
// frame being heard rather than the decoder's position.
#include "dsp/resampler.h"
#include "objects/fileplay/playring.h"
#include "threads/outbox.h"
#include "threads/ring.h"

#include <vorbis/vorbisfile.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <vector>

// What never changes while a file is open; the main thread keeps a copy, so that it can
// answer `seek` and `start` without the decoder, which the worker owns.
struct filedecoder_facts {
    bool seekable = false;
    double seconds = 0; // the play time of all sections, summed as libvorbisfile sums it
};

// One open file. Its decoder must stay where it was opened (libvorbisfile keeps pointers
// into it), so the record is neither copied nor moved.
struct file_decoder {
    file_decoder() = default;
    file_decoder(const file_decoder &) = delete;
    file_decoder &operator=(const file_decoder &) = delete;
    ~file_decoder();

    OggVorbis_File vorbis{};
    bool open = false;  // `vorbis` holds a file
    bool ended = false; // the file's last frame has been read
    int section = 0;    // the section the last read came from
};

// Where the frames of one read begin in the ring, and what they are in the file.
struct filedecoder_mark {
    uint64_t position = 0; // ring position (samples) of the read's first frame
    ogg_int64_t pcm = 0;   // that frame's number in the whole file
    double seconds = 0;    // and its time
    long rate = 1;         // the ring's frames per second after it (the section's, or Pd's)
    long file_rate = 0;    // the section's frames per second, when they are converted (0: rate)
};

enum class filedecoder_status {
    frames, // frames were stored
    hole,   // a gap or a damaged stretch: nothing stored, the next read goes on
    end,    // the end of the file
    fatal,  // a read that must not be tried again: the file has been closed
    full,   // the ring had no room
};

struct filedecoder_read {
    filedecoder_status status = filedecoder_status::hole;
    int frames = 0;        // stored (status frames)
    filedecoder_mark mark; // where they begin (status frames)
};

// libvorbis 1.3.7 leaves the half-built tables of a link that it could not set up behind, and
// the decoder's next try at that link divides by zero on them: a file is closed at the first
// such failure (a gap in the data is no failure).
bool filedecoder_fatal(long result);

// Opens `file` through the header guard; on success the decoder owns it. On failure it is
// closed, and false.
bool filedecoder_open(file_decoder &d, FILE *file);
// Closes the file if one is open.
void filedecoder_close(file_decoder &d);
filedecoder_facts filedecoder_facts_of(file_decoder &d);

// The stream information that `open` prints, `name` being the file's name as given.
void filedecoder_print(file_decoder &d, const char *name, outbox &out);

// Whether libvorbisfile takes a seek to `seconds` in a file with these facts (a read that
// fails during the seek aside): the checks ov_time_seek makes before it reads.
bool filedecoder_seek_accepted(const filedecoder_facts &facts, double seconds);
// ov_time_seek and ov_pcm_seek: their result. A seek that lands lets the file play on after
// its end; a fatal failure closes the file.
int filedecoder_seek(file_decoder &d, double seconds);
int filedecoder_seek_pcm(file_decoder &d, ogg_int64_t pcm);

// One decoder read of at most `frames` frames (and at most FILEPLAY_READ_FRAMES, and no more
// than the ring has room for), stored into `ring` two slots a frame.
filedecoder_read filedecoder_read_into(file_decoder &d, sample_ring &ring, int frames);

// The conversion of a file's frames to Pd's rate on their way into the ring, section by
// section: each read goes through the resampler straight from the decoder as far as the ring
// has room, and the rest of it waits in `held`, as it does after a change of rate until what
// the section before still held back is in the ring.
struct filedecoder_converter {
    int out_rate = 0;        // Pd's; 0: no conversion
    vk_resampler stages[2];  // the rate of the section read last, at `current`; the other is
    int current = 0;         // the section before's, while its end goes into the ring
    bool draining = false;
    vk_resampler &resampler() { return stages[current]; }
    vk_resampler &old() { return stages[1 - current]; }
    uint64_t out_base = 0;   // ring frame at which the current resampler's output begins
    uint64_t in_frames = 0;  // input frames handed to it (held ones included)
    std::vector<float> held[PLAYRING_SLOTS]; // a read's left and right frames not yet in
    int held_from = 0, held_frames = 0;
    int announced = 0;       // the last rate said on the console
};

// A new run (open, a seek, new settings): the conversion to `out_rate` (0 for none) starts
// afresh, its output at the ring's write position. Allocates (the worker runs it).
void filedecoder_converter_restart(filedecoder_converter &c, int out_rate, const sample_ring &ring);
// The converter still holds frames for the ring (after the file's end, its last ones).
bool filedecoder_converter_pending(const filedecoder_converter &c);
// As filedecoder_read_into, converted to c.out_rate: the marks time the ring at that rate.
// A section at a new rate says "resampling from X Hz to Y Hz" on `out`.
filedecoder_read filedecoder_read_converted(file_decoder &d, filedecoder_converter &c,
                                            sample_ring &ring, int frames, outbox *out);

// The marks of the frames written since the last seek, oldest first, so that a ring position
// can be told as a time in the file. Not thread-safe: the player guards it with its lock.
class filedecoder_marks {
public:
    void clear() { marks_.clear(); }
    void add(const filedecoder_mark &mark) { marks_.push_back(mark); }
    // Forgets the marks of frames that lie wholly before `position` (the ring's read position):
    // the last mark at or before it stays, since it times the frames from there on.
    void drop_before(uint64_t position);
    // The time and frame number of the frame at ring position `position`; false when no mark
    // lies at or before it.
    bool at(uint64_t position, double *seconds, ogg_int64_t *pcm) const;

private:
    std::deque<filedecoder_mark> marks_;
};
