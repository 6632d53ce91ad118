#pragma once
// Host-free pieces of streamplay~: creation arguments, URL splitting, the request text,
// FIFO arithmetic, and the block renderer that resamples and maps channels.
#include <string>

constexpr int STREAMPLAY_FIFO_PER_CHANNEL = 262144;
constexpr int STREAMPLAY_FIFO_MIN = 262144;
constexpr int STREAMPLAY_FIFO_MAX = 16777216;
constexpr int STREAMPLAY_FIFO_MARGIN = 65536;
constexpr int STREAMPLAY_DEFAULT_PORT = 8000;
// The request has to fit the connect routine's line buffer, terminator included.
constexpr size_t STREAMPLAY_REQUEST_MAX = 1023;

// 1 or 2 stand; anything else gives 2.
int streamplay_outlet_channels(float argument);
// The FIFO allocation in samples for the buffer argument (units of 1024 samples).
int streamplay_fifo_capacity(float argument, int outlet_channels);

struct streamplay_url {
    std::string host;
    std::string mountpoint;
    int port;
};
// Splits "http://host:port/mount" (prefix, port and mount optional) into its parts.
streamplay_url streamplay_split_url(const std::string &url);

enum streamplay_request_check {
    STREAMPLAY_REQUEST_OK,
    STREAMPLAY_REQUEST_TOO_LONG,
    STREAMPLAY_REQUEST_CONTROL, // a control character would inject header lines
};
streamplay_request_check streamplay_check_request(const std::string &host,
                                                  const std::string &mountpoint);
std::string streamplay_request(const std::string &host, const std::string &mountpoint);

// A status line that the object accepts from the server.
bool streamplay_status_ok(const std::string &line);
// The station name of an "ice-name:" line, or false when the line has none.
bool streamplay_ice_name(const std::string &line, std::string *name);

// Whole-ratio resampling between the stream rate and the host rate.
struct streamplay_ratio {
    int up;   // output frames per stream frame (1 when not up-sampling)
    int down; // stream frames per output frame (1 when not down-sampling)
    bool supported;
};
streamplay_ratio streamplay_resample_ratio(int host_rate, int stream_rate);

// Usable FIFO length: a whole number of frame pairs, so that no frame straddles the end.
int streamplay_fifo_size(int capacity, int stream_channels);
int streamplay_wake_period(int fifo_size, int wake_divisor, int stream_channels, int block_size);
// Samples one block takes from the FIFO, or 0 when the block cannot be played.
int streamplay_block_need(int block_size, int stream_channels, streamplay_ratio ratio);

// Whether `stream_channels` can be shown on `outlet_channels` outlets.
bool streamplay_mapping_ok(int stream_channels, int outlet_channels);

// Writes one block of `block_size` frames to `out[0..outlet_channels)` from the FIFO, read
// from `tail` on and wrapping at `fifo_size`. The caller has checked that the FIFO holds
// streamplay_block_need() samples and that the mapping is supported. Up-sampled blocks whose
// length N does not divide repeat the last stream frame for the left-over output frames.
void streamplay_render(const float *fifo, int fifo_size, int tail, int stream_channels,
                       streamplay_ratio ratio, int block_size, float *const *out,
                       int outlet_channels);

// The fill bar: the width in pixels of the fill over a 68-pixel frame, and whether it is red
// (less than an eighth full).
int streamplay_bar_width(int fifo_fill, int fifo_size);
bool streamplay_bar_red(int fifo_fill, int fifo_size);
