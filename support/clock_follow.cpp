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
    // The troughs move with the target, once their level is known.
    if (f.trough_target_known && f.target_s != 0.0)
        f.trough_target_s += target_s - f.target_s;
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

// The least delay within the window, `delay_s` at `now_s` included.
static double clock_follow_least(clock_follow &f, double now_s, double delay_s)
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
    f.recent_count++;
    double least = delay_s;
    for (int i = 0; i < f.recent_count; i++)
        least = std::min(least, f.recent_delay[(f.recent_first + i) % CLOCK_FOLLOW_RECENT]);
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
    const double delay_s = clock_follow_least(f, now_s, measured_s);
    if (!f.has_least) {
        // Nothing known of the sender yet: a few seconds of even pages before engaging.
        f.unsteady_at_s = now_s - clock_follow_steady_window(f) + s.steady_first_s;
    } else if (std::fabs(delay_s - f.last_least_s) > s.steady_step_s) {
        f.unsteady_at_s = now_s;
        f.stepped_at_s = now_s;
    }
    f.has_least = true;
    f.last_least_s = delay_s;
    return delay_s;
}

// A block's least has been found: the trough `delay_s` at `at_s`, `played` the integral
// of the correction then.
static void clock_follow_trough(clock_follow &f, double delay_s, double at_s, double played)
{
    const clock_follow_settings &s = f.settings;
    if (f.troughs > 0 && at_s > f.trough_at_s) {
        const double dt = at_s - f.trough_at_s;
        const double mean_correction = (played - f.trough_played) / dt;
        if (f.has_drift) {
            // Off the line of the troughs before: a late batch, unless it happens twice.
            const double expected = f.trough_s + (f.drift - mean_correction) * dt;
            if (std::fabs(delay_s - expected) > s.trough_outlier_s && ++f.off_line < 2)
                return;
            if (f.off_line >= 2) {
                f.off_line = 0;
                f.trough_s = delay_s;
                f.trough_at_s = at_s;
                f.trough_played = played;
                return;
            }
        }
        f.off_line = 0;
        // The delay grows by the sender's drift less the correction played.
        const double found = (delay_s - f.trough_s) / dt + mean_correction;
        if (!f.has_drift)
            f.drift = std::clamp(found, -s.clamp, s.clamp);
        else
            f.drift += s.trough_drift_weight * std::clamp(found - f.drift, -s.trough_drift_pull, s.trough_drift_pull);
        f.has_drift = true;
    }
    if (!f.trough_target_known) {
        f.trough_target_known = true;
        f.trough_target_s = delay_s;
    }
    f.off_band = std::fabs(delay_s - f.trough_target_s) > s.dead_band_s ? f.off_band + 1 : 0;
    f.troughs++;
    f.trough_s = delay_s;
    f.trough_at_s = at_s;
    f.trough_played = played;
}

// Every measurement goes into the blocks whose least are the troughs.
static void clock_follow_blocks(clock_follow &f, double now_s, double measured_s)
{
    f.played += f.correction * std::max(0.0, now_s - f.played_at_s);
    f.played_at_s = now_s;
    if (f.block_open && now_s - f.block_start_s >= f.settings.trough_block_s) {
        clock_follow_trough(f, f.block_least_s, f.block_least_at_s, f.block_least_played);
        f.block_open = false;
    }
    if (!f.block_open || measured_s < f.block_least_s) {
        if (!f.block_open)
            f.block_start_s = now_s;
        f.block_open = true;
        f.block_least_s = measured_s;
        f.block_least_at_s = now_s;
        f.block_least_played = f.played;
    }
}

void clock_follow_observe(clock_follow &f, double now_s, double measured_s)
{
    clock_follow_take(f, now_s, measured_s);
    clock_follow_blocks(f, now_s, measured_s);
}

// While the pages come unevenly: the correction from the troughs.
static double clock_follow_uneven(clock_follow &f, double now_s)
{
    const clock_follow_settings &s = f.settings;
    f.has_estimate = false;
    f.last_time_s = now_s;
    if (!f.trough_target_known)
        return f.correction; // held until the troughs' level is known
    const double error = f.trough_s - f.trough_target_s;
    f.estimate_s = f.target_s + error;
    if (f.phase == clock_follow_phase::idle) {
        // Engaged by two troughs in a row outside the dead band, or by one and a drift
        // clearly beyond what the troughs' own unevenness shows on our clock.
        const bool drifting = f.has_drift && std::fabs(f.drift) > s.trough_drift_engage;
        if (f.off_band < 2 && !(f.off_band >= 1 && drifting))
            return f.correction = 0.0;
        f.phase = clock_follow_phase::tracking;
        f.locked = true;
        f.engaged_at_s = now_s;
    }
    if (!f.has_drift)
        return f.correction;
    const double pull = std::clamp(error, -s.trough_error_s, s.trough_error_s) / s.trough_pull_s;
    f.correction = std::clamp(f.drift + pull, -s.clamp, s.clamp);
    // The even loop goes on from the drift found, should the pages come evenly again.
    f.integral = std::clamp(f.drift, -s.clamp, s.clamp);
    return f.correction;
}

double clock_follow_update(clock_follow &f, double now_s, double measured_s)
{
    const clock_follow_settings &s = f.settings;
    const double delay_s = clock_follow_take(f, now_s, measured_s);
    clock_follow_blocks(f, now_s, measured_s);
    const bool uneven = now_s - f.stepped_at_s < s.uneven_window_s;
    if (uneven != f.uneven) {
        f.uneven = uneven;
        if (uneven) {
            // The troughs start again from a block wholly of uneven pages: their level is
            // not that of the even ones. The drift found still holds.
            f.troughs = 0;
            f.block_open = false;
            f.trough_target_known = false;
            f.off_band = 0;
            f.off_line = 0;
            clock_follow_blocks(f, now_s, measured_s);
            if (f.locked) {
                // The drift it had found holds until the troughs show it; not the pull
                // towards the target, which the swings would have set.
                f.correction = f.integral;
            } else {
                // Engaged by what was the rise of a swing (a link whose pages beat against
                // the sender's flushes rises for 20 s before its first drop): undone.
                f.phase = clock_follow_phase::idle;
                f.correction = 0;
                f.integral = 0;
            }
        }
    }
    if (uneven)
        return clock_follow_uneven(f, now_s);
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
        f.locked = true;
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
