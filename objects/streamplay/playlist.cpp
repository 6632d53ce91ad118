/*
 * Sorts a reply by its Content-Type and pulls the first web address out of a playlist's text. Text
 * holding a <location> tag is searched as XML, with entities decoded; other text is read line by
 * line. Both paths accept an address by the same scheme test, and write the caller's string only
 * when they return true. Nothing is kept between calls.
 */
#include "objects/streamplay/playlist.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

static std::string lower(std::string text)
{
    // tolower is undefined for negative values, which bytes above 127 can be where char is signed.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

static std::string trim(const std::string &text)
{
    const char *blanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

content_kind content_type_kind(const std::string &value)
{
    // Without a semicolon, find gives npos and substr takes the whole value. "Audio/Ogg;
    // charset=x" becomes "audio/ogg".
    std::string type = lower(trim(value.substr(0, value.find(';'))));
    if (type.empty())
        return content_kind::none;
    static const char *const ogg[] = {"application/ogg", "audio/ogg",  "audio/vorbis",
                                      "application/x-ogg", "video/ogg", "audio/x-ogg",
                                      "audio/x-vorbis+ogg", "audio/x-vorbis"};
    static const char *const lists[] = {
        "audio/x-mpegurl",      "audio/mpegurl",      "application/x-mpegurl",
        "application/vnd.apple.mpegurl", "audio/x-scpls", "application/pls+xml",
        "application/xspf+xml", "audio/scpls"};
    for (const char *t : ogg)
        if (type == t)
            return content_kind::ogg;
    for (const char *t : lists)
        if (type == t)
            return content_kind::playlist;
    return content_kind::other;
}

static bool web_entry(const std::string &text)
{
    // Eight characters cover the longer prefix; compare copes with shorter text.
    std::string l = lower(text.substr(0, 8));
    return l.compare(0, 7, "http://") == 0 || l.compare(0, 8, "https://") == 0;
}

// XML's predefined entities and numeric references below 128, as a <location> may hold them.
static std::string xml_text(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        size_t end = text.find(';', i);
        // An ampersand with no semicolon within 8 characters is literal, as in a raw query string.
        // "&#x0026;" just fits.
        if (end == std::string::npos || end - i > 8) {
            out.push_back('&');
            continue;
        }
        std::string name = text.substr(i + 1, end - i - 1);
        char c = 0;
        if (name == "amp") c = '&';
        else if (name == "lt") c = '<';
        else if (name == "gt") c = '>';
        else if (name == "quot") c = '"';
        else if (name == "apos") c = '\'';
        else if (name.size() > 1 && name[0] == '#') {
            long code = name[1] == 'x' ? std::strtol(name.c_str() + 2, nullptr, 16)
                                       : std::strtol(name.c_str() + 1, nullptr, 10);
            if (code > 0x20 && code < 0x7f)
                c = static_cast<char>(code);
        }
        // Unknown or out-of-range references stay as written: only the ampersand is copied here,
        // the next rounds copy the rest.
        if (!c) {
            out.push_back('&');
            continue;
        }
        out.push_back(c);
        // Resumes after the semicolon, so decoded text is not decoded again: "&amp;lt;" gives
        // "&lt;".
        i = end;
    }
    return out;
}

static bool xspf_entry(const std::string &text, std::string *entry)
{
    // Lowering keeps the length, so offsets found here also fit the original text, whose case the
    // URL must keep.
    const std::string low = lower(text);
    size_t at = 0;
    for (;;) {
        at = low.find("<location>", at);
        if (at == std::string::npos)
            return false;
        at += 10;
        size_t end = low.find("</location>", at);
        if (end == std::string::npos)
            return false;
        std::string url = trim(xml_text(text.substr(at, end - at)));
        if (web_entry(url)) {
            *entry = url;
            return true;
        }
        // An entry with another scheme is passed over and the search goes on.
        at = end;
    }
}

bool playlist_first_entry(const std::string &text, std::string *entry)
{
    if (lower(text).find("<location>") != std::string::npos)
        return xspf_entry(text, entry);
    // Line by line: "FileN=URL" (PLS) or a bare URL (M3U); comments and other keys skipped.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = trim(text.substr(start, end - start));
        // In a CRLF file the LF then yields an empty line, skipped below.
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        std::string low = lower(line);
        size_t eq = line.find('=');
        if (low.compare(0, 4, "file") == 0 && eq != std::string::npos) {
            std::string number = trim(line.substr(4, eq - 4));
            if (std::all_of(number.begin(), number.end(),
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                line = trim(line.substr(eq + 1));
        }
        if (web_entry(line)) {
            *entry = line;
            return true;
        }
    }
    return false;
}
