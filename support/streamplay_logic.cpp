/*
 * Computes what a connection and its playback need from plain values, keeping no state between
 * calls. The creation arguments give the outlets and the ring's capacity, from which
 * streamplay_ring_levels derives the levels that steer filling and playback. For the connection,
 * streamplay_check_request has to accept the host and mountpoint before streamplay_request joins
 * them into the text to send. For the audio, streamplay_playable tells whether a layout may be
 * given to streamplay_map, which does not check it again.
 */
#include "streamplay_logic.h"

#include <algorithm>
#include <cstdio>

int streamplay_outlet_channels(float argument)
{
    int channels = static_cast<int>(argument);
    // The conversion drops the fraction, so 1.9 gives 1, while 0 and 3 give 2.
    return channels == 1 || channels == 2 ? channels : 2;
}

int streamplay_fifo_capacity(float argument, int outlet_channels)
{
    // Clamp in double first: a huge argument must not overflow the integer conversion.
    double samples = static_cast<double>(argument) * 1024.0;
    if (samples >= STREAMPLAY_FIFO_MAX)
        return STREAMPLAY_FIFO_MAX;
    int capacity = static_cast<int>(samples);
    // With two outlets, 0 gives 2 * 262144 = 524288 samples; an argument of 100 gives 102400,
    // which is raised to the minimum.
    if (capacity == 0)
        return outlet_channels * STREAMPLAY_FIFO_PER_CHANNEL;
    if (capacity < STREAMPLAY_FIFO_MIN)
        return STREAMPLAY_FIFO_MIN;
    return capacity;
}

static int leading_port(const std::string &text)
{
    // Stops at the first character that is no digit: "8000abc" gives 8000 and "abc" gives 0. The
    // value stays below 10000000, so it fits an int.
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        // Saturate: any port this large is refused later anyway.
        if (value < 1000000)
            value = value * 10 + (c - '0');
    }
    return static_cast<int>(value);
}

streamplay_url streamplay_split_url(const std::string &url)
{
    std::string rest = url;
    if (rest.compare(0, 7, "http://") == 0)
        rest.erase(0, 7);
    if (rest.compare(0, 6, "ftp://") == 0)
        rest.erase(0, 6);

    streamplay_url parts{std::string(), std::string(), STREAMPLAY_DEFAULT_PORT};
    size_t slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    if (slash != std::string::npos) {
        parts.mountpoint = rest.substr(slash + 1);
        // Backwards, so that the colons of a bracketed address are not taken for the port's.
        size_t i = host.size();
        // "[::1]:9000" stops at the last colon and gives port 9000; "[::1]" stops at the bracket
        // and keeps the default port, as does a colon with nothing after it.
        while (i > 0) {
            char c = host[i - 1];
            if (c == ':' || c == ']' || i == 1)
                break;
            --i;
        }
        if (i > 0 && host[i - 1] == ':') {
            std::string port_text = host.substr(i);
            host.erase(i - 1);
            if (!port_text.empty())
                parts.port = leading_port(port_text);
        }
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    parts.host = host;
    return parts;
}

// Serves only to measure the fixed text, so it has to stay the same as what streamplay_request
// builds.
static const char REQUEST_FORMAT[] =
    "GET /%s HTTP/1.0 \r\nHost: %s\r\nUser-Agent: streamplay~ 0.2\r\nAccept: audio/x-ogg\r\n\r\n";

streamplay_request_check streamplay_check_request(const std::string &host,
                                                  const std::string &mountpoint)
{
    // Read as unsigned char, because bytes from 0x80 up would be negative in a signed char and be
    // refused as control characters.
    for (const std::string *text : {&host, &mountpoint})
        for (unsigned char c : *text)
            if (c < 0x20 || c == 0x7f)
                return STREAMPLAY_REQUEST_CONTROL;
    size_t fixed = sizeof REQUEST_FORMAT - 1 - 4; // without the two "%s"
    if (fixed + host.size() + mountpoint.size() > STREAMPLAY_REQUEST_MAX)
        return STREAMPLAY_REQUEST_TOO_LONG;
    return STREAMPLAY_REQUEST_OK;
}

std::string streamplay_request(const std::string &host, const std::string &mountpoint)
{
    return "GET /" + mountpoint + " HTTP/1.0 \r\nHost: " + host +
           "\r\nUser-Agent: streamplay~ 0.2\r\nAccept: audio/x-ogg\r\n\r\n";
}

bool streamplay_status_ok(const std::string &line)
{
    // Icecast2 2.4 answers HTTP/1.0, later releases HTTP/1.1; an ICY status line is refused.
    return line.find("HTTP/1.0 200 OK") != std::string::npos ||
           line.find("HTTP/1.1 200 OK") != std::string::npos;
}

bool streamplay_ice_name(const std::string &line, std::string *name)
{
    size_t at = line.find("ice-name:");
    if (at == std::string::npos)
        return false;
    // Skips the 9 characters of the tag and the blank after it: "ice-name: Radio" gives "Radio". A
    // line that ends there gives an empty name and still true.
    size_t start = at + 9 + 1;
    *name = start < line.size() ? line.substr(start) : std::string();
    return true;
}

streamplay_ratio streamplay_resample_ratio(int host_rate, int stream_rate)
{
    // Keeps zero out of the remainders below. Host 96000 with stream 48000 gives up 2, host 44100
    // with stream 88200 gives down 2, and 48000 with 44100 is no whole ratio.
    if (host_rate <= 0 || stream_rate <= 0)
        return {1, 1, false};
    if (host_rate == stream_rate)
        return {1, 1, true};
    if (host_rate > stream_rate)
        return host_rate % stream_rate == 0 ? streamplay_ratio{host_rate / stream_rate, 1, true}
                                            : streamplay_ratio{1, 1, false};
    return stream_rate % host_rate == 0 ? streamplay_ratio{1, stream_rate / host_rate, true}
                                        : streamplay_ratio{1, 1, false};
}

bool streamplay_mapping_ok(int stream_channels, int outlet_channels)
{
    return stream_channels == outlet_channels ||
           (stream_channels == 1 && outlet_channels == 2) ||
           stream_channels == 2 * outlet_channels;
}

bool streamplay_playable(const streamplay_layout &layout)
{
    // The outlet range is needed as well, since streamplay_mapping_ok alone would accept equal
    // counts such as 0 and 0 or 3 and 3.
    return layout.outlet_channels >= 1 &&
           layout.outlet_channels <= 2 &&
           streamplay_mapping_ok(layout.stream_channels, layout.outlet_channels);
}

// One stream frame `f` as output frame `j`.
static void streamplay_map_frame(const float *const *in, int f, int channels, float *const *out,
                                 int j, int outlets)
{
    // The last branch relies on exactly two channels for each outlet: with 4 on 2, outlet 1 gets
    // the mean of channels 2 and 3. Halving keeps the sum within the inputs' range.
    for (int m = 0; m < outlets; m++) {
        if (channels == outlets)
            out[m][j] = in[m][f];
        else if (channels == 1)
            out[m][j] = in[0][f];
        else
            out[m][j] = 0.5f * in[2 * m][f] + 0.5f * in[2 * m + 1][f];
    }
}

void streamplay_map(const float *const *in, int frames, const streamplay_layout &layout,
                    float *const *out)
{
    for (int f = 0; f < frames; f++)
        streamplay_map_frame(in, f, layout.stream_channels, out, f, layout.outlet_channels);
}

streamplay_levels streamplay_ring_levels(size_t capacity, int outlet_channels)
{
    // Capacity 524288 with two outlets gives size 524288, prebuffer 458752 and refill 425984. Each
    // level is rounded down to whole frames, and the std::min calls keep the unsigned subtractions
    // from wrapping on a small ring, so refill <= prebuffer <= size holds.
    size_t frame = outlet_channels > 0 ? static_cast<size_t>(outlet_channels) : 1;
    size_t size = capacity - capacity % frame;
    size_t margin = std::min(size, static_cast<size_t>(STREAMPLAY_FIFO_MARGIN));
    size_t prebuffer = size - margin;
    // The old FIFO was topped up after each sixteenth of it had played: decoding in bursts
    // that size is what keeps libvorbis fast.
    size_t refill = prebuffer - std::min(prebuffer, size / 16);
    return {size, prebuffer - prebuffer % frame, refill - refill % frame};
}
