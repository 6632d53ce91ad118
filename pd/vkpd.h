#pragma once
// Small Pd-facing helpers shared by the object units.
#include "m_pd.h"
#include "pd/export.h"

#include <cstddef>
#include <new>

// Pd takes every method through one generic pointer type; going through void(*)(void)
// says the cast is meant (and keeps -Wcast-function-type quiet).
#define VK_METHOD(f) (reinterpret_cast<t_method>(reinterpret_cast<void (*)(void)>(f)))
#define VK_NEW(f) (reinterpret_cast<t_newmethod>(reinterpret_cast<void (*)(void)>(f)))

// True when Pd runs with -batch: it computes as fast as it can and no sound card waits for
// it, so a signal routine may wait for its worker there (and must, or a file would lose the
// audio that a worker in wall-clock time cannot keep up with). In real time it never waits.
bool vk_host_batch();

// An object's record, built in place in the memory pd_new gives (its members constructed,
// the header that pd_new filled in kept as it is); the record starts with `t_object obj`.
template <class T> T *vk_object_new(t_class *c)
{
    // Pd's memory is aligned for ordinary types only: a member aligned wider (a ring's
    // cache-line positions) must live on the heap.
    static_assert(alignof(T) <= alignof(std::max_align_t), "a record member is over-aligned");
    T *x = reinterpret_cast<T *>(pd_new(c));
    t_object header = x->obj;
    new (x) T;
    x->obj = header;
    return x;
}

// The free method's last step: the members' destructors run; Pd frees the memory.
template <class T> void vk_object_destroy(T *x)
{
    x->~T();
}
