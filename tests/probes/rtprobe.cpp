// Probes of the real-time tests, loaded with -lib vkrtprobe: [vk_rt_enter~ NAME] right before
// an object in the DSP chain and [vk_rt_leave~ NAME] right after it, wired like the vk_stamp~
// pair of bench/vkbench.cpp (an object without a signal inlet or outlet goes into a subpatch
// that vk_rt_enter~ feeds and whose outlet~ feeds vk_rt_leave~). While armed they mark every
// run of what lies between them:
// - for strace, with a marker system call at each end, write(-1, "vkrt< NAME") before and
//   write(-1, "vkrt> NAME") after, which fails at once and which strace prints with its text;
// - for the shim of rtshim.c, when it is preloaded, by having it count this thread's calls in
//   between (the probes find it at load time; without it they still mark).
// Every vk_rt_leave~ listens to "vk_rt": "arm" starts the window and clears the counts, "disarm"
// ends it, "report" posts one line per pair:
//   vk_rt NAME: blocks=N sounding=N misordered=N shim=0|1 KIND.CALL=COUNT ...
// (sounding: blocks whose input to vk_rt_leave~ was not silent; misordered: armed blocks in
// which vk_rt_leave~ ran without its partner before it.)
//
// [vk_rt_control~] passes its signal through and makes, in every block, one of each kind of
// call the tests look for: a system call (getppid), a mutex lock, a malloc and a free, an
// operator new and delete. Between a probe pair, it shows that the counting sees such calls.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include "m_pd.h"
#include "rtshim.h"

#define VKRT_METHOD(f) (reinterpret_cast<t_method>(reinterpret_cast<void (*)(void)>(f)))
#define VKRT_NEW(f) (reinterpret_cast<t_newmethod>(reinterpret_cast<void (*)(void)>(f)))

static t_class *enter_class;
static t_class *leave_class;
static t_class *control_class;
static vkrt_watch_fn *shim_watch;  // null when the shim is not preloaded
static bool probes_armed;          // inside the window

static const char *const call_names[] = {
#define VKRT_NAME(kind, name) #kind "." #name,
    VKRT_CALLS(VKRT_NAME)
#undef VKRT_NAME
};

struct t_enter {
    t_object obj;
    t_float signal_in;
    t_symbol *name;
    bool open;                        // marked in this block, until vk_rt_leave~ closes it
    uint64_t tally[VKRT_CALL_COUNT];  // the shim's counts over the window
    std::string begin_marker;
    std::string end_marker;
};

struct t_leave {
    t_object obj;
    t_float signal_in;
    t_symbol *name;
    t_enter *begin;  // partner found at "dsp" time; null if none
    long blocks;
    long sounding;
    long misordered;
};

static void probe_marker(const std::string &text)
{
    // Fails with EBADF without touching a file; only its trace matters.
    if (write(-1, text.data(), text.size()) < 0) {
    }
}

static t_int *enter_perform(t_int *w)
{
    t_enter *x = reinterpret_cast<t_enter *>(w[1]);
    t_sample *in = reinterpret_cast<t_sample *>(w[2]);
    t_sample *out = reinterpret_cast<t_sample *>(w[3]);
    int n = int(w[4]);
    if (in != out)
        std::memmove(out, in, n * sizeof(t_sample));
    if (probes_armed) {
        probe_marker(x->begin_marker);
        x->open = true;
        if (shim_watch)
            shim_watch(x->tally);
    }
    return w + 5;
}

static void enter_dsp(t_enter *x, t_signal **sp)
{
    dsp_add(enter_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec, sp[0]->s_n);
}

static void *enter_new(t_symbol *name)
{
    t_enter *x = reinterpret_cast<t_enter *>(pd_new(enter_class));
    new (&x->begin_marker) std::string(std::string("vkrt< ") + name->s_name);
    new (&x->end_marker) std::string(std::string("vkrt> ") + name->s_name);
    x->name = name;
    x->open = false;
    std::memset(x->tally, 0, sizeof x->tally);
    pd_bind(&x->obj.ob_pd, name);
    outlet_new(&x->obj, &s_signal);
    return x;
}

static void enter_free(t_enter *x)
{
    pd_unbind(&x->obj.ob_pd, x->name);
    using std::string;
    x->begin_marker.~string();
    x->end_marker.~string();
}

static t_int *leave_perform(t_int *w)
{
    t_leave *x = reinterpret_cast<t_leave *>(w[1]);
    t_sample *in = reinterpret_cast<t_sample *>(w[2]);
    int n = int(w[3]);
    t_enter *begin = x->begin;
    if (begin && begin->open) {
        if (shim_watch)
            shim_watch(nullptr);
        probe_marker(begin->end_marker);
        begin->open = false;
        x->blocks++;
        for (int i = 0; i < n; i++) {
            if (std::fabs(in[i]) > 1e-4f) {
                x->sounding++;
                break;
            }
        }
    } else if (probes_armed) {
        x->misordered++;
    }
    return w + 4;
}

static void leave_dsp(t_leave *x, t_signal **sp)
{
    x->begin = reinterpret_cast<t_enter *>(pd_findbyclass(x->name, enter_class));
    if (!x->begin)
        pd_error(x, "vk_rt_leave~: no vk_rt_enter~ %s", x->name->s_name);
    dsp_add(leave_perform, 3, x, sp[0]->s_vec, sp[0]->s_n);
}

static void leave_arm(t_leave *x)
{
    x->blocks = x->sounding = x->misordered = 0;
    t_enter *begin = reinterpret_cast<t_enter *>(pd_findbyclass(x->name, enter_class));
    if (begin) {
        std::memset(begin->tally, 0, sizeof begin->tally);
        begin->open = false;
    }
    probes_armed = true;
}

static void leave_disarm(t_leave *)
{
    probes_armed = false;
}

static void leave_report(t_leave *x)
{
    std::string line = "vk_rt " + std::string(x->name->s_name) + ":";
    line += " blocks=" + std::to_string(x->blocks) + " sounding=" + std::to_string(x->sounding) +
            " misordered=" + std::to_string(x->misordered) +
            " shim=" + std::to_string(shim_watch ? 1 : 0);
    if (x->begin) {
        for (int c = 0; c < VKRT_CALL_COUNT; c++) {
            if (x->begin->tally[c])
                line += std::string(" ") + call_names[c] + "=" + std::to_string(x->begin->tally[c]);
        }
    }
    post("%s", line.c_str());
}

static void *leave_new(t_symbol *name)
{
    t_leave *x = reinterpret_cast<t_leave *>(pd_new(leave_class));
    x->name = name;
    x->begin = nullptr;
    x->blocks = x->sounding = x->misordered = 0;
    pd_bind(&x->obj.ob_pd, gensym("vk_rt"));
    return x;
}

static void leave_free(t_leave *x)
{
    pd_unbind(&x->obj.ob_pd, gensym("vk_rt"));
}

struct t_control {
    t_object obj;
    t_float signal_in;
};

static pthread_mutex_t control_mutex = PTHREAD_MUTEX_INITIALIZER;
static void *volatile control_kept;  // a store the compiler must keep: the allocation stays

static t_int *control_perform(t_int *w)
{
    t_sample *in = reinterpret_cast<t_sample *>(w[1]);
    t_sample *out = reinterpret_cast<t_sample *>(w[2]);
    int n = int(w[3]);
    if (in != out)
        std::memmove(out, in, n * sizeof(t_sample));
    if (getppid() < 0) {
    }
    pthread_mutex_lock(&control_mutex);
    pthread_mutex_unlock(&control_mutex);
    control_kept = std::malloc(16);
    std::free(control_kept);
    control_kept = ::operator new(16);
    ::operator delete(control_kept);
    return w + 4;
}

static void control_dsp(t_control *, t_signal **sp)
{
    dsp_add(control_perform, 3, sp[0]->s_vec, sp[1]->s_vec, sp[0]->s_n);
}

static void *control_new()
{
    t_control *x = reinterpret_cast<t_control *>(pd_new(control_class));
    outlet_new(&x->obj, &s_signal);
    return x;
}

extern "C" __attribute__((visibility("default"))) void vkrtprobe_setup(void)
{
    shim_watch = reinterpret_cast<vkrt_watch_fn *>(dlsym(RTLD_DEFAULT, "vkrt_watch"));

    enter_class = class_new(gensym("vk_rt_enter~"), VKRT_NEW(enter_new), VKRT_METHOD(enter_free),
                            sizeof(t_enter), CLASS_DEFAULT, A_DEFSYMBOL, A_NULL);
    CLASS_MAINSIGNALIN(enter_class, t_enter, signal_in);
    class_addmethod(enter_class, VKRT_METHOD(enter_dsp), gensym("dsp"), A_CANT, A_NULL);

    leave_class = class_new(gensym("vk_rt_leave~"), VKRT_NEW(leave_new), VKRT_METHOD(leave_free),
                            sizeof(t_leave), CLASS_DEFAULT, A_DEFSYMBOL, A_NULL);
    CLASS_MAINSIGNALIN(leave_class, t_leave, signal_in);
    class_addmethod(leave_class, VKRT_METHOD(leave_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(leave_class, VKRT_METHOD(leave_arm), gensym("arm"), A_NULL);
    class_addmethod(leave_class, VKRT_METHOD(leave_disarm), gensym("disarm"), A_NULL);
    class_addmethod(leave_class, VKRT_METHOD(leave_report), gensym("report"), A_NULL);

    control_class = class_new(gensym("vk_rt_control~"), VKRT_NEW(control_new), nullptr,
                              sizeof(t_control), CLASS_DEFAULT, A_NULL);
    CLASS_MAINSIGNALIN(control_class, t_control, signal_in);
    class_addmethod(control_class, VKRT_METHOD(control_dsp), gensym("dsp"), A_CANT, A_NULL);
}
