#pragma once
// Comment-tag matching shared by filerec~ and streamsend~ (no Pd calls here).
#include <string>

// The keys in the order a selector is tried against them.
enum tag_key { TAG_ARTIST, TAG_GENRE, TAG_TITLE, TAG_PERFORMER, TAG_LOCATION, TAG_COPYRIGHT,
               TAG_CONTACT, TAG_DESCRIPTION, TAG_DATE, TAG_COUNT, TAG_NONE = -1 };

// The first key (in the order above) that occurs in `selector`, case-sensitive, or TAG_NONE.
tag_key tag_match(const char *selector);
// The key's name: "ARTIST", "GENRE", ...
const char *tag_name(tag_key key);
// `value` with every character of `blanked` turned into a blank.
std::string tag_blank(const std::string &value, const char *blanked);

// The order in which both objects write the tags into a stream's comment header.
constexpr tag_key TAG_HEADER_ORDER[TAG_COUNT] = {
    TAG_TITLE,     TAG_ARTIST,    TAG_GENRE,   TAG_DESCRIPTION, TAG_LOCATION,
    TAG_PERFORMER, TAG_COPYRIGHT, TAG_CONTACT, TAG_DATE};
