// Benchmark-only probes, loaded with -lib vkbench: [vk_stamp~ NAME] and [vk_stamp2~ NAME]
// time what the DSP chain runs between them, once per block, inside the real Pd.
//
// Pd orders signal routines along the connections, so a patch wired
//   [vk_stamp~ NAME] -> [object under test] -> [vk_stamp2~ NAME]
// runs the three routines back to back. An object without signal outlets goes into a
// subpatch whose [outlet~] feeds vk_stamp2~: the subpatch's routines run as one piece.
// vk_stamp2~ keeps every block's duration in memory reserved up front, so the probe itself
// allocates nothing on the audio path; "report" posts the statistics.
//
// [vk_onset~ NAME THRESHOLD]: after "arm", notes when its input first exceeds THRESHOLD in
// magnitude and posts the time since the arm, in logical and in wall-clock milliseconds.
//
// [vk_late~ NAME]: after "arm", in every DSP tick, how far CLOCK_MONOTONIC has run ahead of
// Pd's logical time since the arm; "report" posts the spread (latest minus earliest tick, so
// that where the arm fell within its tick does not count) and the ticks more than 5 ms late.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

#include "m_pd.h"

#define VKB_METHOD(f) (reinterpret_cast<t_method>(reinterpret_cast<void (*)(void)>(f)))
#define VKB_NEW(f) (reinterpret_cast<t_newmethod>(reinterpret_cast<void (*)(void)>(f)))

// Two hours of 64-sample blocks at 44.1 kHz; later blocks are counted but not kept.
static const size_t VKB_MAX_BLOCKS = 5u << 20;

static t_class *stamp_class;
static t_class *stamp2_class;
static t_class *onset_class;

struct t_stamp {
    t_object obj;
    t_float signal_in;  // main signal inlet's scalar
    t_symbol *name;     // pair name, bound so that vk_stamp2~ finds its partner
    int64_t begin_ns;   // when this block's routine ran; 0 before the first block
};

struct t_stamp2 {
    t_object obj;
    t_float signal_in;
    t_symbol *name;
    t_stamp *begin;                  // partner found at "dsp" time; null if none
    std::vector<uint32_t> *durations;  // ns per block
    long dropped;                    // blocks past VKB_MAX_BLOCKS
    double block_us;                 // one block's length in µs, from the last "dsp"
};

static int64_t vkb_now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

static t_int *stamp_perform(t_int *w)
{
    t_stamp *x = reinterpret_cast<t_stamp *>(w[1]);
    t_sample *in = reinterpret_cast<t_sample *>(w[2]);
    t_sample *out = reinterpret_cast<t_sample *>(w[3]);
    int n = int(w[4]);
    if (in != out)
        std::copy(in, in + n, out);
    x->begin_ns = vkb_now_ns();
    return w + 5;
}

static void stamp_dsp(t_stamp *x, t_signal **sp)
{
    dsp_add(stamp_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec, sp[0]->s_n);
}

static void *stamp_new(t_symbol *name)
{
    t_stamp *x = reinterpret_cast<t_stamp *>(pd_new(stamp_class));
    x->name = name;
    x->begin_ns = 0;
    pd_bind(&x->obj.ob_pd, name);
    outlet_new(&x->obj, &s_signal);
    return x;
}

static void stamp_free(t_stamp *x)
{
    pd_unbind(&x->obj.ob_pd, x->name);
}

static t_int *stamp2_perform(t_int *w)
{
    int64_t end = vkb_now_ns();
    t_stamp2 *x = reinterpret_cast<t_stamp2 *>(w[1]);
    if (x->begin && x->begin->begin_ns) {
        if (x->durations->size() < x->durations->capacity())
            x->durations->push_back(uint32_t(end - x->begin->begin_ns));
        else
            x->dropped++;
    }
    return w + 2;
}

static void stamp2_dsp(t_stamp2 *x, t_signal **sp)
{
    x->begin = reinterpret_cast<t_stamp *>(pd_findbyclass(x->name, stamp_class));
    x->block_us = sp[0]->s_n * 1e6 / sp[0]->s_sr;
    if (!x->begin)
        pd_error(x, "vk_stamp2~: no vk_stamp~ %s", x->name->s_name);
    dsp_add(stamp2_perform, 1, x);
}

static double stamp2_percentile(const std::vector<uint32_t> &sorted, double share)
{
    size_t i = size_t(share * double(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)] / 1000.0;
}

// One line that the benchmark driver parses: the pair name and key=value fields in µs.
static void stamp2_report(t_stamp2 *x)
{
    const std::vector<uint32_t> &d = *x->durations;
    if (d.empty()) {
        post("vk_stamp2~ %s: blocks=0", x->name->s_name);
        return;
    }
    std::vector<uint32_t> sorted(d);
    std::sort(sorted.begin(), sorted.end());
    size_t worst_block = size_t(std::max_element(d.begin(), d.end()) - d.begin());
    double sum = 0;
    long over5 = 0, over2 = 0;  // blocks that took more than 5% (2%) of a block's length
    for (uint32_t v : d) {
        sum += v;
        if (v / 1000.0 > 0.05 * x->block_us)
            over5++;
        if (v / 1000.0 > 0.02 * x->block_us)
            over2++;
    }
    post("vk_stamp2~ %s: blocks=%ld mean=%.3f median=%.3f p99=%.3f p999=%.3f max=%.3f "
         "worst_block=%ld over5=%ld over2=%ld dropped=%ld",
         x->name->s_name, long(d.size()), sum / double(d.size()) / 1000.0,
         stamp2_percentile(sorted, 0.5), stamp2_percentile(sorted, 0.99),
         stamp2_percentile(sorted, 0.999), sorted.back() / 1000.0, long(worst_block), over5, over2,
         x->dropped);
}

static void stamp2_reset(t_stamp2 *x)
{
    x->durations->clear();
    x->dropped = 0;
}

static void *stamp2_new(t_symbol *name)
{
    t_stamp2 *x = reinterpret_cast<t_stamp2 *>(pd_new(stamp2_class));
    x->name = name;
    x->begin = nullptr;
    x->dropped = 0;
    x->durations = new std::vector<uint32_t>();
    x->durations->reserve(VKB_MAX_BLOCKS);
    // One send to "vk_stamp_report" reaches every probe of the patch.
    pd_bind(&x->obj.ob_pd, gensym("vk_stamp_report"));
    return x;
}

static void stamp2_free(t_stamp2 *x)
{
    pd_unbind(&x->obj.ob_pd, gensym("vk_stamp_report"));
    delete x->durations;
}

struct t_onset {
    t_object obj;
    t_float signal_in;
    t_symbol *name;
    t_float threshold;
    t_clock *clock;      // posts the result outside the signal routine
    int armed;           // 1 from "arm" until the first loud sample
    double arm_logical;  // clock_getlogicaltime() at "arm"
    int64_t arm_wall_ns;
    double found_ms;     // logical ms from arm to the loud sample, -1 before
    double found_wall_ms;
};

static t_int *onset_perform(t_int *w)
{
    t_onset *x = reinterpret_cast<t_onset *>(w[1]);
    t_sample *in = reinterpret_cast<t_sample *>(w[2]);
    int n = int(w[3]);
    if (!x->armed)
        return w + 4;
    for (int i = 0; i < n; i++) {
        if (in[i] > x->threshold || in[i] < -x->threshold) {
            // This block starts at the current logical time; sample i lies i samples later.
            x->found_ms = clock_gettimesince(x->arm_logical) + i * 1000.0 / sys_getsr();
            x->found_wall_ms = (vkb_now_ns() - x->arm_wall_ns) / 1e6;
            x->armed = 0;
            clock_delay(x->clock, 0);
            break;
        }
    }
    return w + 4;
}

static void onset_dsp(t_onset *x, t_signal **sp)
{
    dsp_add(onset_perform, 3, x, sp[0]->s_vec, sp[0]->s_n);
}

static void onset_tick(t_onset *x)
{
    post("vk_onset~ %s: logical_ms=%.2f wall_ms=%.2f", x->name->s_name, x->found_ms,
         x->found_wall_ms);
}

static void onset_arm(t_onset *x)
{
    x->armed = 1;
    x->found_ms = -1;
    x->found_wall_ms = -1;
    x->arm_logical = clock_getlogicaltime();
    x->arm_wall_ns = vkb_now_ns();
}

static void onset_report(t_onset *x)
{
    if (x->armed)
        post("vk_onset~ %s: none", x->name->s_name);
}

static void *onset_new(t_symbol *name, t_floatarg threshold)
{
    t_onset *x = reinterpret_cast<t_onset *>(pd_new(onset_class));
    x->name = name;
    x->threshold = threshold > 0 ? threshold : 0.01f;
    x->clock = clock_new(x, VKB_METHOD(onset_tick));
    x->armed = 0;
    x->found_ms = -1;
    pd_bind(&x->obj.ob_pd, gensym("vk_stamp_report"));
    return x;
}

static void onset_free(t_onset *x)
{
    pd_unbind(&x->obj.ob_pd, gensym("vk_stamp_report"));
    clock_free(x->clock);
}

static t_class *late_class;

struct t_late {
    t_object obj;
    t_symbol *name;
    int armed;
    double arm_logical;
    int64_t arm_wall_ns;
    double min_ms, max_ms;  // lateness against the arm, earliest and latest
    double max_at_ms;       // logical ms since the arm of the latest tick
    std::vector<float> *late_ms;  // every armed tick's lateness, reserved up front
    long ticks;
};

static t_int *late_perform(t_int *w)
{
    t_late *x = reinterpret_cast<t_late *>(w[1]);
    if (!x->armed)
        return w + 2;
    double logical = clock_gettimesince(x->arm_logical);
    double late = (vkb_now_ns() - x->arm_wall_ns) / 1e6 - logical;
    if (x->ticks == 0 || late < x->min_ms)
        x->min_ms = late;
    if (x->ticks == 0 || late > x->max_ms) {
        x->max_ms = late;
        x->max_at_ms = logical;
    }
    if (x->late_ms->size() < x->late_ms->capacity())
        x->late_ms->push_back(float(late));
    x->ticks++;
    return w + 2;
}

static void late_dsp(t_late *x, t_signal **)
{
    dsp_add(late_perform, 1, x);
}

static void late_arm(t_late *x)
{
    x->late_ms->clear();
    x->ticks = 0;
    x->arm_logical = clock_getlogicaltime();
    x->arm_wall_ns = vkb_now_ns();
    x->armed = 1;
}

static void late_report(t_late *x)
{
    if (!x->armed || x->ticks == 0) {
        post("vk_late~ %s: ticks=0", x->name->s_name);
        return;
    }
    long over = 0;
    for (float v : *x->late_ms)
        if (v - x->min_ms > 5.0)
            over++;
    post("vk_late~ %s: ticks=%ld spread=%.3f min=%.3f max=%.3f max_at=%.0f over5=%ld",
         x->name->s_name, x->ticks, x->max_ms - x->min_ms, x->min_ms, x->max_ms,
         x->max_at_ms, over);
}

static void *late_new(t_symbol *name)
{
    t_late *x = reinterpret_cast<t_late *>(pd_new(late_class));
    x->name = name;
    x->armed = 0;
    x->ticks = 0;
    x->min_ms = x->max_ms = x->max_at_ms = 0;
    x->late_ms = new std::vector<float>();
    x->late_ms->reserve(VKB_MAX_BLOCKS);
    pd_bind(&x->obj.ob_pd, gensym("vk_stamp_report"));
    return x;
}

static void late_free(t_late *x)
{
    pd_unbind(&x->obj.ob_pd, gensym("vk_stamp_report"));
    delete x->late_ms;
}

extern "C" __attribute__((visibility("default"))) void vkbench_setup(void)
{
    stamp_class = class_new(gensym("vk_stamp~"), VKB_NEW(stamp_new),
                            VKB_METHOD(stamp_free), sizeof(t_stamp), CLASS_DEFAULT,
                            A_DEFSYMBOL, A_NULL);
    CLASS_MAINSIGNALIN(stamp_class, t_stamp, signal_in);
    class_addmethod(stamp_class, VKB_METHOD(stamp_dsp), gensym("dsp"), A_CANT, A_NULL);

    stamp2_class = class_new(gensym("vk_stamp2~"), VKB_NEW(stamp2_new),
                             VKB_METHOD(stamp2_free), sizeof(t_stamp2), CLASS_DEFAULT,
                             A_DEFSYMBOL, A_NULL);
    CLASS_MAINSIGNALIN(stamp2_class, t_stamp2, signal_in);
    class_addmethod(stamp2_class, VKB_METHOD(stamp2_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(stamp2_class, VKB_METHOD(stamp2_report), gensym("report"), A_NULL);
    class_addmethod(stamp2_class, VKB_METHOD(stamp2_reset), gensym("reset"), A_NULL);

    onset_class = class_new(gensym("vk_onset~"), VKB_NEW(onset_new), VKB_METHOD(onset_free),
                            sizeof(t_onset), CLASS_DEFAULT, A_DEFSYMBOL, A_DEFFLOAT, A_NULL);
    CLASS_MAINSIGNALIN(onset_class, t_onset, signal_in);
    class_addmethod(onset_class, VKB_METHOD(onset_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(onset_class, VKB_METHOD(onset_arm), gensym("arm"), A_NULL);
    class_addmethod(onset_class, VKB_METHOD(onset_report), gensym("report"), A_NULL);

    late_class = class_new(gensym("vk_late~"), VKB_NEW(late_new), VKB_METHOD(late_free),
                           sizeof(t_late), CLASS_DEFAULT, A_DEFSYMBOL, A_NULL);
    class_addmethod(late_class, VKB_METHOD(late_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(late_class, VKB_METHOD(late_arm), gensym("arm"), A_NULL);
    class_addmethod(late_class, VKB_METHOD(late_report), gensym("report"), A_NULL);
}
