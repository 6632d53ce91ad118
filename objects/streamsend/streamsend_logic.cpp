/*
 * Holds the pure calculations behind the stream: buffer and chunk sizes, the down-sampling factor,
 * and the text of the source login and its answer. No function keeps state, so they can be called
 * in any order and from any thread. The chunk size feeds the buffer check, and the Base64 encoder
 * feeds the login header.
 */
#include "objects/streamsend/streamsend_logic.h"

#include "net/http.h"

#include <cstdio>

int streamsend_channels(float argument)
{
    // The cast drops the fraction before the range test: 1.9 gives 1, while 0.5 becomes 0 and so
    // gives 2.
    int channels = static_cast<int>(argument);
    return channels < 1 || channels > 2 ? 2 : channels;
}

int streamsend_capacity(float argument, int channels)
{
    float product = argument * 1024.0f;
    // Clamped as a float first: a huge argument must not overflow the conversion.
    if (product > static_cast<float>(STREAMSEND_FIFO_MAX))
        return STREAMSEND_FIFO_MAX;
    int capacity = static_cast<int>(product);
    // An argument of 0 takes the default, 524288 samples for two channels; a small one such as 10
    // (10240) is raised to the minimum below.
    if (capacity <= 0)
        return channels * STREAMSEND_FIFO_PER_CHANNEL;
    if (capacity < STREAMSEND_FIFO_MIN)
        return STREAMSEND_FIFO_MIN;
    return capacity;
}

int streamsend_chunk(int channels)
{
    if (channels < 1 || channels > STREAMSEND_CHUNK_SAMPLES)
        return STREAMSEND_CHUNK_SAMPLES;
    // Three channels give 1365 whole frames, 4095 samples. The test above keeps zero out of this
    // division.
    return STREAMSEND_CHUNK_SAMPLES / channels * channels;
}

bool streamsend_buffer_holds(int capacity, int channels)
{
    // Widened before multiplying, as a huge channel count would overflow an int. 255 channels need
    // 255 * 4080 = 1040400 samples.
    return channels >= 1 &&
           static_cast<long long>(channels) * streamsend_chunk(channels) <= capacity;
}

int streamsend_downsample(double host_rate, int rate, bool *supported)
{
    *supported = true;
    if (static_cast<double>(static_cast<float>(rate)) == host_rate)
        return 1;
    const int factors[] = {2, 4, 3};
    for (int f : factors)
        if (rate > 0 && host_rate / rate == f)
            return f;
    *supported = false;
    return 1;
}

std::string streamsend_base64(const std::string &text)
{
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((text.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        // Without the unsigned casts, bytes above 127 would be sign-extended and spoil the
        // neighbouring bits.
        unsigned v = static_cast<unsigned char>(text[i]) << 16 |
                     static_cast<unsigned char>(text[i + 1]) << 8 |
                     static_cast<unsigned char>(text[i + 2]);
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += digits[v >> 6 & 63];
        out += digits[v & 63];
    }
    size_t left = text.size() - i;
    // One byte left gives two digits and "==", two bytes give three digits and "=".
    if (left) {
        unsigned v = static_cast<unsigned char>(text[i]) << 16;
        if (left == 2)
            v |= static_cast<unsigned char>(text[i + 1]) << 8;
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += left == 2 ? digits[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

bool streamsend_header_safe(const std::string &value)
{
    return value.find_first_of("\r\n") == std::string::npos;
}

std::string streamsend_login_header(const streamsend_login &login)
{
    char bitrate[16];
    std::snprintf(bitrate, sizeof bitrate, "%d", login.bitrate);
    std::string h;
    // The slash is added here, so the mountpoint must come without one.
    h += "SOURCE /" + login.mountpoint + " ICE/1.0";
    h += "\nice-password: " + login.password;
    h += "\r\nice-name: " + login.name;
    h += "\r\nice-url: " + login.url;
    h += "\r\nice-genre: " + login.genre;
    h += std::string("\r\nice-public: ") + (login.public_stream ? "yes" : "no");
    h += std::string("\r\nice-bitrate: ") + bitrate;
    h += "\r\nice-description: ogg/vorbis streamed from pure-data with streamsend~";
    // Icecast2 2.4 takes the password only through HTTP Basic authorisation, and serves the
    // stream's headers to late listeners only when it knows the content is Ogg.
    h += "\r\nAuthorization: Basic " + streamsend_base64("source:" + login.password);
    h += "\r\nContent-Type: application/ogg";
    h += "\r\n\r\n";
    return h;
}

streamsend_reply streamsend_login_reply(const std::string &line)
{
    // A line shorter than two characters, even an empty one, simply fails this comparison.
    if (line.compare(0, 2, "OK") == 0)
        return REPLY_ACCEPTED;
    int code = http_status_line(line).code;
    return code >= 200 && code <= 299 ? REPLY_ACCEPTED : REPLY_REFUSED;
}
