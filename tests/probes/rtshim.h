/* The shim's side of the real-time tests (see rtshim.c), shared with the probes of rtprobe.cpp. */
#ifndef VKRT_SHIM_H
#define VKRT_SHIM_H

#include <stdint.h>

/* Every call the shim counts: X(kind, name). A kind says what the signal routine must not do:
 * take a lock or wait (lock), allocate (alloc), or run the codec (codec). */
#define VKRT_CALLS(X) \
    X(lock, pthread_mutex_lock) X(lock, pthread_mutex_trylock) X(lock, pthread_mutex_timedlock) \
    X(lock, pthread_mutex_clocklock) X(lock, pthread_rwlock_rdlock) \
    X(lock, pthread_rwlock_wrlock) X(lock, pthread_rwlock_tryrdlock) \
    X(lock, pthread_rwlock_trywrlock) X(lock, pthread_rwlock_timedrdlock) \
    X(lock, pthread_rwlock_timedwrlock) X(lock, pthread_rwlock_clockrdlock) \
    X(lock, pthread_rwlock_clockwrlock) X(lock, pthread_spin_lock) X(lock, pthread_spin_trylock) \
    X(lock, sem_wait) X(lock, sem_trywait) X(lock, sem_timedwait) X(lock, sem_clockwait) \
    X(lock, sem_post) X(lock, pthread_cond_wait) X(lock, pthread_cond_timedwait) \
    X(lock, pthread_cond_clockwait) X(lock, pthread_cond_signal) X(lock, pthread_cond_broadcast) \
    X(alloc, malloc) X(alloc, calloc) X(alloc, realloc) X(alloc, free) X(alloc, posix_memalign) \
    X(alloc, aligned_alloc) X(alloc, memalign) X(alloc, valloc) X(alloc, pvalloc) \
    X(alloc, operator_new) X(alloc, operator_delete) \
    X(codec, ov_read) X(codec, ov_read_float) X(codec, ov_time_tell) X(codec, ov_pcm_seek) \
    X(codec, ov_time_seek) X(codec, vorbis_synthesis) X(codec, vorbis_synthesis_blockin) \
    X(codec, vorbis_synthesis_pcmout) X(codec, vorbis_synthesis_read) \
    X(codec, vorbis_analysis_buffer) X(codec, vorbis_analysis_wrote) \
    X(codec, vorbis_analysis_blockout) X(codec, vorbis_analysis) X(codec, vorbis_bitrate_addblock) \
    X(codec, vorbis_bitrate_flushpacket) X(codec, ogg_stream_packetin) \
    X(codec, ogg_stream_pageout) X(codec, ogg_stream_flush) X(codec, ogg_stream_pagein) \
    X(codec, ogg_stream_packetout) X(codec, ogg_sync_buffer) X(codec, ogg_sync_wrote) \
    X(codec, ogg_sync_pageout)

enum {
#define VKRT_ENUM(kind, name) VKRT_##name,
    VKRT_CALLS(VKRT_ENUM)
#undef VKRT_ENUM
    VKRT_CALL_COUNT
};

#ifdef __cplusplus
extern "C" {
#endif

/* From now on, the calling thread's calls are added to tally[0 .. VKRT_CALL_COUNT); a null
 * tally stops the counting. One thread at a time is watched. */
typedef void vkrt_watch_fn(uint64_t *tally);
__attribute__((visibility("default"))) void vkrt_watch(uint64_t *tally);

/* Inside the shim: one call made. */
__attribute__((visibility("hidden"))) void vkrt_count(int call);

#ifdef __cplusplus
}
#endif

#endif
