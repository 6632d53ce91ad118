/*
 * Pins down how stream addresses are split, resolved against a base, written back as text and
 * recognised as playlists, and how the lines of a server's reply are read. Most tests walk a table
 * and print the failing input with each mismatch. Together they cover what following a redirect
 * needs: a status code, a Location value, and the new address resolved from the old one.
 */
#include "net/url.h"

#include "objects/streamplay/streamplay_logic.h"

#include <gtest/gtest.h>

TEST(Url, MountPointsLoseTheirLeadingSlashes)
{
    EXPECT_EQ(url_mount("/live.ogg"), "live.ogg");
    EXPECT_EQ(url_mount("//live.ogg"), "live.ogg");
    EXPECT_EQ(url_mount("live.ogg"), "live.ogg");
    EXPECT_EQ(url_mount("a/b"), "a/b");
    EXPECT_EQ(url_mount("/"), "");
    EXPECT_EQ(url_mount(""), "");
}

TEST(Url, ConnecturlTable)
{
    struct Case { const char *text; bool tls; const char *host; int port; const char *mount; };
    // Without a port, http gives 8000 here and https gives 443. The scheme matches in either case,
    // and an IPv6 host comes out without its brackets.
    const Case cases[] = {
        {"https://radio.example/live.ogg", true, "radio.example", 443, "live.ogg"},
        {"https://radio.example:8443/live.ogg", true, "radio.example", 8443, "live.ogg"},
        // https splits as the web does: a port without a path, no path at all.
        {"https://radio.example:8443", true, "radio.example", 8443, ""},
        {"HTTPS://radio.example", true, "radio.example", 443, ""},
        {"https://[::1]:8443//live.ogg", true, "::1", 8443, "live.ogg"},
        {"http://[::1]:8000/live.ogg", false, "::1", 8000, "live.ogg"},
        {"http://127.0.0.1:8000//live.ogg", false, "127.0.0.1", 8000, "live.ogg"},
        {"http://h/live.ogg", false, "h", 8000, "live.ogg"},
    };
    for (const Case &c : cases) {
        web_url u = url_split(c.text);
        EXPECT_EQ(u.tls, c.tls) << c.text;
        EXPECT_EQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_EQ(u.mountpoint, c.mount) << c.text;
    }
}

TEST(Url, AbsoluteUrlsAndRedirectLocations)
{
    // The base has a port that is no scheme's default, so a result shows whether the port came
    // from the base or from the location.
    const web_url base{false, "a.example", 8000, "old.ogg"};
    struct Case { const char *location; bool ok; bool tls; const char *host; int port;
                  const char *mount; };
    // An absolute location without a port gets 80 or 443, unlike the 8000 of url_split. A user and
    // password before the host are dropped and a fragment is cut off, but a query stays in the
    // mount point: /x?y=1#frag gives x?y=1.
    const Case cases[] = {
        {"http://b.example/new.ogg", true, false, "b.example", 80, "new.ogg"},
        {"https://b.example/new.ogg", true, true, "b.example", 443, "new.ogg"},
        {"HTTP://b.example:9000/x?y=1#frag", true, false, "b.example", 9000, "x?y=1"},
        {"https://user:pw@b.example:8443/x", true, true, "b.example", 8443, "x"},
        {"https://[2001:db8::1]:8443/x", true, true, "2001:db8::1", 8443, "x"},
        {"http://b.example", true, false, "b.example", 80, ""},
        {"/elsewhere.ogg", true, false, "a.example", 8000, "elsewhere.ogg"},
        {"//b.example:81/x", true, false, "b.example", 81, "x"},
        {"elsewhere.ogg#top", true, false, "a.example", 8000, "elsewhere.ogg"},
        {"ftp://b.example/x", false, false, "", 0, ""},
        {"http:///x", false, false, "", 0, ""},
        {"", false, false, "", 0, ""},
    };
    for (const Case &c : cases) {
        web_url u;
        ASSERT_EQ(url_resolve(base, c.location, &u), c.ok) << c.location;
        // For refused locations the remaining columns are only fillers.
        if (!c.ok)
            continue;
        EXPECT_EQ(u.tls, c.tls) << c.location;
        EXPECT_EQ(u.host, c.host) << c.location;
        EXPECT_EQ(u.port, c.port) << c.location;
        EXPECT_EQ(u.mountpoint, c.mount) << c.location;
    }
}

TEST(Url, RelativeLocationsStandBesideTheBasePath)
{
    const web_url base{true, "a.example", 8443, "radio/one/live.ogg"};
    web_url u;
    // Only the part after the base's last slash is replaced: radio/one/live.ogg with two.ogg gives
    // radio/one/two.ogg.
    ASSERT_TRUE(url_resolve(base, "two.ogg", &u));
    EXPECT_EQ(url_text(u), "https://a.example:8443/radio/one/two.ogg");
    // A location starting with two slashes keeps the base's scheme but not its port, so 8443 gives
    // way to the https default, 443.
    ASSERT_TRUE(url_resolve(base, "//b.example/x", &u));
    EXPECT_EQ(url_text(u), "https://b.example:443/x");
}

TEST(Url, TextBracketsIpv6)
{
    EXPECT_EQ(url_text({false, "::1", 8000, "live.ogg"}), "http://[::1]:8000/live.ogg");
    // The port is written even when it is the default, and an empty mount point still leaves the
    // closing slash.
    EXPECT_EQ(url_text({true, "h", 443, ""}), "https://h:443/");
    EXPECT_EQ(url_host_text("127.0.0.1"), "127.0.0.1");
}

TEST(Url, PlaylistEndings)
{
    // Case does not matter and a query is ignored, but the ending needs its dot, so a bare "pls"
    // is refused below.
    for (const char *yes : {"live.ogg.m3u", "a.M3U8", "x/station.pls", "live.ogg.xspf",
                            "list.pls?sid=1"})
        EXPECT_TRUE(url_names_playlist(yes)) << yes;
    for (const char *no : {"live.ogg", "m3u", "a.m3u.ogg", "", "pls"})
        EXPECT_FALSE(url_names_playlist(no)) << no;
}

TEST(StreamplayReply, StatusCodesRedirectsAndHeaderValues)
{
    EXPECT_EQ(streamplay_status_code("HTTP/1.0 302 Found"), 302);
    EXPECT_EQ(streamplay_status_code("HTTP/1.1 200 OK"), 200);
    EXPECT_EQ(streamplay_status_code("HTTP/1.1 308"), 308);
    // Only an HTTP/ line with exactly three digits counts; all else gives 0, as for 30x and 3021.
    EXPECT_EQ(streamplay_status_code("ICY 200 OK"), 0);
    EXPECT_EQ(streamplay_status_code("HTTP/1.0 30x Found"), 0);
    EXPECT_EQ(streamplay_status_code("HTTP/1.0 3021"), 0);
    EXPECT_EQ(streamplay_status_code(""), 0);
    for (int code : {301, 302, 303, 307, 308})
        EXPECT_TRUE(streamplay_redirect_code(code));
    for (int code : {200, 300, 304, 305, 306, 309, 0})
        EXPECT_FALSE(streamplay_redirect_code(code));
    std::string value;
    EXPECT_TRUE(streamplay_header_value("Location: http://x/y ", "location", &value));
    EXPECT_EQ(value, "http://x/y");
    EXPECT_TRUE(streamplay_header_value("content-TYPE:audio/ogg", "Content-Type", &value));
    EXPECT_EQ(value, "audio/ogg");
    // The value still holds audio/ogg from the call before, so this also shows that an empty
    // header overwrites it.
    EXPECT_TRUE(streamplay_header_value("Location:", "location", &value));
    EXPECT_EQ(value, "");
    EXPECT_FALSE(streamplay_header_value("X-Location: a", "location", &value));
    EXPECT_FALSE(streamplay_header_value("Location a", "location", &value));
}
