// The shim's operator new and delete (see rtshim.c): counted apart from malloc and free, so
// that a report tells a C++ container or a `new` from a C allocation.
#include "rtshim.h"

#include <cstdlib>
#include <new>

extern "C" {
// Going straight to glibc's entry points bypasses the shim's own malloc and free, which would
// count the same call a second time: one `new` adds 1 to operator_new and nothing to malloc.
void *__libc_malloc(std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *p);
}

namespace {

// Shared body of every operator new below. An alignment of 0 means no special alignment and takes
// the malloc path; 64, say, goes to memalign.
void *shim_new(std::size_t size, std::size_t alignment, bool nothrow)
{
    // Counted before the loop, so retries after a failed allocation still make one call.
    vkrt_count(VKRT_operator_new);
    // operator new must return a non-null pointer even for a size of 0, which malloc need not do.
    if (size == 0)
        size = 1;
    for (;;) {
        void *p = alignment ? __libc_memalign(alignment, size) : __libc_malloc(size);
        if (p)
            return p;
        // Read again on each failure, since a handler may install another or remove itself; with
        // none left the loop ends in null or bad_alloc.
        std::new_handler handler = std::get_new_handler();
        if (!handler) {
            if (nothrow)
                return nullptr;
            throw std::bad_alloc();
        }
        handler();
    }
}

void shim_delete(void *p)
{
    // A null pointer is counted too; the free after it then does nothing.
    vkrt_count(VKRT_operator_delete);
    __libc_free(p);
}

} // namespace

using std::align_val_t;
using std::nothrow_t;
using std::size_t;

#define VKRT_ALIGN(a) static_cast<size_t>(a)

void *operator new(size_t n) { return shim_new(n, 0, false); }
void *operator new[](size_t n) { return shim_new(n, 0, false); }
void *operator new(size_t n, const nothrow_t &) noexcept { return shim_new(n, 0, true); }
void *operator new[](size_t n, const nothrow_t &) noexcept { return shim_new(n, 0, true); }
void *operator new(size_t n, align_val_t a) { return shim_new(n, VKRT_ALIGN(a), false); }
void *operator new[](size_t n, align_val_t a) { return shim_new(n, VKRT_ALIGN(a), false); }
void *operator new(size_t n, align_val_t a, const nothrow_t &) noexcept
{
    return shim_new(n, VKRT_ALIGN(a), true);
}
void *operator new[](size_t n, align_val_t a, const nothrow_t &) noexcept
{
    return shim_new(n, VKRT_ALIGN(a), true);
}

// Size and alignment can be dropped in all these forms because glibc's free takes blocks from
// malloc and memalign alike.
void operator delete(void *p) noexcept { shim_delete(p); }
void operator delete[](void *p) noexcept { shim_delete(p); }
void operator delete(void *p, size_t) noexcept { shim_delete(p); }
void operator delete[](void *p, size_t) noexcept { shim_delete(p); }
void operator delete(void *p, const nothrow_t &) noexcept { shim_delete(p); }
void operator delete[](void *p, const nothrow_t &) noexcept { shim_delete(p); }
void operator delete(void *p, align_val_t) noexcept { shim_delete(p); }
void operator delete[](void *p, align_val_t) noexcept { shim_delete(p); }
void operator delete(void *p, size_t, align_val_t) noexcept { shim_delete(p); }
void operator delete[](void *p, size_t, align_val_t) noexcept { shim_delete(p); }
void operator delete(void *p, align_val_t, const nothrow_t &) noexcept { shim_delete(p); }
void operator delete[](void *p, align_val_t, const nothrow_t &) noexcept { shim_delete(p); }
