// Fuzz target: the URL splitting of streamplay~'s connecturl, and the request made of it;
// a server's absolute URLs and the playlist entries they come in.
//
// Whatever the text, the parts come from the text (the host a piece of it, the mount point
// its end), the request check holds, and a plain host with its port and mount point put back
// together splits into the same parts again.
#include "net/url.h"
#include "objects/streamplay/playlist.h"
#include "objects/streamplay/streamplay_logic.h"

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
    web_url parts = url_split(url);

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

    // A server's URL: a host, no leading slash left on the mount point.
    web_url absolute;
    if (url_parse_absolute(url, &absolute)) {
        require(!absolute.host.empty());
        require(absolute.mountpoint.empty() || absolute.mountpoint[0] != '/');
    }
    // A playlist's entry is always a web address.
    std::string entry;
    if (playlist_first_entry(url, &entry)) {
        std::string head = entry.substr(0, 8);
        for (char &c : head)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        require(head.compare(0, 7, "http://") == 0 || head.compare(0, 8, "https://") == 0);
    }

    if (plain_host(parts.host)) {
        std::string again = "http://" + parts.host + ":" + std::to_string(parts.port) + "/" +
                            parts.mountpoint;
        web_url back = url_split(again);
        require(back.host == parts.host);
        require(back.mountpoint == parts.mountpoint);
        require(back.port == parts.port);
    }
    return 0;
}
