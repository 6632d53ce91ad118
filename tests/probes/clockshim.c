/* LD_PRELOAD shim that makes a Pd run on a clock faster or slower than the machine's: the
 * time gettimeofday returns advances VORBKIT_CLOCK_SCALE times as fast as real time (1.005:
 * 0.5% fast), counted from the moment the shim is loaded. Two Pd processes on one machine
 * share one clock; with this, one of them acts as a sender whose sound card runs off.
 *
 * Pd 0.53 without a sound device (-nosound, no -batch) starts each DSP tick once
 * gettimeofday has passed the tick's logical time, so its sample rate in real time follows
 * the scale. The monotonic clocks (clock_gettime) are left alone: Pd does not read them, and
 * the library's workers use them only for timeouts.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>

typedef int (*gettimeofday_fn)(struct timeval *, void *);

static gettimeofday_fn next_gettimeofday;
static double scale = 1.0;
static int64_t origin_us; /* real time at load, in microseconds since the epoch */

static int64_t microseconds(const struct timeval *tv)
{
    return (int64_t)tv->tv_sec * 1000000 + tv->tv_usec;
}

__attribute__((constructor)) static void clockshim_load(void)
{
    next_gettimeofday = (gettimeofday_fn)dlsym(RTLD_NEXT, "gettimeofday");
    const char *text = getenv("VORBKIT_CLOCK_SCALE");
    if (text) {
        char *end = NULL;
        double value = strtod(text, &end);
        /* Anything but a plain positive factor leaves the clock as it is. */
        if (end != text && *end == '\0' && value > 0.5 && value < 2.0)
            scale = value;
    }
    struct timeval now;
    if (next_gettimeofday && next_gettimeofday(&now, NULL) == 0)
        origin_us = microseconds(&now);
}

int gettimeofday(struct timeval *tv, void *tz)
{
    gettimeofday_fn next = next_gettimeofday;
    if (!next) /* called before the constructor ran (from another preloaded constructor) */
        next = (gettimeofday_fn)dlsym(RTLD_NEXT, "gettimeofday");
    int rc = next(tv, tz);
    /* (tv is never null from Pd, and glibc declares it so.) */
    if (rc != 0 || scale == 1.0 || origin_us == 0)
        return rc;
    /* Scale the time since load, kept small, so a double holds it to well under 1 us. */
    int64_t since = microseconds(tv) - origin_us;
    int64_t scaled = origin_us + (int64_t)((double)since * scale);
    tv->tv_sec = (time_t)(scaled / 1000000);
    tv->tv_usec = (suseconds_t)(scaled % 1000000);
    return rc;
}
