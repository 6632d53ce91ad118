#include "objects/streamplay/clock_follow.h"

#include <algorithm>
#include <array>
#include <cmath>

void clock_follow_reset(clock_follow &f, double asked_s)
{
    clock_follow_settings settings = f.settings;
    f = clock_follow{};
    f.settings = settings;
    f.bin_width_s = settings.bin_s;
    f.asked_s = asked_s;
}

void clock_follow_retarget(clock_follow &f, double asked_s)
{
    const double shift = asked_s > 0 && f.asked_s > 0 ? asked_s - f.asked_s : 0.0;
    f.asked_s = asked_s;
    if (f.engaged)
        f.target_s += shift;
    else
        f.target_shift_s += shift;
}

// A bin's point is the one highest over the line found so far (over a bin of a quarter second
// the slope would hardly choose another).
static double clock_follow_height(const clock_follow &f, const clock_follow_point &p)
{
    return p.y - f.drift * p.t;
}

static void clock_follow_coarsen(clock_follow &f)
{
    f.bin_width_s *= 2;
    int n = 0;
    for (int i = 0; i < f.bin_count; i++) {
        const clock_follow_point &p = f.bins[i];
        if (n > 0 && std::floor(f.bins[n - 1].t / f.bin_width_s) == std::floor(p.t / f.bin_width_s)) {
            if (clock_follow_height(f, p) > clock_follow_height(f, f.bins[n - 1]))
                f.bins[n - 1] = p;
        } else {
            f.bins[n++] = p;
        }
    }
    f.bin_count = n;
}

static void clock_follow_add(clock_follow &f, clock_follow_point p)
{
    if (f.bin_count > 0) {
        clock_follow_point &last = f.bins[f.bin_count - 1];
        if (std::floor(last.t / f.bin_width_s) == std::floor(p.t / f.bin_width_s)) {
            if (clock_follow_height(f, p) > clock_follow_height(f, last))
                last = p;
            return;
        }
        f.fresh_bin = true;
    }
    while (f.bin_count == CLOCK_FOLLOW_BINS)
        clock_follow_coarsen(f);
    f.bins[f.bin_count++] = p;
}

// Which way b lies from the line through o and a: > 0 above it.
static double clock_follow_turn(const clock_follow_point &o, const clock_follow_point &a,
                                const clock_follow_point &b)
{
    return (a.t - o.t) * (b.y - o.y) - (a.y - o.y) * (b.t - o.t);
}

// The line under which every point lies that passes closest to them: of the points' upper
// hull, the edge over their mean time. Its uncertainty: how far the best point of each
// quarter of the span lies under it (each quarter has points near the true line, or the
// slope cannot be told yet), over half the span.
static void clock_follow_estimate(clock_follow &f)
{
    const int n = f.bin_count;
    f.has_line = false;
    if (n < 2)
        return;
    std::array<int, CLOCK_FOLLOW_BINS> hull;
    int h = 0;
    double mean = 0;
    for (int i = 0; i < n; i++) {
        while (h >= 2 && clock_follow_turn(f.bins[hull[h - 2]], f.bins[hull[h - 1]], f.bins[i]) >= 0)
            h--;
        hull[h++] = i;
        mean += f.bins[i].t / n;
    }
    int j = 0;
    while (j + 2 < h && f.bins[hull[j + 1]].t <= mean)
        j++;
    const clock_follow_point &a = f.bins[hull[j]], &b = f.bins[hull[j + 1]];
    const double slope = (b.y - a.y) / (b.t - a.t);
    const double at0 = a.y - slope * a.t;
    const double first = f.bins[0].t, span = f.bins[n - 1].t - first;
    std::array<double, 4> least;
    least.fill(1e9);
    for (int i = 0; i < n; i++) {
        const clock_follow_point &p = f.bins[i];
        const int k = std::min(3, static_cast<int>(4 * (p.t - first) / span));
        least[k] = std::min(least[k], slope * p.t + at0 - p.y);
    }
    const double worst = *std::max_element(least.begin(), least.end());
    f.has_line = true;
    f.drift = slope;
    f.span_s = span;
    double moved = 0;
    for (int i = 0; i < f.history_count; i++)
        if (f.history_t[i] >= first + span * f.settings.held_since)
            moved = std::max(moved, std::fabs(f.history_drift[i] - slope));
    f.uncertainty = std::max(moved, 2 * (worst + f.settings.floor_s) / span);
    const double last = f.history_count > 0
                            ? f.history_t[(f.history_next + CLOCK_FOLLOW_HISTORY - 1) % CLOCK_FOLLOW_HISTORY]
                            : -1e9;
    const double now = f.bins[n - 1].t;
    if (now - last >= 1.0) {
        f.history_t[f.history_next] = now;
        f.history_drift[f.history_next] = slope;
        f.history_next = (f.history_next + 1) % CLOCK_FOLLOW_HISTORY;
        f.history_count = std::min(f.history_count + 1, CLOCK_FOLLOW_HISTORY);
    }
}

// How far the delay has moved since the start at a batch at `t`, with the stream's lead `y`,
// after which the ring held `after_s`: what the ring holds, with what the sender had made by
// then (as the line tells it) that had not come, against the same at the start.
static double clock_follow_moved(const clock_follow &f, double t, double y, double after_s)
{
    return after_s - f.first_after_s + (f.drift * t - y) / (1.0 + f.correction);
}

static double clock_follow_clamp(double value, double most)
{
    return std::max(-most, std::min(most, value));
}

double clock_follow_update(clock_follow &f, double now_s, double received_s, double before_s,
                           double after_s)
{
    const clock_follow_settings &s = f.settings;
    if (!f.started) {
        f.started = true;
        f.origin_s = now_s;
        f.received_from_s = received_s;
        f.first_after_s = after_s;
        f.base_s = f.asked_s > 0 ? f.asked_s : before_s;
    }
    const double t = std::max(0.0, now_s - f.origin_s);
    const double y = received_s - f.received_from_s - t;
    clock_follow_add(f, {t, y});
    if (f.fresh_bin || !f.has_line) {
        f.fresh_bin = false;
        clock_follow_estimate(f);
    }
    if (!f.has_line)
        return f.correction;
    f.moved_s = clock_follow_moved(f, t, y, after_s);

    if (!f.engaged) {
        if (std::fabs(f.drift) > s.plausible || f.span_s < s.min_span_s ||
            f.uncertainty > s.most_uncertain || std::fabs(f.drift) <= s.sureness * f.uncertainty)
            return f.correction;
        f.engaged = true;
        f.target_s = f.moved_s + f.target_shift_s;
    }
    // The offset fed forward, and the delay's error pulled in gently.
    const double pull = clock_follow_clamp((f.moved_s - f.target_s) / s.time_constant_s, s.pull);
    // Never against the offset: the pull only evens out how sure the offset is.
    const double c = clock_follow_clamp(f.drift + pull, s.clamp);
    f.correction = f.drift > 0 ? std::max(0.0, c) : std::min(0.0, c);
    return f.correction;
}

clock_follow_view clock_follow_shown(const clock_follow &f)
{
    clock_follow_view v{f.asked_s, 0, 0, 0, f.engaged};
    if (!f.has_line)
        return v;
    v.delay_s = f.base_s + f.moved_s;
    v.target_s = f.base_s + (f.engaged ? f.target_s : f.target_shift_s);
    v.offset = f.drift;
    v.uncertainty = f.uncertainty;
    return v;
}
