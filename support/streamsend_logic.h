#pragma once
// streamsend~'s arithmetic and text handling, kept free of Pd so the unit tests can drive it.
#include <string>

constexpr int STREAMSEND_FIFO_MIN = 65536;
constexpr int STREAMSEND_FIFO_MAX = 16777216;
constexpr int STREAMSEND_FIFO_PER_CHANNEL = 262144;
constexpr int STREAMSEND_CHUNK_SAMPLES = 4096;

// Inlet count from the first creation argument: 1 or 2, anything else gives 2.
int streamsend_channels(float argument);
// FIFO allocation in samples from the second creation argument (units of 1024 samples).
int streamsend_capacity(float argument, int channels);

// Samples the worker encodes at once: 4096 rounded down to whole frames, so that every chunk
// starts on channel 1 whatever the channel count.
int streamsend_chunk(int channels);
// Usable FIFO length: the largest multiple of channels x chunk not above the capacity (0 when
// even one such pass does not fit).
int streamsend_fifo_size(int capacity, int channels);
// Blocks between two wake-ups of the worker (0 before the FIFO has a size).
int streamsend_wake_period(int fifo_size, int channels, int divisor, int block_size);

// Samples one block adds: every factor-th input sample makes one frame of `channels`,
// starting at input sample `phase` (the thinning runs on across blocks, so a factor that
// does not divide the block length still keeps exactly one sample in `factor`).
int streamsend_block_count(int channels, int block_size, int factor, int phase);
// The first input sample to keep in the next block.
int streamsend_next_phase(int block_size, int factor, int phase);
// Whether `count` samples fit after `head` without reaching `tail` (a full FIFO would look
// empty); a FIFO without size never holds anything back.
bool streamsend_fifo_room(int head, int tail, int size, int count);
// Whether a whole chunk waits at `tail`: the writer has wrapped, or a chunk lies before it.
bool streamsend_chunk_ready(int head, int tail, int chunk);

// One block into the FIFO from `head` on, wrapping at `size` (or written from 0 when size is
// 0), thinned by `factor` from input sample `phase` on and laid out for `channels`. Returns
// the new write position. Encoder channels beyond the inlets are silent, except that twice
// the inlets doubles each.
int streamsend_fifo_write(float *fifo, int size, int head, const float *const *inlets,
                          int inlet_count, int channels, int block_size, int factor, int phase);

// Down-sampling choice: the factor (2, 4 or 3) that turns the host rate into `rate` exactly,
// 1 when they are equal or no factor fits (then `supported` is false).
int streamsend_downsample(double host_rate, int rate, bool *supported);

// A stream serial unlike the previous one on the same object (a re-initialisation within
// the same second of the clock seed would draw the same number).
int streamsend_serial(int drawn, int previous, bool have_previous);

std::string streamsend_base64(const std::string &text);
// No carriage return or line feed: the value may stand in a header line.
bool streamsend_header_safe(const std::string &value);

struct streamsend_login {
    std::string mountpoint, password, name, url, genre;
    bool public_stream = true;
    int bitrate = 128;
};
// The source login request, header lines and the empty line that ends it.
std::string streamsend_login_header(const streamsend_login &login);

enum streamsend_reply { REPLY_ACCEPTED, REPLY_REFUSED };
// The server's first line (without its line end): a 2xx status, or an old server's "OK",
// accepts the login; any other status refuses it.
streamsend_reply streamsend_login_reply(const std::string &line);

// A number from Pd truncated toward zero, held inside the int range.
int streamsend_truncate(float value);
