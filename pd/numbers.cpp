/*
 * Clamps before casting: 2147483647.0f rounds to 2147483648, so >= catches the first overflowing
 * float.
 */
#include "pd/numbers.h"

int truncate_int(float value)
{
    if (!(value == value))
        return 0;
    if (value >= 2147483647.0f)
        return 2147483647;
    if (value <= -2147483648.0f)
        return -2147483647 - 1;
    return static_cast<int>(value);
}
