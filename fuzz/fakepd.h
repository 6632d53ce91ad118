#pragma once
// A stand-in for the Pd host, so that a fuzz target can run an object unit's own code.
//
// Console lines are formatted like Pd would (so a bad format still shows) and then dropped,
// unless VORBKIT_FUZZ_VERBOSE is set, when they go to stderr. Clocks only remember that they
// are armed; fakepd_run_clocks() fires the armed ones once, as one scheduler pass would.
// dsp_add() keeps the routine and its arguments for fakepd_run_dsp().
#include "m_pd.h"

void fakepd_run_clocks();
// Runs every routine dsp_add() has put on the chain once, as one DSP tick would.
void fakepd_run_dsp();
// Empties the chain (Pd rebuilds it whenever the patch changes).
void fakepd_clear_dsp();
// Console lines printed so far.
unsigned long fakepd_lines();
