#pragma once
// Serial numbers for the logical streams that one object writes one after another (no Pd
// calls here).

// What an object remembers of the serial numbers it handed out; all zero before the first.
struct serial_memory {
    int last;    // the previous stream's serial
    int draw;    // the draw it came from
    bool drawn;  // false until the first stream
};

// The serial of a new stream, given a fresh time-seeded `draw`: the draw itself, unless it
// repeats the previous draw (seeded within the same second) or the previous serial, and then
// the number after the previous serial, so that consecutive streams never share one.
int serial_next(serial_memory &memory, int draw);

// serial_next with a draw of the C library's generator seeded with the time in seconds. The
// generator is the process's own: the draws of all threads go one at a time.
int serial_draw(serial_memory &memory);
