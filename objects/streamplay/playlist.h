#pragma once
// Playlists that stations and Icecast2 hand out for a stream (.m3u, .m3u8, .pls, .xspf),
// and the content types of a reply (no Pd calls here).
#include <cstddef>
#include <string>

// A playlist is read no further than this.
constexpr size_t PLAYLIST_MAX_BYTES = 65536;

enum class content_kind {
    none,     // no Content-Type line
    ogg,      // an Ogg stream
    playlist, // a playlist to read
    other,    // anything else: refused
};

// What a Content-Type value names (parameters and case ignored).
content_kind content_type_kind(const std::string &value);

// The first http:// or https:// entry of a playlist, whatever its format (XSPF's first
// <location>, PLS's first FileN=, M3U's first line that is no comment); false when none.
bool playlist_first_entry(const std::string &text, std::string *entry);
