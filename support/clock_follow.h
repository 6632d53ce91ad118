#pragma once
// streamplay~'s following of the sender's clock (no Pd calls here): from the delay that the
// worker measures each time a page has arrived (what its ring holds then, in seconds at
// Pd's rate), a speed correction for the resampling that holds the delay at a target.
//
// The delay measured is what the ring holds just before a batch of pages comes: the least it
// holds, the margin against running dry. Its least value over the last few seconds is taken,
// so that a batch that the server splits in two (whose second half finds more in the ring)
// does not count; a smoothing that bounds each measurement's pull keeps a batch that comes
// late (a network hiccup) from moving the estimate far; a PI loop
// then trims the speed, wide while it settles and slow once locked, within a clamp. While
// the delay has never left a dead band around the target the correction is exactly 0, so
// that a stream at Pd's rate from a source on our clock still plays sample for sample.
// Pages that beat against the server's (see beat_drop_s) are followed by the delay's troughs,
// which come once a beat, instead.
//
// The correction c is the relative speed at which the stream is consumed: the resampler
// takes (1 + c) stream frames where it would take 1, so a sender whose clock runs fast
// (the delay grows) is answered with c > 0.

struct clock_follow_gains {
    double proportional; // correction per second of delay error
    double integral;     // correction per second of error and per second of time
    double smoothing_s;  // the measurement's time constant
    double pull_s;       // the most one measurement may move the estimate, in error seconds
};

struct clock_follow_settings {
    double dead_band_s = 0.020;
    // The least delay over this long is the measurement: longer than a server's pauses.
    double window_s = 2.0;
    double clamp = 0.01;
    // The measurement's smoothing before the loop engages.
    double idle_smoothing_s = 2.0;
    double idle_pull_s = 0.015;
    // How long after engaging the loop keeps its wide gains, and how many dead bands off
    // the target take it back to them.
    double settle_s = 30.0;
    double resettle_bands = 3.0;
    // Damping 0.8 at 0.15 rad/s while settling (a 0.5% step is taken within half a minute),
    // then critically damped at 0.01 rad/s: batches that come up to 20 ms late move the
    // pitch by less than 100 ppm.
    clock_follow_gains settling{0.24, 0.0225, 0.5, 0.100};
    // A sender whose pages come unevenly (one that encodes in bursts and sends each page as it
    // fills) moves the least delay by more than this from one measurement to the next; the
    // loop then holds (its correction stays) until such steps have been absent this long
    // (longer before it has ever engaged: a calm spell of such a sender on our clock must not
    // start it): following them would swing the pitch, and its band could not be kept anyway.
    double steady_step_s = 0.050;
    double steady_window_s = 8.0;
    double steady_idle_window_s = 30.0;
    // Of measurements before the loop may first engage. The first slope span is cut to end
    // then, so that the sender's drift has been seen once before.
    double steady_first_s = 4.0;
    // The same holds while the least delay, with the loop's own trims taken out, runs faster
    // than this (seconds per second) over `slope_span_s`: no sender the clamp can follow
    // drifts so fast, but pages that beat against the server's (a rise of 15-24 ms/s for
    // 21 s, then a drop) do, and would swing the pitch by the clamp. A loop that engaged
    // within that span goes back to idle (correction 0).
    double steady_slope = 0.012;
    double slope_span_s = 4.0;
    clock_follow_gains tracking{0.02, 0.0001, 10.0, 0.010};
    // Once the slope has held the loop, a fall of the least delay by more than this is the
    // drop of a beat; the least delay measured in the few seconds after it is a trough. The
    // troughs (the delay's lower envelope) come once a beat and follow the sender's clock:
    // their slope is its drift, fitted over the troughs of the last `beat_span_s` (where a
    // trough falls within the beat's 1 s steps moves it by up to 24 ms, in a pattern of three
    // beats at 48 kHz, so a pair alone is coarse), and the correction is that drift plus the
    // troughs' distance from the level they are held at over `beat_pull_s` (counted up to
    // `beat_error_s`).
    double beat_drop_s = 0.2;
    double beat_trough_s = 3.0;
    double beat_span_s = 150.0;
    double beat_pull_s = 120.0;
    double beat_error_s = 0.1;
    // Until the loop engages the correction stays 0. It takes the troughs as they are once
    // the first two show a drift beyond `beat_engage_first`, or more of them one beyond
    // `beat_engage` (on our clock, with batches up to 10 ms late, two gave up to 0.11% and
    // three up to 0.05%); or it pulls them back once two in a row are `beat_band_s` off the
    // first (wider than the dead band: they scatter by 35 ms on our clock).
    double beat_engage_first = 0.0025;
    double beat_engage = 0.001;
    double beat_band_s = 0.050;
    // A trough this far off the line of those before is a late batch, not the sender (taken
    // if the next one agrees with it).
    double beat_outlier_s = 0.1;
    // Without a drop for this long the pages no longer beat: the even loop takes over, its
    // target the delay then.
    double beat_lost_s = 60.0;
    // A loop that has held on steps (see steady_step_s), falls among them, for
    // `uneven_after_s` without ever engaging meets a sender whose pages never come evenly: a
    // server that ends its listeners' pages on their size (4 KiB of music) and sends each
    // with a later write of the sender's makes the delay seen step by up to a page, in a
    // pattern whose least wanders with the music's bitrate. Its crests do not: the highest
    // delay comes of a batch whose last page ended as the sender's write did, whatever the
    // page's length, and a late batch only lowers the delay. The highest delay of each
    // `uneven_window_s` (longer than such a pattern) is taken, and these crests are followed
    // as a beat's troughs are. They still scatter (by 10-20 ms of music through streamsend~,
    // by 40-70 ms of ffmpeg's one-second pages of music, whose leasts scatter less but are
    // lowered by every late batch), so the drift engages only once `uneven_engage_troughs`
    // show it
    // beyond beat_engage, beyond `uneven_engage_sigmas` of its own uncertainty, and by
    // `uneven_evidence_s` over their span; the band only once the line has left the level it
    // showed through `uneven_band_troughs` by more than it is known to.
    double uneven_after_s = 10.0;
    double uneven_window_s = 12.0;
    int uneven_engage_troughs = 4;
    double uneven_engage_sigmas = 3.0;
    double uneven_evidence_s = 0.1;
    int uneven_band_troughs = 6;
};

constexpr int CLOCK_FOLLOW_TROUGHS = 16;

enum class clock_follow_phase {
    idle,     // inside the dead band since the start: no correction at all
    settling, // engaged, wide gains
    tracking, // engaged, slow gains
};

constexpr int CLOCK_FOLLOW_RECENT = 64;

struct clock_follow {
    clock_follow_settings settings;
    // The delays measured within the window, oldest first from `recent_first`.
    double recent_time[CLOCK_FOLLOW_RECENT] = {};
    double recent_delay[CLOCK_FOLLOW_RECENT] = {};
    double recent_untrimmed[CLOCK_FOLLOW_RECENT] = {}; // with the trims up to then put back
    int recent_first = 0, recent_count = 0;
    bool has_least = false;
    double last_least_s = 0;     // the least delay of the measurement before
    double unsteady_at_s = -1e9; // when it last stepped by more than steady_step_s
    // The delay the loop's corrections have taken out since the start, and where the last
    // slope span began (its time, and its least delay with those corrections put back).
    bool has_taken = false;
    double taken_at_s = 0;
    double trimmed_s = 0;
    double first_at_s = 0; // the first measurement: the first span starts once the window is full
    bool has_span = false;
    double span_from_s = 0, span_from_delay_s = 0, span_due_s = 0;
    // Whether the loop was idle as the span began: one that engaged on a rise found too
    // fast goes back to idle.
    clock_follow_phase span_from_phase = clock_follow_phase::idle;
    double target_s = 0;
    bool has_estimate = false;
    double estimate_s = 0; // the smoothed delay
    double last_time_s = 0;
    double integral = 0;   // the correction's integral part
    double correction = 0; // the last one given
    double engaged_at_s = 0;
    clock_follow_phase phase = clock_follow_phase::idle;
    // The beat of pages (see beat_drop_s). `slope_held`: the slope has held the loop since the
    // start, so that a drop is a beat's; `beat`: a drop has been seen, and the troughs rule.
    bool slope_held = false;
    bool beat = false;
    double drop_at_s = 0;         // the last drop
    bool trough_open = false;     // within beat_trough_s of it
    double trough_least_s = 0;    // the least delay since, the trims put back
    double trough_least_at_s = 0;
    // The last trough's least, the trims put back, and its time: the troughs' level now.
    double last_trough_s = 0, last_trough_at_s = 0;
    // The troughs of the last beat_span_s, oldest first, the trims put back.
    double trough_time[CLOCK_FOLLOW_TROUGHS] = {};
    double trough_delay[CLOCK_FOLLOW_TROUGHS] = {};
    double trough_level[CLOCK_FOLLOW_TROUGHS] = {}; // as measured
    int troughs = 0;
    int off_band = 0;          // troughs in a row outside the dead band before engaging
    bool aside = false;        // a trough set aside as off the line, until the next
    double aside_time_s = 0, aside_delay_s = 0, aside_level_s = 0;
    double trough_least_raw_s = 0; // the same least as measured (the trims not put back)
    bool beat_engaged = false; // the correction follows the troughs
    double beat_level_s = 0;   // the level the troughs are held at (trims not put back)
    double beat_drift = 0;     // the sender's, as the troughs show it
    // Pages that never come evenly (see uneven_after_s): the current run of falls (steps
    // down) began at `falling_since_s` and its last was at `last_fall_s`; `uneven`: the
    // crests rule (kept as the troughs), taken from windows that began at `window_from_s`
    // (the highest delay so far, the trims put back and as measured, and its time; and the
    // least, as measured, of this window and of the last, and of each the least with the
    // trims put back and its time). `crest_gap_s`: the crests' level over the least when the
    // level they are held at was set.
    double falling_since_s = 0, last_fall_s = -1e9;
    bool uneven = false;
    double window_from_s = 0;
    double window_crest_s = 0, window_crest_raw_s = 0, window_crest_at_s = 0;
    double window_least_s = 0, last_window_least_s = 0;
    double window_least_untrimmed_s = 0, window_least_at_s = 0; // the trims put back; its time
    double last_least_untrimmed_s = 0, last_least_at_s = 0;
    double crest_gap_s = 0;
};

// A new start (a connection, following turned on): target `target_s`, nothing measured.
void clock_follow_reset(clock_follow &f, double target_s);
// A new target with the loop's state kept (the correction it found still holds).
void clock_follow_retarget(clock_follow &f, double target_s);
// A delay of `measured_s` measured at `now_s` (a monotonic clock, in seconds); returns the
// correction to use from now on.
double clock_follow_update(clock_follow &f, double now_s, double measured_s);
// A delay measured while the target is not yet known: it only shows how evenly the pages
// come (and fills the least window).
void clock_follow_observe(clock_follow &f, double now_s, double measured_s);
// The loop holds: the measurements have stepped unevenly within the steady window.
bool clock_follow_holding(const clock_follow &f);
// The estimate's error against the target (0 before the first measurement).
double clock_follow_error(const clock_follow &f);
// The delay to show: the estimate, or while there is none (the loop holds on uneven pages)
// the least delay of the last measurement; on a beat of pages, the troughs' level now (of
// pages that never come evenly, the least of the last windows, and once followed the least
// that the crests' line leaves).
double clock_follow_shown_delay(const clock_follow &f);
// The target to show: the one set, or the level the troughs are held at (of pages that
// never come evenly, once they are followed).
double clock_follow_shown_target(const clock_follow &f);
