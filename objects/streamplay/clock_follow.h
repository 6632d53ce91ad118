#pragma once
// streamplay~'s following of the sender's clock (no Pd calls here).
//
// A page can never reach us before its audio was made, and every delay on its way (the
// sender's batching, the server's re-paging, the network, a loaded machine) only makes it
// later. So the points (arrival time, stream position received) all lie under one line whose
// slope is the sender's clock, whatever the pattern of pages: the line under which every
// point lies and that passes closest to them (a linear programme; its solution is the edge of
// the points' upper hull over their mean time) is an estimate that queueing cannot bias.
// Its slope is the sender's offset from our clock. One slow first-order loop with the offset
// fed forward trims the resampling to hold the delay where it stood when the offset first
// became sure: no pattern is guessed, and with the offset known the loop has nothing to hunt
// for.
//
// Until the offset is sure (over at least `min_span_s`, its uncertainty at most
// `most_uncertain` and its size beyond `sureness` times that) nothing is trimmed at all, so
// that a sender on our own clock plays sample for sample for good.
//
// The line is fitted to what has come (the stream's seconds received since the start, less
// our seconds since then), so the loop's own trims never enter it. The delay is what the ring
// holds as the line tells it: what it holds after a batch, plus what of the sender's audio
// had not come with it; it is held as it has moved since the start (the line's slope alone
// tells that, so a line that settles lower or higher as better points come moves nothing).
//
// The correction c is the relative speed at which the stream is consumed: the resampler
// takes (1 + c) stream frames where it would take 1, so a sender whose clock runs fast (its
// points rise) is answered with c > 0.

struct clock_follow_settings {
    double clamp = 0.01;       /**< the most the correction may be */
    double plausible = 0.02;   /**< a slope beyond this is no clock (a beat of pages rising) */
    double bin_s = 0.25;       /**< the points kept: the highest of each bin (doubles when full) */
    double min_span_s = 30.0;  /**< the least span of points whose slope may be sure */
    double sureness = 3.0;     /**< the offset's size against its uncertainty, to engage */
    double floor_s = 0.002;    /**< the uncertainty's floor, in seconds over the span */
    double most_uncertain = 0.0003; /**< the most uncertainty the offset may have, to engage */
    double held_since = 0.75;   /**< the slope must have held since this part of the span */
    double time_constant_s = 100.0; /**< the delay loop's */
    double pull = 0.0005;      /**< the most the delay's error adds to the offset fed forward */
};

constexpr int CLOCK_FOLLOW_BINS = 2048;
constexpr int CLOCK_FOLLOW_HISTORY = 512;

struct clock_follow_point {
    double t; /**< seconds since the start */
    double y; /**< the stream's seconds received since the start, less t */
};

struct clock_follow {
    clock_follow_settings settings;
    bool started = false;   /**< a first batch has come */
    double origin_s = 0;    /**< its time: the points' time is counted from it */
    double received_from_s = 0; /**< the stream's seconds received by then */
    double first_after_s = 0;   /**< what the ring held after it */
    double base_s = 0;      /**< the delay shown at the start: asked, or what the ring held */
    double correction = 0;  /**< the last one given */

    clock_follow_point bins[CLOCK_FOLLOW_BINS] = {}; /**< the highest point of each bin */
    int bin_count = 0;
    double bin_width_s = 0; /**< starts at settings.bin_s */
    bool fresh_bin = false; /**< a bin has closed since the last estimate */

    bool has_line = false;  /**< the hull has an edge over the points' mean time */
    double drift = 0;       /**< the line's slope: the sender's offset from our clock */
    double uncertainty = 0; /**< how far the slope may be off */
    double span_s = 0;      /**< of the points */
    /** The slopes found, one a second: a slope is only as sure as it has held over the last
        part of the span (a pattern whose timely pages come seldom tilts the line for a while). */
    double history_t[CLOCK_FOLLOW_HISTORY] = {};
    double history_drift[CLOCK_FOLLOW_HISTORY] = {};
    int history_count = 0, history_next = 0;
    double moved_s = 0;     /**< how far the delay has moved since the start, at the last batch */

    bool engaged = false;   /**< the offset was once sure: the loop trims */
    double target_s = 0;    /**< where to hold the delay, as moved since the start, once engaged */
    double asked_s = 0;     /**< the delay the start aimed at, as asked */
    double target_shift_s = 0; /**< added to the delay at the start by retargets */
};

// A new start (a connection, playback after a refill, following turned on): `asked_s` is the
// delay the start aimed at (0: not asked, the first measured is shown); nothing measured.
void clock_follow_reset(clock_follow &f, double asked_s);
// A new delay asked while playing: the target moves by as much, the offset found is kept.
void clock_follow_retarget(clock_follow &f, double asked_s);
// A batch of pages has come, at `now_s` (a monotonic clock, in seconds): `received_s` of the
// stream (its seconds, counted from any origin) have come in all with it; the ring held
// `before_s` as it began to come and holds `after_s` now (seconds at Pd's rate). Returns the
// correction to use from now on.
double clock_follow_update(clock_follow &f, double now_s, double received_s, double before_s,
                           double after_s);

// What print shows: the target and the delay held (both as what the ring holds just before
// pages come), the sender's offset found and its uncertainty (both relative, 0 until the
// line has an edge).
struct clock_follow_view {
    double target_s, delay_s, offset, uncertainty;
    bool engaged;
};
clock_follow_view clock_follow_shown(const clock_follow &f);
