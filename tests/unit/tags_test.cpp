/*
 * Checks how tag text is handled: which key a selector names, which characters are blanked, and
 * how a time becomes date text.
 */
#include "codec/tags.h"

#include <gtest/gtest.h>

TEST(Tags, SelectorMatchesFirstKeyInOrder)
{
    struct Case { const char *selector; tag_key expected; };
    // A key may stand anywhere in the selector, in capitals, and the keys' order decides, not
    // their position: TITLEGENRE gives genre, yet ARTISTGENRE gives artist.
    const Case cases[] = {
        {"ARTIST", TAG_ARTIST},       {"MYARTIST", TAG_ARTIST},  {"TITLEGENRE", TAG_GENRE},
        {"SUBTITLE", TAG_TITLE},      {"title", TAG_NONE},       {"ARTISTGENRE", TAG_ARTIST},
        {"DATE", TAG_DATE},           {"DESCRIPTION", TAG_DESCRIPTION},
        {"CONTACT", TAG_CONTACT},     {"PERFORMER", TAG_PERFORMER}, {"", TAG_NONE},
        {"LOCATIONCOPYRIGHT", TAG_LOCATION},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tag_match(c.selector), c.expected) << c.selector;
    EXPECT_EQ(tag_match(nullptr), TAG_NONE);
}

TEST(Tags, BlankReplacesOnlyTheNamedCharacters)
{
    EXPECT_EQ(tag_blank("a=b", "="), "a b");
    EXPECT_EQ(tag_blank("my_title=x_y", "=_"), "my title x y");
    EXPECT_EQ(tag_blank("my_title", "="), "my_title");
    EXPECT_EQ(tag_blank("", "=_"), "");
    EXPECT_EQ(tag_blank("two\nlines\r\n", "="), "two lines  ");
}

TEST(Tags, DateIsCtimeWithoutItsLineEnd)
{
    std::time_t when = 1057017600; // 2003-07-01 00:00:00 UTC
    // ctime_r fills 26 bytes here: 24 characters, the newline and the terminator.
    char text[64];
    std::string date = tag_date(when);
    EXPECT_EQ(date + "\n", ctime_r(&when, text));
    EXPECT_EQ(date.size(), 24u);
}
