#pragma once
// streamsend~'s arithmetic and text handling, kept free of Pd so the unit tests can drive it.
#include <string>

constexpr int STREAMSEND_FIFO_MIN = 65536;
constexpr int STREAMSEND_FIFO_MAX = 16777216;
constexpr int STREAMSEND_FIFO_PER_CHANNEL = 262144;
constexpr int STREAMSEND_CHUNK_SAMPLES = 4096;

// Inlet count from the first creation argument: 1 or 2, anything else gives 2.
int streamsend_channels(float argument);
// The buffer's size in samples from the second creation argument (units of 1024 samples).
int streamsend_capacity(float argument, int channels);

// Samples of one chunk: 4096 rounded down to whole frames of `channels`.
int streamsend_chunk(int channels);
// Whether a buffer of `capacity` samples takes a stream of `channels`: it must hold one
// chunk of each channel, the bound this object has always set on the channel count.
bool streamsend_buffer_holds(int capacity, int channels);

// Down-sampling choice: the factor (2, 4 or 3) that turns the host rate into `rate` exactly,
// 1 when they are equal or no factor fits (then `supported` is false).
int streamsend_downsample(double host_rate, int rate, bool *supported);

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
