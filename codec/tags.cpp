/*
 * Finds the comment tag a selector names and prepares text for tag values.
 */
#include "codec/tags.h"

#include <cstring>

// Indexed by tag_key, so the order must match the enum.
static const char *const TAG_NAMES[TAG_COUNT] = {"ARTIST",    "GENRE",   "TITLE",
                                                 "PERFORMER", "LOCATION", "COPYRIGHT",
                                                 "CONTACT",   "DESCRIPTION", "DATE"};

tag_key tag_match(const char *selector)
{
    if (!selector)
        return TAG_NONE;
    // A selector containing both TITLE and ARTIST gives TAG_ARTIST, the earlier key.
    for (int k = 0; k < TAG_COUNT; k++)
        if (std::strstr(selector, TAG_NAMES[k]))
            return static_cast<tag_key>(k);
    return TAG_NONE;
}

const char *tag_name(tag_key key)
{
    return key >= 0 && key < TAG_COUNT ? TAG_NAMES[key] : "";
}

std::string tag_blank(const std::string &value, const char *blanked)
{
    std::string out = value;
    // strchr also finds the terminator, so without the '\0' test embedded nulls would become
    // blanks.
    for (char &c : out)
        if ((std::strchr(blanked, c) && c != '\0') || c == '\n' || c == '\r')
            c = ' ';
    return out;
}

std::string tag_date(std::time_t when)
{
    char text[64];
    // A failed conversion gives an empty date.
    std::string date = ctime_r(&when, text) ? text : "";
    while (!date.empty() && (date.back() == '\n' || date.back() == '\r'))
        date.pop_back();
    return date;
}
