#pragma once
// Numbers from Pd arrive as floats and are stored as integers by truncation toward zero.

// `value` truncated toward zero; NaN gives 0, and values beyond int's range (whose plain
// conversion is undefined) are held at its ends.
int truncate_int(float value);
