#pragma once
// Stream addresses as users and servers write them (no Pd calls here): the URLs of
// connecturl, of a redirect's Location and of a playlist's entries, and mount points.
#include <string>

struct web_url {
    bool tls = false; // https://
    std::string host; // without the brackets of an IPv6 literal
    int port = 0;
    std::string mountpoint; // the path without its leading slashes
};

// A mount point as the server's request wants it: without the leading slashes that users
// copy from Icecast's status page ("/live.ogg").
std::string url_mount(const std::string &mount);

// Splits a connecturl text. "http://" or no prefix keep their old rules: the port is taken
// only where a slash follows the host, and 8000 stands for a missing one. "https://" splits
// as the web does: the port wherever it stands, 443 when there is none.
web_url url_split(const std::string &text);

// An absolute http:// or https:// URL as a server writes it (80 and 443 for a missing port);
// false for anything else.
bool url_parse_absolute(const std::string &text, web_url *out);

// Where a redirect's Location points from `base`: an absolute URL, one without its scheme
// ("//host/x", base's scheme), a path on the same server ("/other.ogg") or one beside
// base's ("other.ogg"). False for another scheme (ftp://...) or an empty location.
bool url_resolve(const web_url &base, const std::string &location, web_url *out);

// "http://host:port/mount" (https for TLS, brackets round an IPv6 literal).
std::string url_text(const web_url &url);
// The host as it stands in a URL or a Host line: an IPv6 literal in brackets.
std::string url_host_text(const std::string &host);

// Whether the path names a playlist by its ending (.m3u, .m3u8, .pls, .xspf; any case, a
// query after it allowed).
bool url_names_playlist(const std::string &mountpoint);
