/*
 * Checks how a stream's content type is sorted into Ogg, playlist, other or none, and how the
 * first web address is pulled out of M3U, PLS and XSPF text. The playlist function gets only the
 * text, so it has to tell the formats apart by content.
 */
#include "objects/streamplay/playlist.h"

#include <gtest/gtest.h>

TEST(Playlist, ContentTypes)
{
    // Letter case, surrounding spaces and parameters after a semicolon must not matter:
    // "Audio/Ogg; codecs=vorbis" still counts as Ogg.
    for (const char *ogg : {"application/ogg", "audio/ogg", "audio/vorbis", "application/x-ogg",
                            "video/ogg", "Audio/Ogg; codecs=vorbis", " application/ogg "})
        EXPECT_EQ(content_type_kind(ogg), content_kind::ogg) << ogg;
    for (const char *list : {"audio/x-mpegurl", "audio/mpegurl", "application/vnd.apple.mpegurl",
                             "audio/x-scpls", "application/xspf+xml", "application/xspf+xml; charset=utf-8"})
        EXPECT_EQ(content_type_kind(list), content_kind::playlist) << list;
    // "application/oggx" guards against matching by prefix alone.
    for (const char *other : {"audio/mpeg", "text/html", "audio/aac", "application/oggx"})
        EXPECT_EQ(content_type_kind(other), content_kind::other) << other;
    EXPECT_EQ(content_type_kind(""), content_kind::none);
    // With nothing in front of the semicolon the type counts as absent, not as an unknown one.
    EXPECT_EQ(content_type_kind("; x"), content_kind::none);
}

TEST(Playlist, FirstWebEntryOfEachFormat)
{
    struct Case { const char *name, *text, *entry; };
    const Case cases[] = {
        {"m3u", "http://127.0.0.1:8000/live.ogg\n", "http://127.0.0.1:8000/live.ogg"},
        {"m3u comments", "#EXTM3U\r\n#EXTINF:-1,Radio\r\n\r\n  https://r.example/a.ogg  \r\n"
                         "http://r.example/b.ogg\r\n", "https://r.example/a.ogg"},
        {"m3u local file first", "/music/a.ogg\nC:\\a.ogg\nhttp://r/b.ogg\n", "http://r/b.ogg"},
        {"pls", "[playlist]\nNumberOfEntries=2\nFile1=http://r.example:8000/a.ogg\n"
                "Title1=A\nFile2=http://r.example/b.ogg\nVersion=2\n",
         "http://r.example:8000/a.ogg"},
        {"pls odd keys", "[playlist]\nfile1 = https://r/x.ogg\n", "https://r/x.ogg"},
        {"xspf", "<?xml version=\"1.0\"?>\n<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\">"
                 "<title>t</title><trackList><track><location>http://127.0.0.1:8000/live.ogg"
                 "</location></track></trackList></playlist>",
         "http://127.0.0.1:8000/live.ogg"},
        {"xspf entities", "<playlist><trackList><track><location>file:///a.ogg</location></track>"
                          "<track><Location> http://r/a.ogg?x=1&amp;y=&#50; </Location></track>",
         "http://r/a.ogg?x=1&y=2"},
    };
    for (const Case &c : cases) {
        std::string entry;
        ASSERT_TRUE(playlist_first_entry(c.text, &entry)) << c.name;
        EXPECT_EQ(entry, c.entry) << c.name;
    }
}

TEST(Playlist, NoWebEntry)
{
    std::string entry;
    // The last text is passed as a C string, so it ends at its zero byte and reads as "OggS".
    for (const char *text : {"", "#EXTM3U\n#only comments\n", "[playlist]\nFile1=/a.ogg\n",
                             "<playlist><location>ftp://x/a</location></playlist>",
                             "<playlist><location>http://never-closed", "OggS\x00\x02"})
        EXPECT_FALSE(playlist_first_entry(text, &entry)) << text;
}
