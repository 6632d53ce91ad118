#pragma once
// The status line that opens a server's reply, as both network objects read it (no Pd calls
// here).
#include <string>

// "HTTP/1.0 403 Forbidden", or "ICE/1.0 200 OK" as Icecast answers a source: the protocol
// before the first blank and the three digits after it, which the line's end or a blank must
// follow ("HTTP/1.0 4031" holds no status). Any other line gives an empty protocol and -1.
struct http_status {
    std::string protocol;
    int code = -1;
};
http_status http_status_line(const std::string &line);
