/*
 * Turns the ring's fill level into Tk canvas commands and queues them on an outbox. The frame and
 * the fill hand over callbacks that format their text only when called with a position, so they
 * capture plain numbers and a string literal, never the bar itself. The owner's address plus PBAR
 * or STATUS forms the tag, the only link between drawing and deleting: both must spell it alike.
 */
#include "objects/streamplay/streamplay_bar.h"

#include <cstdarg>
#include <cstdio>

static constexpr int BAR_WIDTH = 68;

int streamplay_bar_width(size_t fill, size_t size)
{
    // Rounds down after widening, so the product cannot overflow: 131072 of 262144 gives 34
    // pixels.
    return size > 0 ? static_cast<int>(static_cast<unsigned long long>(fill) * BAR_WIDTH / size)
                    : 0;
}

bool streamplay_bar_red(size_t fill, size_t size)
{
    return fill < size / 8;
}

static unsigned long streamplay_bar_handle(const void *p)
{
    return reinterpret_cast<unsigned long>(p);
}

static std::string streamplay_bar_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static std::string streamplay_bar_text(const char *fmt, ...)
{
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

void streamplay_bar_frame(const streamplay_bar &bar, outbox &box)
{
    if (!bar.shown)
        return;
    unsigned long canvas = streamplay_bar_handle(bar.canvas);
    unsigned long self = streamplay_bar_handle(bar.owner);
    box.gui_placed(bar.canvas, true, [canvas, self](int x, int y) {
        return streamplay_bar_text(
            ".x%lx.c create rectangle %d %d %d %d -fill lightblue -tags %lxPBAR\n", canvas, x,
            y - 11, x + BAR_WIDTH, y - 1, self);
    });
}

void streamplay_bar_fill(const streamplay_bar &bar, outbox &box, size_t fill, size_t size)
{
    if (!bar.shown || size == 0)
        return;
    // A fill above the size would draw past the frame's right edge.
    fill = fill < size ? fill : size;
    unsigned long canvas = streamplay_bar_handle(bar.canvas);
    unsigned long self = streamplay_bar_handle(bar.owner);
    int width = streamplay_bar_width(fill, size);
    const char *colour = streamplay_bar_red(fill, size) ? "red" : "lightgreen";
    // The delete goes first because the new rectangle carries the same tag and would be removed by
    // a later one.
    box.gui(bar.canvas, true, ".x%lx.c delete rectangle %lxSTATUS\n", canvas, self);
    box.gui_placed(bar.canvas, true, [canvas, self, width, colour](int x, int y) {
        return streamplay_bar_text(
            ".x%lx.c create rectangle %d %d %d %d -fill %s -tags %lxSTATUS\n", canvas, x, y - 11,
            x + width, y - 1, colour, self);
    });
}

// Does not look at bar.shown; that test is left to the caller, as streamplay_bar_erase makes it.
std::array<std::string, 2> streamplay_bar_erase_commands(const streamplay_bar &bar)
{
    char text[2][96];
    unsigned long canvas = streamplay_bar_handle(bar.canvas);
    unsigned long self = streamplay_bar_handle(bar.owner);
    std::snprintf(text[0], sizeof text[0], ".x%lx.c delete rectangle %lxPBAR\n", canvas, self);
    std::snprintf(text[1], sizeof text[1], ".x%lx.c delete rectangle %lxSTATUS\n", canvas, self);
    return {text[0], text[1]};
}

void streamplay_bar_erase(const streamplay_bar &bar, outbox &box)
{
    if (!bar.shown)
        return;
    for (const std::string &command : streamplay_bar_erase_commands(bar))
        box.gui(bar.canvas, false, "%s", command.c_str());
}
