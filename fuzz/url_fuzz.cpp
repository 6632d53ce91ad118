// Fuzz target: the URL splitting of streamplay~'s connecturl, and the request made of it.
//
// Whatever the text, the parts come from the text (the host a piece of it, the mount point
// its end), the request check holds, and a plain host with its port and mount point put back
// together splits into the same parts again.
#include "streamplay_logic.h"

#include <cstdint>
#include <cstdlib>
#include <string>

static void require(bool condition)
{
    if (!condition)
        std::abort();
}

static bool plain_host(const std::string &host)
{
    if (host.empty())
        return false;
    for (char c : host)
        if (c == ':' || c == '/' || c == '[' || c == ']')
            return false;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string url(reinterpret_cast<const char *>(data), size);
    streamplay_url parts = streamplay_split_url(url);

    require(url.find(parts.host) != std::string::npos);
    require(parts.mountpoint.size() <= url.size());
    require(url.compare(url.size() - parts.mountpoint.size(), std::string::npos,
                        parts.mountpoint) == 0);
    require(parts.host.size() + parts.mountpoint.size() <= url.size());
    require(parts.port >= 0);

    streamplay_request_check check = streamplay_check_request(parts.host, parts.mountpoint);
    if (check == STREAMPLAY_REQUEST_OK) {
        std::string request = streamplay_request(parts.host, parts.mountpoint);
        require(request.size() <= STREAMPLAY_REQUEST_MAX);
        // Only the request's own line ends: nothing from the URL adds a header line.
        size_t ends = 0;
        for (size_t at = request.find("\r\n"); at != std::string::npos;
             at = request.find("\r\n", at + 2))
            ++ends;
        require(ends == 5);
        require(request.find('\n') == request.find("\r\n") + 1);
    }

    if (plain_host(parts.host)) {
        std::string again = "http://" + parts.host + ":" + std::to_string(parts.port) + "/" +
                            parts.mountpoint;
        streamplay_url back = streamplay_split_url(again);
        require(back.host == parts.host);
        require(back.mountpoint == parts.mountpoint);
        require(back.port == parts.port);
    }
    return 0;
}
