// streamplay~'s worker: the server's reply, its redirects and playlists, on the way to a stream.
#include "objects/streamplay/streamplay_internal.h"

#include "net/dial.h"
#include "objects/streamplay/playlist.h"
#include "threads/deadline.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

// Anything that arrives this soon after connecting came before our request.
static constexpr int STREAMPLAY_EARLY_MS = 20;
// A reply header longer than this never ends.
static constexpr size_t STREAMPLAY_HEADER_MAX = 65536;
// A TLS handshake, and reading a playlist, get this long in all.
static constexpr int STREAMPLAY_TLS_MS = 10000;
static constexpr int STREAMPLAY_PLAYLIST_MS = 5000;
// Redirects followed, and playlists read, on the way to one stream.
static constexpr int STREAMPLAY_REDIRECTS_MAX = 5;
static constexpr int STREAMPLAY_PLAYLISTS_MAX = 2;

// ---------------------------------------------------------------- the connection

streamplay_reply streamplay_read_reply(streamplay_core &c, const net_cancel &cancelled,
                                       bool named_playlist)
{
    const connection_head_limits limits{STREAMPLAY_HEADER_MAX, STREAMPLAY_SILENCE_MS};
    outbox &box = *c.box;
    streamplay_reply reply;
    std::string line;
    int r = connection_read_line(c.link, &line, limits, cancelled);
    // Has to be settled before streamplay_status_ok is asked, because that accepts nothing but a
    // 200 and would refuse a redirect as an unknown response.
    const bool redirect = r == CONNECTION_OK &&
                          streamplay_redirect_code(streamplay_status_code(line));
    if (r == CONNECTION_OK && !redirect && !streamplay_status_ok(line)) {
        box.post("unknown response from server");
        return reply;
    }
    if (r == CONNECTION_OK && !redirect)
        box.post("IceCast2 server detected");
    content_kind kind = content_kind::none;
    std::string type;
    while (r == CONNECTION_OK) {
        r = connection_read_line(c.link, &line, limits, cancelled);
        if (r != CONNECTION_OK || line.empty())
            break;
        std::string value;
        // In a redirect only the location matters, so its content type and length are not taken
        // for those of a stream. If the header is repeated, the last one stands.
        if (redirect) {
            if (streamplay_header_value(line, "location", &value))
                reply.location = value;
            continue;
        }
        if (streamplay_header_value(line, "content-type", &value)) {
            type = value;
            kind = content_type_kind(value);
            if (kind == content_kind::ogg)
                box.post("Ogg Vorbis stream found");
        } else if (streamplay_header_value(line, "content-length", &value)) {
            reply.length = std::strtol(value.c_str(), nullptr, 10);
        }
        std::string name;
        if (streamplay_ice_name(line, &name))
            box.post("\"%s\"", name.c_str());
    }
    // A cancelled read ends without a message, since it is no failure of the server.
    if (r == CONNECTION_TOO_LONG)
        box.error("reply header too long, quitting");
    else if (r != CONNECTION_OK && r != CONNECTION_CANCELLED)
        box.error("could not read from socket, quitting");
    if (r != CONNECTION_OK)
        return reply;
    if (redirect) {
        if (reply.location.empty())
            box.error("redirected without a location, quitting");
        else
            reply.kind = streamplay_reply_kind::redirect;
        return reply;
    }
    // The address's playlist name outweighs a missing or foreign content type, but an Ogg type
    // outweighs the name. Without a content type and without such a name, the reply is taken for a
    // stream.
    if (kind == content_kind::playlist || (named_playlist && kind != content_kind::ogg))
        reply.kind = streamplay_reply_kind::playlist;
    else if (kind == content_kind::other)
        box.error("not an Ogg stream: the server sends %s", type.c_str());
    else
        reply.kind = streamplay_reply_kind::stream;
    return reply;
}

bool streamplay_read_playlist(streamplay_core &c, const streamplay_reply &reply,
                              const net_cancel &cancelled, std::string *entry)
{
    size_t limit = PLAYLIST_MAX_BYTES;
    // A negative length means that none is known, and then only the byte limit holds. With a
    // length of 300 the loop stops after 300 bytes instead of waiting for the server to close.
    if (reply.length >= 0 && static_cast<unsigned long>(reply.length) < limit)
        limit = static_cast<size_t>(reply.length);
    using steady = std::chrono::steady_clock;
    const steady::time_point until = steady::now() + std::chrono::milliseconds(STREAMPLAY_PLAYLIST_MS);
    std::string text;
    char chunk[4096];
    while (text.size() < limit) {
        // The time left is worked out anew for each read, so the limit covers the whole playlist
        // and a server that trickles bytes cannot stretch it.
        int left = ms_until(until);
        if (left <= 0)
            break;
        size_t want = std::min(sizeof chunk, limit - text.size());
        ssize_t n = connection_receive(c.link, chunk, want, left, cancelled);
        if (n == NET_CANCELLED)
            return false;
        if (n <= 0)
            break; // the end of the playlist (or of the time for it): read what came
        text.append(chunk, static_cast<size_t>(n));
    }
    if (!playlist_first_entry(text, entry)) {
        c.box->error("no http or https stream in the playlist");
        return false;
    }
    return true;
}

// Whether the request can go to `at` once its host is found; false after saying why.
static bool streamplay_request_fits(streamplay_core &c, const web_url &at)
{
    if (at.port < 1 || at.port > 65535) {
        c.box->post("bad port %d", at.port);
        return false;
    }
    // Checks the same host text that streamplay_open_request puts into the request, so the length
    // counted is the length sent.
    if (streamplay_check_request(url_host_text(at.host), at.mountpoint) != STREAMPLAY_REQUEST_OK) {
        c.box->post("host name or mount point refused");
        return false;
    }
    return true;
}

// Connects c.link to `at` (TLS for https) and sends the request; false after saying why.
static bool streamplay_open_request(streamplay_core &c, const web_url &at,
                                    const std::string &cafile, const net_cancel &cancelled)
{
    // The check holds `c` and `at` by reference, so the plan must not be kept beyond this call.
    const dial_plan plan{STREAMPLAY_CONNECT_MS, STREAMPLAY_EARLY_MS, STREAMPLAY_TLS_MS,
                         "connecting to " + url_text(at),
                         [&c, &at] { return streamplay_request_fits(c, at); }};
    int r = dial_server(c.link, at.host, at.port, at.tls, cafile, plan, *c.box, cancelled);
    if (r != CONNECTION_OK)
        return false;
    const std::string host_text = url_host_text(at.host);
    r = connection_send(c.link, streamplay_request(host_text, at.mountpoint), STREAMPLAY_SILENCE_MS,
                        cancelled);
    if (r != CONNECTION_OK && r != CONNECTION_CANCELLED)
        c.box->post("could not contact server...");
    // The caller returns at once on false without closing, so a link that was dialled but could
    // not send is closed here.
    if (r != CONNECTION_OK)
        connection_close(c.link);
    return r == CONNECTION_OK;
}

// Connects c.link and reads the reply header, following redirects and playlists to the
// stream; false (nothing left open) when that fails.
bool streamplay_child_connect(streamplay_core &c, web_url at, const std::string &cafile,
                                     const net_cancel &cancelled)
{
    outbox &box = *c.box;
    // Both counts run over the whole way and are not reset when one kind follows the other: the
    // sixth redirect or the third playlist ends it.
    int redirects = 0, playlists = 0;
    for (;;) {
        if (!streamplay_open_request(c, at, cafile, cancelled))
            return false;
        // The name is taken from the address now in use, so after a redirect the new mount point
        // decides, not the one first asked for.
        streamplay_reply reply = streamplay_read_reply(c, cancelled, url_names_playlist(at.mountpoint));
        web_url next;
        if (reply.kind == streamplay_reply_kind::stream) {
            // A known length marks a file rather than a live stream; streamplay_follow_settings
            // then does not follow the clock by default.
            c.served_whole = reply.length >= 0;
            web_url official = at;
            // Only the printed address gets the link's official host name; the request has already
            // gone out with the host as given.
            official.host = c.link.official;
            box.post("connected to %s", url_text(official).c_str());
            return true;
        }
        if (reply.kind == streamplay_reply_kind::redirect) {
            // Resolved against the current address, before `at` is replaced. A location that does
            // not resolve is reported without being counted.
            if (!url_resolve(at, reply.location, &next))
                box.error("redirected to an address that is not http or https: %s",
                          reply.location.c_str());
            else if (++redirects > STREAMPLAY_REDIRECTS_MAX)
                box.error("too many redirects, quitting");
            else {
                box.post("redirected to %s", url_text(next).c_str());
                // The link is reused for the next address, so it is closed before the loop dials
                // again. For a playlist this comes after its body has been read from that same
                // link.
                connection_close(c.link);
                at = next;
                continue;
            }
        } else if (reply.kind == streamplay_reply_kind::playlist) {
            std::string entry;
            if (++playlists > STREAMPLAY_PLAYLISTS_MAX)
                box.error("a playlist leads to playlists only, quitting");
            else if (streamplay_read_playlist(c, reply, cancelled, &entry) &&
                     url_parse_absolute(entry, &next)) {
                box.post("playlist leads to %s", url_text(next).c_str());
                connection_close(c.link);
                at = next;
                continue;
            }
        }
        // Reached by each reply that led neither to a stream nor to a further address. The link is
        // still open here, because the branches that close it go on with the loop.
        connection_close(c.link);
        return false;
    }
}
