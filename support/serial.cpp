/*
 * Counts up while a draw repeats: 5, 5, 5 gives 5, 6, 7.
 */
#include "serial.h"

int serial_next(serial_memory &memory, int draw)
{
    // Unsigned addition avoids signed overflow at INT_MAX.
    if (memory.drawn && draw == memory.draw)
        memory.last = static_cast<int>(static_cast<unsigned>(memory.last) + 1u);
    else
        memory.last = draw;
    memory.draw = draw;
    memory.drawn = true;
    return memory.last;
}
