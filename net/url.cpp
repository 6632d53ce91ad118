/*
 * Turns address text into a scheme flag, host, port and mount path, and back into text. The
 * parsers for typed and for absolute addresses share one host-and-port splitter, and set a default
 * port before calling it because it overwrites the port only when it finds port text. Redirect
 * targets are first tried as absolute addresses, and only then resolved against a base. Everything
 * works on string copies, with no shared state.
 */
#include "net/url.h"

#include <cctype>

// The prefix must be given in lower case, since only the text is folded. A text shorter than the
// prefix fails the size test before it is indexed.
static bool starts_with_nocase(const std::string &text, const char *prefix)
{
    size_t i = 0;
    for (; prefix[i]; i++)
        if (i >= text.size() ||
            std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// Reads digits up to the first other character: "80abc" gives 80, "abc" gives 0. The cap keeps the
// result below 10000000, so the cast to int cannot overflow.
static int leading_port(const std::string &text)
{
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

std::string url_mount(const std::string &mount)
{
    size_t first = mount.find_first_not_of('/');
    return first == std::string::npos ? std::string() : mount.substr(first);
}

// Splits "host[:port]" into `url`: backwards, so that the colons of a bracketed address are
// not taken for the port's. An empty port text leaves the port as it is.
static void split_authority(std::string host, web_url *url)
{
    // For "[::1]:81" the scan stops with i at 6, giving port text "81" and host "[::1]". For
    // "[::1]" it stops at once on the bracket, and the port stays untouched.
    size_t i = host.size();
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
            url->port = leading_port(port_text);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    url->host = host;
}

web_url url_split(const std::string &text)
{
    web_url url;
    std::string rest = text;
    if (starts_with_nocase(rest, "https://")) {
        url.tls = true;
        url.port = 443;
        rest.erase(0, 8);
        size_t slash = rest.find('/');
        split_authority(rest.substr(0, slash), &url);
        if (slash != std::string::npos)
            url.mountpoint = url_mount(rest.substr(slash + 1));
        return url;
    }
    if (rest.compare(0, 7, "http://") == 0)
        rest.erase(0, 7);
    if (rest.compare(0, 6, "ftp://") == 0)
        rest.erase(0, 6);
    url.port = 8000;
    size_t slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    if (slash == std::string::npos) {
        // No port without a slash, as it always was; brackets still go.
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        url.host = host;
        return url;
    }
    url.mountpoint = url_mount(rest.substr(slash + 1));
    split_authority(host, &url);
    return url;
}

// Writes `out` only on success, so url_resolve can go on to its other cases after a failed try.
bool url_parse_absolute(const std::string &text, web_url *out)
{
    web_url url;
    size_t skip;
    if (starts_with_nocase(text, "https://")) {
        url.tls = true;
        url.port = 443;
        skip = 8;
    } else if (starts_with_nocase(text, "http://")) {
        url.port = 80;
        skip = 7;
    } else {
        return false;
    }
    std::string rest = text.substr(skip);
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    // Credentials and a fragment have no place in a stream request.
    size_t at = authority.rfind('@');
    // This must come before the split: in "user:pw@host" the backward scan would otherwise stop at
    // the colon after "user". Taking the last '@' also copes with one inside the password.
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    split_authority(authority, &url);
    // Tested after the split, since ":80" only then shows itself to have no host.
    if (url.host.empty())
        return false;
    if (slash != std::string::npos)
        url.mountpoint = url_mount(rest.substr(slash + 1));
    size_t hash = url.mountpoint.find('#');
    if (hash != std::string::npos)
        url.mountpoint.erase(hash);
    *out = url;
    return true;
}

bool url_resolve(const web_url &base, const std::string &location, web_url *out)
{
    if (url_parse_absolute(location, out))
        return true;
    if (location.compare(0, 2, "//") == 0) // another server, by the same scheme
        return url_parse_absolute((base.tls ? "https:" : "http:") + location, out);
    if (location.empty() || location.find("://") != std::string::npos)
        return false;
    // Starting from a copy keeps the scheme, host and port, and lets `out` be the same object as
    // `base`.
    web_url url = base;
    if (location[0] == '/') {
        url.mountpoint = url_mount(location);
    } else {
        // Beside the path redirected from, as a browser resolves it.
        size_t slash = base.mountpoint.rfind('/');
        // From base "a/b.ogg", "c.ogg" becomes "a/c.ogg"; from "b.ogg" it becomes just "c.ogg".
        url.mountpoint = (slash == std::string::npos ? std::string()
                                                     : base.mountpoint.substr(0, slash + 1)) +
                         location;
    }
    size_t hash = url.mountpoint.find('#');
    if (hash != std::string::npos)
        url.mountpoint.erase(hash);
    *out = url;
    return true;
}

std::string url_host_text(const std::string &host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string url_text(const web_url &url)
{
    return std::string(url.tls ? "https://" : "http://") + url_host_text(url.host) + ":" +
           std::to_string(url.port) + "/" + url.mountpoint;
}

bool url_names_playlist(const std::string &mountpoint)
{
    // Cutting the query first lets "list.m3u?id=1" match by its ending.
    std::string path = mountpoint.substr(0, mountpoint.find_first_of("?#"));
    for (const char *ending : {".m3u", ".m3u8", ".pls", ".xspf"}) {
        std::string e(ending);
        if (path.size() < e.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < e.size(); i++)
            if (std::tolower(static_cast<unsigned char>(path[path.size() - e.size() + i])) != e[i])
                same = false;
        if (same)
            return true;
    }
    return false;
}
