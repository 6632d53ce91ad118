/*
 * Backs the Pd calls an object unit makes with process-wide state: a set of live clocks, a list of
 * signal routines and a line counter. class_new() records the size and free method that pd_new()
 * and pd_free() work from, while clock_new() and dsp_add() fill the containers that the run
 * functions walk. Registered methods and outlet values are dropped, so a caller has to invoke an
 * object's methods directly.
 */
#include "fakepd.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct _class {
    size_t size;
    t_method freemethod;
    const char *name;
};

struct _clock {
    void *owner;
    t_method fn;
    bool armed;
};

struct _outlet {
    int unused;
};

namespace {

std::set<t_clock *> &clocks()
{
    static std::set<t_clock *> all;
    return all;
}

// One routine and its arguments, as Pd's chain holds them: w[0] is the routine.
std::vector<std::vector<t_int>> &chain()
{
    static std::vector<std::vector<t_int>> all;
    return all;
}

unsigned long lines = 0;
_outlet dummy_outlet;

bool verbose()
{
    static const bool on = std::getenv("VORBKIT_FUZZ_VERBOSE") != nullptr;
    return on;
}

void print(const char *prefix, const char *fmt, va_list ap)
{
    // Longer text is cut to 999 characters, but vsnprintf still walks the whole format and its
    // arguments.
    char text[1000];
    std::vsnprintf(text, sizeof text, fmt, ap);
    ++lines;
    if (verbose())
        std::fprintf(stderr, "%s%s\n", prefix, text);
}

} // namespace

void fakepd_run_clocks()
{
    // Works from a copy because a callback may create or free clocks, which changes the set while
    // it would be iterated.
    std::vector<t_clock *> due;
    for (t_clock *c : clocks())
        if (c->armed)
            due.push_back(c);
    // An earlier callback may have freed or unset this clock, so membership is tested before c is
    // dereferenced.
    for (t_clock *c : due)
        if (clocks().count(c) && c->armed) {
            // Disarmed before the call, so a callback that calls clock_delay() on its own clock
            // stays armed for the next pass.
            c->armed = false;
            reinterpret_cast<void (*)(void *)>(c->fn)(c->owner);
        }
}

void fakepd_run_dsp()
{
    for (std::vector<t_int> &w : chain())
        reinterpret_cast<t_perfroutine>(w[0])(w.data());
}

void fakepd_clear_dsp()
{
    chain().clear();
}

unsigned long fakepd_lines()
{
    return lines;
}

extern "C" {

void post(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print("", fmt, ap);
    va_end(ap);
}

void startpost(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print("", fmt, ap);
    va_end(ap);
}

void pd_error(const void *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print("error: ", fmt, ap);
    va_end(ap);
}

void sys_vgui(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print("gui: ", fmt, ap);
    va_end(ap);
}

t_symbol *gensym(const char *s)
{
    // Symbols live as long as the process, as in Pd.
    static auto *table = new std::unordered_map<std::string, t_symbol *>;
    // A new name gets a null slot that is filled through the reference; equal text then yields the
    // same pointer.
    t_symbol *&sym = (*table)[s];
    if (!sym) {
        sym = new t_symbol{};
        sym->s_name = strdup(s);
    }
    return sym;
}

void nullfn(void) {}

void *getbytes(size_t nbytes)
{
    // A request for zero bytes still allocates one.
    return std::calloc(nbytes ? nbytes : 1, 1);
}

void freebytes(void *x, size_t)
{
    std::free(x);
}

t_float atom_getfloatarg(int which, int argc, const t_atom *argv)
{
    return which < argc && argv[which].a_type == A_FLOAT ? argv[which].a_w.w_float : 0;
}

t_symbol *atom_getsymbolarg(int which, int argc, const t_atom *argv)
{
    return which < argc && argv[which].a_type == A_SYMBOL ? argv[which].a_w.w_symbol
                                                           : gensym("");
}

t_clock *clock_new(void *owner, t_method fn)
{
    t_clock *c = new _clock{owner, fn, false};
    clocks().insert(c);
    return c;
}

void clock_delay(t_clock *x, double)
{
    // The delay is ignored: 0 and 5000 both fire at the next fakepd_run_clocks().
    x->armed = true;
}

void clock_unset(t_clock *x)
{
    x->armed = false;
}

void clock_free(t_clock *x)
{
    clocks().erase(x);
    delete x;
}

t_class *class_new(t_symbol *name, t_newmethod, t_method freemethod, size_t size, int,
                   t_atomtype, ...)
{
    return new _class{size, freemethod, name->s_name};
}

const char *class_getname(const t_class *c)
{
    return c->name;
}

void class_addmethod(t_class *, t_method, t_symbol *, t_atomtype, ...) {}
void class_doaddfloat(t_class *, t_method) {}
void class_sethelpsymbol(t_class *, t_symbol *) {}

t_pd *pd_new(t_class *cls)
{
    // Zero-filled to the class's full size; the first field holds the class, where pd_free() finds
    // it.
    t_pd *x = static_cast<t_pd *>(std::calloc(1, cls->size));
    *x = cls;
    return x;
}

void pd_free(t_pd *x)
{
    t_class *cls = *x;
    // The free method runs while the object's memory is still valid, and must leave releasing x
    // itself to the line below.
    if (cls->freemethod)
        reinterpret_cast<void (*)(t_pd *)>(cls->freemethod)(x);
    std::free(x);
}

t_outlet *outlet_new(t_object *, t_symbol *)
{
    return &dummy_outlet;
}

void outlet_float(t_outlet *, t_float) {}

t_glist *canvas_getcurrent(void)
{
    return nullptr;
}

int glist_isvisible(t_glist *)
{
    return 0;
}

void dsp_add(t_perfroutine f, int n, ...)
{
    // dsp_add(f, 2, a, b) stores {f, a, b}, so the routine finds its first argument at w[1]. Each
    // argument must be passed as a t_int.
    std::vector<t_int> w{reinterpret_cast<t_int>(f)};
    va_list ap;
    va_start(ap, n);
    for (int i = 0; i < n; i++)
        w.push_back(va_arg(ap, t_int));
    va_end(ap);
    chain().push_back(std::move(w));
}

t_float sys_getsr(void)
{
    return 44100;
}

} // extern "C"
