#include "tags.h"

#include <gtest/gtest.h>

TEST(Tags, SelectorMatchesFirstKeyInOrder)
{
    struct Case { const char *selector; tag_key expected; };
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
}
