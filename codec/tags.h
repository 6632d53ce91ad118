#pragma once
// Comment-tag matching shared by filerec~ and streamsend~ (no Pd calls here).
#include <ctime>
#include <string>

// The keys in the order a selector is tried against them.
enum tag_key { TAG_ARTIST, TAG_GENRE, TAG_TITLE, TAG_PERFORMER, TAG_LOCATION, TAG_COPYRIGHT,
               TAG_CONTACT, TAG_DESCRIPTION, TAG_DATE, TAG_COUNT, TAG_NONE = -1 };

// The first key (in the order above) that occurs in `selector`, case-sensitive, or TAG_NONE.
tag_key tag_match(const char *selector);
// The key's name: "ARTIST", "GENRE", ...
const char *tag_name(tag_key key);
// `value` with every character of `blanked`, and every line end, turned into a blank: a
// line end would break the one line per tag that readers show.
std::string tag_blank(const std::string &value, const char *blanked);
// The DATE value of `when`: ctime's text in local time, without its line end.
std::string tag_date(std::time_t when);

// The order in which both objects write the tags into a stream's comment header.
constexpr tag_key TAG_HEADER_ORDER[TAG_COUNT] = {
    TAG_TITLE,     TAG_ARTIST,    TAG_GENRE,   TAG_DESCRIPTION, TAG_LOCATION,
    TAG_PERFORMER, TAG_COPYRIGHT, TAG_CONTACT, TAG_DATE};

// The text of `key` in a record that keeps the nine tags as members named after them in
// lower case (title, artist, ...); for a const record, a pointer to const. Null for TAG_NONE.
template <class Texts> auto tag_field(Texts &t, tag_key key) -> decltype(&t.title)
{
    switch (key) {
    case TAG_ARTIST: return &t.artist;
    case TAG_GENRE: return &t.genre;
    case TAG_TITLE: return &t.title;
    case TAG_PERFORMER: return &t.performer;
    case TAG_LOCATION: return &t.location;
    case TAG_COPYRIGHT: return &t.copyright;
    case TAG_CONTACT: return &t.contact;
    case TAG_DESCRIPTION: return &t.description;
    case TAG_DATE: return &t.date;
    default: return nullptr;
    }
}
