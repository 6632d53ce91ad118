/*
 * Derives stream serials from a clock-seeded draw and the caller's memory of the previous one.
 */
#include "codec/serial.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

int serial_next(serial_memory &memory, int draw)
{
    // Three draws of 500 give 500, 501, 502; a new draw of 502 then gives 503, by the test against
    // `last`.
    if (memory.drawn && (draw == memory.draw || draw == memory.last))
        memory.last = static_cast<int>(static_cast<unsigned>(memory.last) + 1u);
    else
        memory.last = draw;
    memory.draw = draw;
    memory.drawn = true;
    return memory.last;
}

int serial_draw(serial_memory &memory)
{
    static std::mutex generator;
    int draw;
    {
        std::lock_guard<std::mutex> guard(generator);
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        draw = std::rand();
    }
    return serial_next(memory, draw);
}
