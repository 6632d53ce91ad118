#include "clock_follow.h"

#include <algorithm>
#include <cmath>

void clock_follow_reset(clock_follow &f, double target_s)
{
    clock_follow_settings settings = f.settings;
    f = clock_follow{};
    f.settings = settings;
    f.target_s = target_s;
}

void clock_follow_retarget(clock_follow &f, double target_s)
{
    // The troughs' level moves with a target set anew.
    if (f.troughs > 0 && f.target_s != 0.0)
        f.beat_level_s += target_s - f.target_s;
    f.target_s = target_s;
    // The way to a new target is settled with the wide gains.
    if (f.phase == clock_follow_phase::tracking) {
        f.phase = clock_follow_phase::settling;
        f.engaged_at_s = f.last_time_s;
    }
}

double clock_follow_error(const clock_follow &f)
{
    return f.has_estimate ? f.estimate_s - f.target_s : 0.0;
}

// A line fitted through the troughs: its slope (the drift they show), the slope's standard
// error, and the point it passes through (their mean time and delay).
struct clock_follow_line {
    double slope = 0, error = 0, at_s = 0, delay_s = 0;
    double scatter = 0; // the troughs' standard deviation about it
    double spread = 0;  // of their times about at_s, summed in squares
    int n = 0;
};

static clock_follow_line clock_follow_fit(const clock_follow &f)
{
    const double *time = f.trough_time, *delay = f.trough_delay;
    const int n = f.troughs;
    clock_follow_line line;
    line.n = n;
    for (int i = 0; i < n; i++) {
        line.at_s += time[i] / n;
        line.delay_s += delay[i] / n;
    }
    double tt = 0, td = 0;
    for (int i = 0; i < n; i++) {
        tt += (time[i] - line.at_s) * (time[i] - line.at_s);
        td += (time[i] - line.at_s) * (delay[i] - line.delay_s);
    }
    if (tt <= 0)
        return line;
    line.spread = tt;
    line.slope = td / tt;
    if (n > 2) {
        double rr = 0;
        for (int i = 0; i < n; i++) {
            const double r = delay[i] - line.delay_s - line.slope * (time[i] - line.at_s);
            rr += r * r;
        }
        line.scatter = std::sqrt(rr / (n - 2));
        line.error = line.scatter / std::sqrt(tt);
    }
    return line;
}

// The troughs' level now, as it would be measured: the last one carried on by the drift
// found (of uneven pages, whose crests scatter, the line through them), less the trims since.
static double clock_follow_trough_now(const clock_follow &f, double now_s)
{
    if (f.uneven) {
        const clock_follow_line line = clock_follow_fit(f);
        return line.delay_s + f.beat_drift * (now_s - line.at_s) - f.trimmed_s;
    }
    return f.last_trough_s + f.beat_drift * (now_s - f.last_trough_at_s) - f.trimmed_s;
}

// The least delay of uneven pages' last window and of the one under way.
static double clock_follow_uneven_least(const clock_follow &f)
{
    return f.troughs > 0 ? std::min(f.window_least_s, f.last_window_least_s) : f.window_least_s;
}

double clock_follow_shown_delay(const clock_follow &f)
{
    // Of uneven pages the margin: once followed, the least that the crests' line leaves
    // (one late batch would move the least of the windows itself).
    if (f.uneven)
        return f.beat_engaged ? clock_follow_trough_now(f, f.taken_at_s) - f.crest_gap_s
                              : clock_follow_uneven_least(f);
    if (f.beat && f.troughs > 0)
        return clock_follow_trough_now(f, f.taken_at_s);
    return f.has_estimate ? f.estimate_s : f.last_least_s;
}

double clock_follow_shown_target(const clock_follow &f)
{
    // Uneven pages' crests are held at a level of their own once followed: shown as the
    // margin they then left.
    if (f.uneven)
        return f.beat_engaged ? f.beat_level_s - f.crest_gap_s : f.target_s;
    return f.beat && f.troughs > 0 ? f.beat_level_s : f.target_s;
}

static void clock_follow_drop_troughs(clock_follow &f, int n)
{
    for (int i = n; i < f.troughs; i++) {
        f.trough_time[i - n] = f.trough_time[i];
        f.trough_delay[i - n] = f.trough_delay[i];
        f.trough_level[i - n] = f.trough_level[i];
    }
    f.troughs -= n;
}

// A trough (of uneven pages, a crest) joins those kept: those older than beat_span_s go,
// but two are kept for a drift.
static void clock_follow_push_trough(clock_follow &f, double at_s, double delay_s,
                                     double level_s)
{
    while (f.troughs > 2 && f.trough_time[0] < at_s - f.settings.beat_span_s)
        clock_follow_drop_troughs(f, 1);
    if (f.troughs == CLOCK_FOLLOW_TROUGHS)
        clock_follow_drop_troughs(f, 1);
    f.trough_time[f.troughs] = at_s;
    f.trough_delay[f.troughs] = delay_s;
    f.trough_level[f.troughs] = level_s;
    f.troughs++;
}

// How far the crests' line passed above the least of the last window, at that least's time
// (taken at any other time, a drifting sender's least would be off by the drift since).
static double clock_follow_crest_gap(const clock_follow &f, const clock_follow_line &line)
{
    return line.delay_s + line.slope * (f.last_least_at_s - line.at_s) - f.last_least_untrimmed_s;
}

// A trough found at `at_s`: `delay_s` with the trims put back, `level_s` as measured; `now_s`
// is when it is known.

static void clock_follow_trough(clock_follow &f, double at_s, double delay_s, double level_s,
                                double now_s)
{
    const clock_follow_settings &s = f.settings;
    if (f.troughs >= 2) {
        const int last = f.troughs - 1;
        const double line = f.trough_delay[last] + f.beat_drift * (at_s - f.trough_time[last]);
        if (std::fabs(delay_s - line) > s.beat_outlier_s) {
            if (!f.aside ||
                std::fabs(delay_s - f.aside_delay_s - f.beat_drift * (at_s - f.aside_time_s)) >
                    s.beat_outlier_s) {
                // A late batch, or the sender has changed: the next trough tells.
                f.aside = true;
                f.aside_time_s = at_s;
                f.aside_delay_s = delay_s;
                f.aside_level_s = level_s;
                return;
            }
            // Two agree off the old line: the line starts again from them.
            f.troughs = 1;
            f.trough_time[0] = f.aside_time_s;
            f.trough_delay[0] = f.aside_delay_s;
            f.trough_level[0] = f.aside_level_s;
        }
    }
    f.aside = false;
    f.last_trough_s = delay_s;
    f.last_trough_at_s = at_s;
    clock_follow_push_trough(f, at_s, delay_s, level_s);
    if (f.troughs == 1 && !f.beat_engaged) {
        // Held where the start put them (moving them would trim a sender on our clock).
        f.beat_level_s = level_s;
        f.off_band = 0;
        return;
    }
    const clock_follow_line line = clock_follow_fit(f);
    f.beat_drift = std::clamp(line.slope, -s.clamp, s.clamp);
    if (f.beat_engaged)
        return;
    f.off_band = std::fabs(level_s - f.beat_level_s) > s.beat_band_s ? f.off_band + 1 : 0;
    if (std::fabs(f.beat_drift) > (f.troughs == 2 ? s.beat_engage_first : s.beat_engage)) {
        // A drift clearly beyond our clock's: the troughs are taken where they are now.
        f.beat_engaged = true;
        f.beat_level_s = level_s + f.beat_drift * (now_s - at_s);
    } else if (f.off_band >= 2) {
        f.beat_engaged = true;
    }
}

// Back to idle with no correction: an engagement that followed the pages' pattern, not
// the sender's clock.
static void clock_follow_disengage(clock_follow &f)
{
    f.phase = clock_follow_phase::idle;
    f.correction = 0;
    f.integral = 0;
}

// The troughs no longer rule: the even loop goes on from the drift they found (if they were
// followed), its target the least delay now.
static void clock_follow_to_even(clock_follow &f, double now_s, double least_s)
{
    f.troughs = 0;
    f.target_s = least_s;
    f.has_estimate = false;
    if (f.beat_engaged) {
        f.beat_engaged = false;
        f.phase = clock_follow_phase::tracking;
        f.engaged_at_s = now_s;
        f.integral = std::clamp(f.beat_drift, -f.settings.clamp, f.settings.clamp);
    }
}

// Finds the drops of a beat and the troughs after them.
static void clock_follow_beat(clock_follow &f, double now_s, double measured_s, double least_s)
{
    const clock_follow_settings &s = f.settings;
    if (f.uneven)
        return;
    if (f.slope_held && f.has_least && least_s < f.last_least_s - s.beat_drop_s) {
        if (!f.beat) {
            f.beat = true;
            f.troughs = 0;
            f.aside = false;
            // An engagement of the even loop that has not yet settled was on the beat's
            // rise, not on the sender's clock (a loaded worker sees that rise slow enough to
            // engage, and the slope then holds it at the clamp): it is undone, and the
            // troughs rule from here. One that had settled keeps the drift it found.
            if (f.phase == clock_follow_phase::settling)
                clock_follow_disengage(f);
        }
        f.drop_at_s = now_s;
        f.trough_open = true;
        f.trough_least_s = measured_s + f.trimmed_s;
        f.trough_least_raw_s = measured_s;
        f.trough_least_at_s = now_s;
        return;
    }
    if (f.trough_open && now_s - f.drop_at_s >= s.beat_trough_s) {
        f.trough_open = false;
        clock_follow_trough(f, f.trough_least_at_s, f.trough_least_s, f.trough_least_raw_s,
                            now_s);
    }
    if (f.trough_open) {
        if (measured_s + f.trimmed_s < f.trough_least_s) {
            f.trough_least_s = measured_s + f.trimmed_s;
            f.trough_least_raw_s = measured_s;
            f.trough_least_at_s = now_s;
        }
    }
    if (f.beat && now_s - f.drop_at_s > s.beat_lost_s) {
        // The pages no longer beat: the even loop goes on from the drift found, and holds the
        // delay where it is now (what the beat took out of it is back: pulling that out of a
        // sender on our clock would trim it, and the loop would swing on the way).
        f.beat = false;
        f.slope_held = false;
        clock_follow_to_even(f, now_s, least_s);
    }
}

// A window of uneven pages has ended at `now_s`: its crest joins the troughs, and the drift
// or the band may engage.
static void clock_follow_uneven_window(clock_follow &f, double now_s)
{
    const clock_follow_settings &s = f.settings;
    clock_follow_push_trough(f, f.window_crest_at_s, f.window_crest_s, f.window_crest_raw_s);
    const clock_follow_line line = clock_follow_fit(f);
    f.beat_drift = std::clamp(line.slope, -s.clamp, s.clamp);
    if (f.beat_engaged)
        return;
    // A drift only once the line has moved clearly over its span; the band only once the
    // line has left the level it showed.
    const double now_level = clock_follow_trough_now(f, now_s);
    const double span = f.trough_time[f.troughs - 1] - f.trough_time[0];
    if (f.troughs >= s.uneven_engage_troughs && std::fabs(line.slope) > s.beat_engage &&
        std::fabs(line.slope) * span > s.uneven_evidence_s &&
        std::fabs(line.slope) > s.uneven_engage_sigmas * line.error) {
        f.beat_engaged = true;
        f.beat_level_s = now_level;
        f.crest_gap_s = clock_follow_crest_gap(f, line);
    } else if (f.troughs == s.uneven_band_troughs) {
        f.beat_level_s = now_level;
        f.crest_gap_s = clock_follow_crest_gap(f, line);
    } else if (f.troughs > s.uneven_band_troughs) {
        // The band is widened to what the line's level now is known to (music's crests
        // may scatter by tens of milliseconds).
        const double from_mean = now_s - line.at_s;
        const double known =
            line.scatter * std::sqrt(1.0 / line.n + from_mean * from_mean / line.spread);
        if (std::fabs(now_level - f.beat_level_s) >
            std::max(s.beat_band_s, s.uneven_engage_sigmas * known))
            f.beat_engaged = true;
    }
}

// Takes crests of pages that never come evenly (see uneven_after_s), and gives them up once
// the pages have come evenly for beat_lost_s.
static void clock_follow_uneven(clock_follow &f, double now_s, double measured_s, double least_s)
{
    const clock_follow_settings &s = f.settings;
    auto open_window = [&] {
        f.window_from_s = now_s;
        f.window_crest_s = measured_s + f.trimmed_s;
        f.window_crest_raw_s = measured_s;
        f.window_crest_at_s = now_s;
        f.window_least_s = measured_s;
        f.window_least_untrimmed_s = measured_s + f.trimmed_s;
        f.window_least_at_s = now_s;
    };
    if (!f.uneven) {
        // Not from an engagement of the even loop that has settled: it keeps the drift it
        // found. From a beat whose troughs rule, whose drops are a beat apart, so that such a
        // run shows the drops to have been the music's: the correction holds until the
        // crests rule.
        if ((f.phase == clock_follow_phase::tracking && !f.beat_engaged) || !f.has_least ||
            now_s - f.last_fall_s > s.steady_window_s ||
            now_s - f.falling_since_s < s.uneven_after_s)
            return;
        f.uneven = true;
        f.beat = false;
        f.beat_engaged = false;
        f.trough_open = false;
        f.troughs = 0;
        f.aside = false;
        open_window();
        return;
    }
    if (now_s - f.window_from_s >= s.uneven_window_s) {
        f.last_window_least_s = f.window_least_s;
        f.last_least_untrimmed_s = f.window_least_untrimmed_s;
        f.last_least_at_s = f.window_least_at_s;
        clock_follow_uneven_window(f, now_s);
        open_window();
    } else {
        if (measured_s < f.window_least_s) {
            f.window_least_s = measured_s;
            f.window_least_untrimmed_s = measured_s + f.trimmed_s;
            f.window_least_at_s = now_s;
        }
        if (measured_s + f.trimmed_s > f.window_crest_s) {
            f.window_crest_s = measured_s + f.trimmed_s;
            f.window_crest_raw_s = measured_s;
            f.window_crest_at_s = now_s;
        }
    }
    if (now_s - f.last_fall_s > s.beat_lost_s) {
        // Even at last: the even loop goes on from the drift found, from the delay now.
        f.uneven = false;
        clock_follow_to_even(f, now_s, least_s);
    }
}

// The least delay within the window, `delay_s` at `now_s` included; into `untrimmed_s` the
// least of the same delays with the loop's trims up to each one's time put back.
static double clock_follow_least(clock_follow &f, double now_s, double delay_s,
                                 double *untrimmed_s)
{
    while (f.recent_count > 0 &&
           (f.recent_time[f.recent_first] < now_s - f.settings.window_s ||
            f.recent_count == CLOCK_FOLLOW_RECENT)) {
        f.recent_first = (f.recent_first + 1) % CLOCK_FOLLOW_RECENT;
        f.recent_count--;
    }
    int at = (f.recent_first + f.recent_count) % CLOCK_FOLLOW_RECENT;
    f.recent_time[at] = now_s;
    f.recent_delay[at] = delay_s;
    f.recent_untrimmed[at] = delay_s + f.trimmed_s;
    f.recent_count++;
    double least = delay_s, least_untrimmed = delay_s + f.trimmed_s;
    for (int i = 0; i < f.recent_count; i++) {
        const int k = (f.recent_first + i) % CLOCK_FOLLOW_RECENT;
        least = std::min(least, f.recent_delay[k]);
        least_untrimmed = std::min(least_untrimmed, f.recent_untrimmed[k]);
    }
    *untrimmed_s = least_untrimmed;
    return least;
}

static double clock_follow_steady_window(const clock_follow &f)
{
    return f.phase == clock_follow_phase::idle ? f.settings.steady_idle_window_s
                                               : f.settings.steady_window_s;
}

bool clock_follow_holding(const clock_follow &f)
{
    return f.last_time_s - f.unsteady_at_s < clock_follow_steady_window(f);
}

// Takes a measurement into the least window and the steadiness record: the least delay.
static double clock_follow_take(clock_follow &f, double now_s, double measured_s)
{
    const clock_follow_settings &s = f.settings;
    if (f.has_taken)
        f.trimmed_s += f.correction * (now_s - f.taken_at_s);
    f.has_taken = true;
    f.taken_at_s = now_s;
    // And what it would be without the loop's corrections: how the sender drifts.
    double untrimmed_s = 0;
    const double delay_s = clock_follow_least(f, now_s, measured_s, &untrimmed_s);
    if (!f.has_least) {
        // Nothing known of the sender yet: a few seconds of even pages before engaging.
        f.unsteady_at_s = now_s - clock_follow_steady_window(f) + s.steady_first_s;
        f.first_at_s = now_s;
    } else if (std::fabs(delay_s - f.last_least_s) > s.steady_step_s) {
        f.unsteady_at_s = now_s;
        // A run of falls goes on while each comes within the steady window of the last (a
        // beat's rise steps up alone, and its drops are a beat apart).
        if (delay_s < f.last_least_s) {
            if (now_s - f.last_fall_s > s.steady_window_s)
                f.falling_since_s = now_s;
            f.last_fall_s = now_s;
        }
    }
    if (!f.has_span) {
        // The least of a window that is not yet full lags less than it will.
        if (now_s - f.first_at_s >= s.window_s) {
            f.has_span = true;
            f.span_from_s = now_s;
            f.span_from_delay_s = untrimmed_s;
            f.span_due_s = std::max(f.first_at_s + s.steady_first_s, now_s + 1.0);
            f.span_from_phase = f.phase;
        }
    } else if (now_s >= f.span_due_s) {
        if (std::fabs(untrimmed_s - f.span_from_delay_s) > s.steady_slope * (now_s - f.span_from_s)) {
            f.unsteady_at_s = now_s;
            f.slope_held = true;
            // Engaged on that rise: the engagement is undone.
            if (f.phase != clock_follow_phase::idle && f.engaged_at_s >= f.span_from_s &&
                f.span_from_phase == clock_follow_phase::idle)
                clock_follow_disengage(f);
        }
        f.span_from_s = now_s;
        f.span_from_delay_s = untrimmed_s;
        f.span_due_s = now_s + s.slope_span_s;
        f.span_from_phase = f.phase;
    }
    clock_follow_beat(f, now_s, measured_s, delay_s);
    clock_follow_uneven(f, now_s, measured_s, delay_s);
    f.has_least = true;
    f.last_least_s = delay_s;
    return delay_s;
}

void clock_follow_observe(clock_follow &f, double now_s, double measured_s)
{
    clock_follow_take(f, now_s, measured_s);
}

double clock_follow_update(clock_follow &f, double now_s, double measured_s)
{
    const clock_follow_settings &s = f.settings;
    const double delay_s = clock_follow_take(f, now_s, measured_s);
    if (f.beat || f.uneven) {
        // The troughs rule; until they are followed, the correction holds (none, if the loop
        // never engaged).
        f.has_estimate = false;
        f.last_time_s = now_s;
        if (!f.beat_engaged)
            return f.correction;
        const double error = std::clamp(clock_follow_trough_now(f, now_s) - f.beat_level_s,
                                        -s.beat_error_s, s.beat_error_s);
        f.correction = std::clamp(f.beat_drift + error / s.beat_pull_s, -s.clamp, s.clamp);
        f.integral = std::clamp(f.beat_drift, -s.clamp, s.clamp);
        return f.correction;
    }
    if (now_s - f.unsteady_at_s < clock_follow_steady_window(f)) {
        // The estimate starts again from the measurements after the steps.
        f.has_estimate = false;
        f.last_time_s = now_s;
        return f.correction;
    }
    if (!f.has_estimate) {
        f.has_estimate = true;
        f.estimate_s = delay_s;
        f.last_time_s = now_s;
    }
    // A long gap (no pages for a while) counts as one second: the loop never leaps.
    const double dt = std::clamp(now_s - f.last_time_s, 0.0, 1.0);
    f.last_time_s = now_s;
    // Before engaging, each measurement pulls the estimate less: one late batch must not
    // start the loop.
    const bool idle = f.phase == clock_follow_phase::idle;
    const clock_follow_gains &g =
        f.phase == clock_follow_phase::tracking ? s.tracking : s.settling;
    const double smoothing = idle ? s.idle_smoothing_s : g.smoothing_s;
    const double pull = idle ? s.idle_pull_s : g.pull_s;
    const double weight = 1.0 - std::exp(-dt / smoothing);
    f.estimate_s += weight * std::clamp(delay_s - f.estimate_s, -pull, pull);

    const double error = f.estimate_s - f.target_s;
    if (f.phase == clock_follow_phase::idle) {
        if (std::fabs(error) <= s.dead_band_s)
            return f.correction = 0.0;
        f.phase = clock_follow_phase::settling;
        f.engaged_at_s = now_s;
    } else if (f.phase == clock_follow_phase::settling && now_s - f.engaged_at_s >= s.settle_s) {
        f.phase = clock_follow_phase::tracking;
    } else if (f.phase == clock_follow_phase::tracking &&
               std::fabs(error) > s.resettle_bands * s.dead_band_s) {
        // Far off (a sender that changed its clock, a long stall): the slow gains would
        // take too long, and their bounded pull could not follow.
        f.phase = clock_follow_phase::settling;
        f.engaged_at_s = now_s;
    }
    const clock_follow_gains &k =
        f.phase == clock_follow_phase::tracking ? s.tracking : s.settling;
    // The integral alone is held within the clamp, so that it never winds up beyond it.
    f.integral = std::clamp(f.integral + k.integral * error * dt, -s.clamp, s.clamp);
    f.correction = std::clamp(f.integral + k.proportional * error, -s.clamp, s.clamp);
    return f.correction;
}
