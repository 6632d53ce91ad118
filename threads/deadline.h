#pragma once
// The milliseconds left until a steady-clock deadline, for the waits that take an int (a poll,
// a socket wait, a condition wait, a join): whole milliseconds rounded down, 0 once it has
// passed. One conversion, so that every bound counts down alike.
#include <chrono>

inline int ms_until(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
