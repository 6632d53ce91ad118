#pragma once
// Host-free pieces of streamplay~: creation arguments, the request text, the ring's levels,
// and the worker's resampling and channel mapping.
#include <cstddef>
#include <string>

constexpr int STREAMPLAY_FIFO_PER_CHANNEL = 262144;
constexpr int STREAMPLAY_FIFO_MIN = 262144;
constexpr int STREAMPLAY_FIFO_MAX = 16777216;
constexpr int STREAMPLAY_FIFO_MARGIN = 65536;
constexpr int STREAMPLAY_DEFAULT_PORT = 8000;
// The shortest delay `latency` takes: below it, one late page would run the ring dry.
constexpr double STREAMPLAY_LATENCY_MIN_S = 0.2;
// The request has to fit the connect routine's line buffer, terminator included.
constexpr size_t STREAMPLAY_REQUEST_MAX = 1023;

// 1 or 2 stand; anything else gives 2.
int streamplay_outlet_channels(float argument);
// The FIFO allocation in samples for the buffer argument (units of 1024 samples).
int streamplay_fifo_capacity(float argument, int outlet_channels);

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
// The status code of an "HTTP/1.x NNN ..." line, or 0 for any other line.
int streamplay_status_code(const std::string &line);
// Whether the status code sends the client elsewhere (301, 302, 303, 307, 308).
bool streamplay_redirect_code(int code);
// The value of the header line "Name: value" when its name is `name` (any case), without
// the blanks round it.
bool streamplay_header_value(const std::string &line, const char *name, std::string *value);

// The station name of an "ice-name:" line, or false when the line has none.
bool streamplay_ice_name(const std::string &line, std::string *name);

// How a link's rate meets the host's. Every ratio is converted by the worker's resampler; a
// whole one keeps the console line of its own ("upsampling", "downsampling").
struct streamplay_ratio {
    bool supported; // a whole ratio (or none)
};
streamplay_ratio streamplay_resample_ratio(int host_rate, int stream_rate);

// How the worker hands a link to the signal routine: at Pd's rate (through the resampler)
// and in the outlets' layout, so that the ring holds frames of `outlet_channels` samples.
struct streamplay_layout {
    int stream_channels;
    int outlet_channels;
    streamplay_ratio ratio;
};

// Whether `stream_channels` can be shown on `outlet_channels` outlets.
bool streamplay_mapping_ok(int stream_channels, int outlet_channels);
// Whether a link of this layout plays at all (a channel count it cannot show plays silence).
bool streamplay_playable(const streamplay_layout &layout);

// Maps `frames` stream frames (`in`: one vector per stream channel) onto the outlets' layout
// (`out`: one vector per outlet, room for `frames`), frame for frame at the stream's rate,
// for a playable layout.
void streamplay_map(const float *const *in, int frames, const streamplay_layout &layout,
                    float *const *out);

// The ring's levels in samples, for `capacity` samples and frames of `outlet_channels`:
// playback starts once it holds `prebuffer` (all but a margin, as the stream's FIFO always
// kept), and a ring that reached it is filled again once it holds no more than `refill`.
struct streamplay_levels {
    size_t size;      // whole frames
    size_t prebuffer;
    size_t refill;
};
streamplay_levels streamplay_ring_levels(size_t capacity, int outlet_channels);
