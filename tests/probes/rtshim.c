/* LD_PRELOAD shim of the real-time tests: counts the lock, wait, allocation and codec calls
 * that one thread makes while a probe watches it (vkrt_watch, called by the probes of
 * rtprobe.cpp right before and right after an object's signal routine).
 *
 * Preloaded, these definitions come first in symbol lookup, so every call through the dynamic
 * linker reaches them: vorbkit's own, libstdc++'s (std::mutex, condition_variable) and
 * libvorbisfile's into libvorbis. Each counts and passes the call on to the next definition.
 * glibc's allocator is reached through its __libc_ entry points rather than dlsym, which
 * allocates itself. System calls are not counted here (libc makes them below any symbol a
 * shim can catch); the tests trace them with strace.
 */
#define _GNU_SOURCE
#include "rtshim.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stddef.h>
#include <time.h>

#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisfile.h>

static _Atomic(uint64_t *) watched;
static pthread_t watcher; /* written before `watched` is set, read after it is seen */

void vkrt_watch(uint64_t *tally)
{
    if (tally)
        watcher = pthread_self();
    atomic_store_explicit(&watched, tally, memory_order_release);
}

void vkrt_count(int call)
{
    uint64_t *tally = atomic_load_explicit(&watched, memory_order_acquire);
    if (tally && pthread_equal(pthread_self(), watcher))
        tally[call]++;
}

/* A call counted and passed on. The next definition is looked up at the first call; two
 * threads racing there store the same pointer. (No function-local static: its guard may lock.) */
#define VKRT_PASS(ret, name, params, args)                                                     \
    static _Atomic(void *) next_##name;                                                       \
    ret name params                                                                            \
    {                                                                                          \
        vkrt_count(VKRT_##name);                                                               \
        void *next = atomic_load_explicit(&next_##name, memory_order_relaxed);                \
        if (!next) {                                                                           \
            next = dlsym(RTLD_NEXT, #name);                                                    \
            atomic_store_explicit(&next_##name, next, memory_order_relaxed);                  \
        }                                                                                      \
        return ((ret(*) params)next) args;                                                     \
    }

typedef pthread_mutex_t mutex;
typedef pthread_rwlock_t rwlock;
typedef const struct timespec deadline;

VKRT_PASS(int, pthread_mutex_lock, (mutex *m), (m))
VKRT_PASS(int, pthread_mutex_trylock, (mutex *m), (m))
VKRT_PASS(int, pthread_mutex_timedlock, (mutex *m, deadline *t), (m, t))
VKRT_PASS(int, pthread_mutex_clocklock, (mutex *m, clockid_t c, deadline *t), (m, c, t))
VKRT_PASS(int, pthread_rwlock_rdlock, (rwlock *l), (l))
VKRT_PASS(int, pthread_rwlock_wrlock, (rwlock *l), (l))
VKRT_PASS(int, pthread_rwlock_tryrdlock, (rwlock *l), (l))
VKRT_PASS(int, pthread_rwlock_trywrlock, (rwlock *l), (l))
VKRT_PASS(int, pthread_rwlock_timedrdlock, (rwlock *l, deadline *t), (l, t))
VKRT_PASS(int, pthread_rwlock_timedwrlock, (rwlock *l, deadline *t), (l, t))
VKRT_PASS(int, pthread_rwlock_clockrdlock, (rwlock *l, clockid_t c, deadline *t), (l, c, t))
VKRT_PASS(int, pthread_rwlock_clockwrlock, (rwlock *l, clockid_t c, deadline *t), (l, c, t))
VKRT_PASS(int, pthread_spin_lock, (pthread_spinlock_t *l), (l))
VKRT_PASS(int, pthread_spin_trylock, (pthread_spinlock_t *l), (l))
VKRT_PASS(int, sem_wait, (sem_t *s), (s))
VKRT_PASS(int, sem_trywait, (sem_t *s), (s))
VKRT_PASS(int, sem_timedwait, (sem_t *s, deadline *t), (s, t))
VKRT_PASS(int, sem_clockwait, (sem_t *s, clockid_t c, deadline *t), (s, c, t))
VKRT_PASS(int, sem_post, (sem_t *s), (s))
VKRT_PASS(int, pthread_cond_wait, (pthread_cond_t *c, mutex *m), (c, m))
VKRT_PASS(int, pthread_cond_timedwait, (pthread_cond_t *c, mutex *m, deadline *t), (c, m, t))
VKRT_PASS(int, pthread_cond_clockwait, (pthread_cond_t *c, mutex *m, clockid_t k, deadline *t),
          (c, m, k, t))
VKRT_PASS(int, pthread_cond_signal, (pthread_cond_t *c), (c))
VKRT_PASS(int, pthread_cond_broadcast, (pthread_cond_t *c), (c))

VKRT_PASS(long, ov_read, (OggVorbis_File *f, char *b, int n, int e, int w, int s, int *l),
          (f, b, n, e, w, s, l))
VKRT_PASS(long, ov_read_float, (OggVorbis_File *f, float ***pcm, int n, int *l), (f, pcm, n, l))
VKRT_PASS(double, ov_time_tell, (OggVorbis_File *f), (f))
VKRT_PASS(int, ov_pcm_seek, (OggVorbis_File *f, ogg_int64_t p), (f, p))
VKRT_PASS(int, ov_time_seek, (OggVorbis_File *f, double s), (f, s))
VKRT_PASS(int, vorbis_synthesis, (vorbis_block *b, ogg_packet *p), (b, p))
VKRT_PASS(int, vorbis_synthesis_blockin, (vorbis_dsp_state *d, vorbis_block *b), (d, b))
VKRT_PASS(int, vorbis_synthesis_pcmout, (vorbis_dsp_state *d, float ***pcm), (d, pcm))
VKRT_PASS(int, vorbis_synthesis_read, (vorbis_dsp_state *d, int n), (d, n))
VKRT_PASS(float **, vorbis_analysis_buffer, (vorbis_dsp_state *d, int n), (d, n))
VKRT_PASS(int, vorbis_analysis_wrote, (vorbis_dsp_state *d, int n), (d, n))
VKRT_PASS(int, vorbis_analysis_blockout, (vorbis_dsp_state *d, vorbis_block *b), (d, b))
VKRT_PASS(int, vorbis_analysis, (vorbis_block *b, ogg_packet *p), (b, p))
VKRT_PASS(int, vorbis_bitrate_addblock, (vorbis_block *b), (b))
VKRT_PASS(int, vorbis_bitrate_flushpacket, (vorbis_dsp_state *d, ogg_packet *p), (d, p))
VKRT_PASS(int, ogg_stream_packetin, (ogg_stream_state *s, ogg_packet *p), (s, p))
VKRT_PASS(int, ogg_stream_pageout, (ogg_stream_state *s, ogg_page *p), (s, p))
VKRT_PASS(int, ogg_stream_flush, (ogg_stream_state *s, ogg_page *p), (s, p))
VKRT_PASS(int, ogg_stream_pagein, (ogg_stream_state *s, ogg_page *p), (s, p))
VKRT_PASS(int, ogg_stream_packetout, (ogg_stream_state *s, ogg_packet *p), (s, p))
VKRT_PASS(char *, ogg_sync_buffer, (ogg_sync_state *s, long n), (s, n))
VKRT_PASS(int, ogg_sync_wrote, (ogg_sync_state *s, long n), (s, n))
VKRT_PASS(int, ogg_sync_pageout, (ogg_sync_state *s, ogg_page *p), (s, p))

/* glibc's allocator under its own names; glibc's internal calls (strdup, fopen...) come through
 * the public names above, so they are counted too. */
extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void __libc_free(void *p);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void *__libc_valloc(size_t size);
extern void *__libc_pvalloc(size_t size);

void *malloc(size_t size)
{
    vkrt_count(VKRT_malloc);
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    vkrt_count(VKRT_calloc);
    return __libc_calloc(count, size);
}

void *realloc(void *p, size_t size)
{
    vkrt_count(VKRT_realloc);
    return __libc_realloc(p, size);
}

void free(void *p)
{
    vkrt_count(VKRT_free);
    __libc_free(p);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    vkrt_count(VKRT_posix_memalign);
    if (alignment == 0 || alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

void *aligned_alloc(size_t alignment, size_t size)
{
    vkrt_count(VKRT_aligned_alloc);
    return __libc_memalign(alignment, size);
}

void *memalign(size_t alignment, size_t size)
{
    vkrt_count(VKRT_memalign);
    return __libc_memalign(alignment, size);
}

void *valloc(size_t size)
{
    vkrt_count(VKRT_valloc);
    return __libc_valloc(size);
}

void *pvalloc(size_t size)
{
    vkrt_count(VKRT_pvalloc);
    return __libc_pvalloc(size);
}

