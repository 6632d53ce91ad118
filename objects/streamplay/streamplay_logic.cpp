/*
 * Pure functions that turn arguments, header lines and stream formats into checked values; none
 * keeps state or does I/O. On the way to a stream, streamplay_check_request has to pass before
 * streamplay_request builds the text, since the builder checks nothing itself. The reply's lines
 * then go one at a time through the status and header functions. For audio, streamplay_playable
 * decides whether streamplay_map may run, and streamplay_ring_levels sets the thresholds in whole
 * frames.
 */
#include "objects/streamplay/streamplay_logic.h"

#include "net/http.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

int streamplay_outlet_channels(float argument)
{
    // The fraction is dropped before the test: 1.9 counts as 1, while 0.5 becomes 0 and so gives
    // 2.
    int channels = static_cast<int>(argument);
    return channels == 1 || channels == 2 ? channels : 2;
}

int streamplay_fifo_capacity(float argument, int outlet_channels)
{
    // Clamp in double first: a huge argument must not overflow the integer conversion.
    double samples = static_cast<double>(argument) * 1024.0;
    if (samples >= STREAMPLAY_FIFO_MAX)
        return STREAMPLAY_FIFO_MAX;
    int capacity = static_cast<int>(samples);
    // Zero, or anything that truncates to it, asks for the default: 524288 samples for two
    // outlets. Other small values are raised to the minimum, so 100 (102400 samples) gives 262144
    // and 300 gives 307200.
    if (capacity == 0)
        return outlet_channels * STREAMPLAY_FIFO_PER_CHANNEL;
    if (capacity < STREAMPLAY_FIFO_MIN)
        return STREAMPLAY_FIFO_MIN;
    return capacity;
}

// Only the length of this text is used. streamplay_request spells the same request out again, so
// the two have to change together or the limit is checked against the wrong size.
static const char REQUEST_FORMAT[] =
    "GET /%s HTTP/1.0 \r\nHost: %s\r\nUser-Agent: streamplay~ 0.2\r\nAccept: audio/x-ogg\r\n\r\n";

streamplay_request_check streamplay_check_request(const std::string &host,
                                                  const std::string &mountpoint)
{
    // Bytes are compared as unsigned, so those of 0x80 and above, as in UTF-8 names, pass.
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

int streamplay_status_code(const std::string &line)
{
    http_status status = http_status_line(line);
    // Eight characters starting with "HTTP/1." leave room for exactly one minor digit or other
    // character.
    return status.protocol.size() == 8 && status.protocol.compare(0, 7, "HTTP/1.") == 0
               ? status.code
               : 0;
}

bool streamplay_redirect_code(int code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool streamplay_header_value(const std::string &line, const char *name, std::string *value)
{
    size_t colon = line.find(':');
    std::string key(name);
    // Covers a line without a colon too, as npos never equals the name's length. A blank before
    // the colon also makes the name differ.
    if (colon != key.size())
        return false;
    for (size_t i = 0; i < colon; i++)
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(key[i])))
            return false;
    size_t first = line.find_first_not_of(" \t", colon + 1);
    // With nothing but blanks after the colon, `first` is npos and the value becomes empty, yet
    // the header still counts as found.
    size_t last = line.find_last_not_of(" \t");
    *value = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    return true;
}

bool streamplay_ice_name(const std::string &line, std::string *name)
{
    size_t at = line.find("ice-name:");
    if (at == std::string::npos)
        return false;
    size_t start = at + 9 + 1;
    *name = start < line.size() ? line.substr(start) : std::string();
    return true;
}

streamplay_ratio streamplay_resample_ratio(int host_rate, int stream_rate)
{
    if (host_rate <= 0 || stream_rate <= 0)
        return {false};
    // Divides the larger rate by the smaller: 44100 and 22050 make a whole ratio, 48000 and 44100
    // do not.
    if (host_rate >= stream_rate)
        return {host_rate % stream_rate == 0};
    return {stream_rate % host_rate == 0};
}

bool streamplay_mapping_ok(int stream_channels, int outlet_channels)
{
    return stream_channels == outlet_channels ||
           (stream_channels == 1 && outlet_channels == 2) ||
           stream_channels == 2 * outlet_channels;
}

bool streamplay_playable(const streamplay_layout &layout)
{
    return layout.outlet_channels >= 1 &&
           layout.outlet_channels <= 2 &&
           streamplay_mapping_ok(layout.stream_channels, layout.outlet_channels);
}

// One stream frame `f` as output frame `j`.
static void streamplay_map_frame(const float *const *in, int f, int channels, float *const *out,
                                 int j, int outlets)
{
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
    // Each level is cut to whole frames, so that a threshold never splits one. For 524288 samples
    // and two outlets the margin is 65536, the prebuffer 458752 and the refill level 32768 lower,
    // at 425984. The std::min calls keep the unsigned subtractions from wrapping when the ring is
    // small.
    size_t frame = outlet_channels > 0 ? static_cast<size_t>(outlet_channels) : 1;
    size_t size = capacity - capacity % frame;
    size_t margin = std::min(size, static_cast<size_t>(STREAMPLAY_FIFO_MARGIN));
    size_t prebuffer = size - margin;
    // The old FIFO was topped up after each sixteenth of it had played: decoding in bursts
    // that size is what keeps libvorbis fast.
    size_t refill = prebuffer - std::min(prebuffer, size / 16);
    return {size, prebuffer - prebuffer % frame, refill - refill % frame};
}
