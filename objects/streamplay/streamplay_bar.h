#pragma once
// The fill bar of streamplay~ (no Pd calls here): a light blue frame of 68 by 10 pixels just
// above the box, and over it the ring's fill, red below an eighth, light green from there.
// Its Tk commands go to the canvas as the outbox's gui items, made on the main thread where
// the box stands then, so that the bar follows a box that was moved.
#include "threads/outbox.h"

#include <array>
#include <cstddef>
#include <string>

struct streamplay_bar {
    bool shown = false;      // the object's first creation argument
    void *canvas = nullptr;  // the canvas the box stands on
    const void *owner = nullptr; // the object: its address names the bar's Tk items
};

// The width in pixels of `fill` samples of `size` over the 68-pixel frame, and whether that
// fill is red (less than an eighth).
int streamplay_bar_width(size_t fill, size_t size);
bool streamplay_bar_red(size_t fill, size_t size);

// Once a connection's decoder is set up: the frame (only while the window is open).
void streamplay_bar_frame(const streamplay_bar &bar, outbox &box);
// After each fill step: the fill, replacing the one before (only while the window is open).
void streamplay_bar_fill(const streamplay_bar &bar, outbox &box, size_t fill, size_t size);
// At the end of a connection: both, also while the window is closed.
void streamplay_bar_erase(const streamplay_bar &bar, outbox &box);
// The two commands of streamplay_bar_erase, for a caller that sends them itself.
std::array<std::string, 2> streamplay_bar_erase_commands(const streamplay_bar &bar);
