/*
 * Checks the fill bar drawn just above the object's box: first the arithmetic for width and
 * colour, then the canvas commands. The second test runs each drawing function against a fresh
 * outbox, takes the queued items out and compares their text, so no GUI has to run. Two local ints
 * lend only their addresses, which reappear in the expected commands.
 */
#include "objects/streamplay/streamplay_bar.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

TEST(StreamplayBar, WidthAndColour)
{
    // A full bar is 68 pixels wide and the width is cut, not rounded: 52428 / 524288 * 68 is about
    // 6.8 and gives 6. A size of 0 must give width 0 and no red.
    struct Case { size_t fill, size; int width; bool red; };
    const Case cases[] = {
        {52428, 524288, 6, true},    // a tenth full
        {65536, 524288, 8, false},   // exactly an eighth: green
        {65535, 524288, 8, true},    // just below
        {524288, 524288, 68, false}, // full
        {0, 524288, 0, true},        {16777216, 16777216, 68, false},
        {0, 0, 0, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(streamplay_bar_width(c.fill, c.size), c.width) << c.fill << "/" << c.size;
        EXPECT_EQ(streamplay_bar_red(c.fill, c.size), c.red) << c.fill << "/" << c.size;
    }
}

TEST(StreamplayBar, CommandsThroughTheOutbox)
{
    int canvas = 0, object = 0;
    streamplay_bar bar;
    bar.canvas = &canvas;
    bar.owner = &object;
    char c[40], o[40];
    std::snprintf(c, sizeof c, ".x%lx.c", reinterpret_cast<unsigned long>(&canvas));
    std::snprintf(o, sizeof o, "%lx", reinterpret_cast<unsigned long>(&object));
    auto sent = [&](bool shown, void (*draw)(const streamplay_bar &, outbox &)) {
        bar.shown = shown;
        outbox box("streamplay~");
        draw(bar, box);
        std::deque<outbox_item> items;
        box.take(items);
        std::vector<std::string> texts;
        for (const outbox_item &item : items) {
            EXPECT_EQ(item.kind, outbox_kind::gui);
            EXPECT_EQ(item.target, &canvas);
            // Only the erase goes out while the window is closed.
            EXPECT_EQ(item.visible_only, draw != streamplay_bar_erase);
            // Made where the box stands when the main thread sends it.
            texts.push_back(item.placed ? item.placed(100, 50) : item.text);
        }
        return texts;
    };
    auto tenth = [](const streamplay_bar &b, outbox &box) {
        streamplay_bar_fill(b, box, 52428, 524288);
    };
    const std::string pre = std::string(c) + " ";
    EXPECT_EQ(sent(true, streamplay_bar_frame),
              std::vector<std::string>{pre + "create rectangle 100 39 168 49 -fill lightblue -tags " +
                                       o + "PBAR\n"});
    // Old and new fill share the STATUS tag, so the delete must come first; after the create it
    // would take the new rectangle away too.
    EXPECT_EQ(sent(true, tenth),
              (std::vector<std::string>{pre + "delete rectangle " + o + "STATUS\n",
                                        pre + "create rectangle 100 39 106 49 -fill red -tags " +
                                            o + "STATUS\n"}));
    EXPECT_EQ(sent(true, streamplay_bar_erase),
              (std::vector<std::string>{pre + "delete rectangle " + o + "PBAR\n",
                                        pre + "delete rectangle " + o + "STATUS\n"}));
    // The plus turns the lambda into a function pointer, since the list's elements need one common
    // type. With shown false even the erase queues nothing.
    for (auto draw : {streamplay_bar_frame, +tenth, streamplay_bar_erase})
        EXPECT_TRUE(sent(false, draw).empty());
}
