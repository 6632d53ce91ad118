#include "playring.h"

#include <algorithm>

playring_pair playring_front_pair(int channels)
{
    if (channels <= 1)
        return {0, 0};
    // From 3 to 8 channels the centre sits between front left and front right, except in the
    // four-channel quad layout; beyond 8 the order is the application's, so take the first two.
    if (channels == 3 || (channels >= 5 && channels <= 8))
        return {0, 2};
    return {0, 1};
}

// Past this block length the ring would need more than 2^28 slots; such blocks get this one's.
static constexpr long long PLAYRING_LONGEST_BLOCK = 1 << 24;

int playring_refill_limit(int block)
{
    long long n = std::clamp<long long>(block, 1, PLAYRING_LONGEST_BLOCK);
    // The held-back block, the block to play next, and the read that may just miss the limit.
    long long want = 2 * PLAYRING_SLOTS * n + PLAYRING_SLOTS * FILEPLAY_READ_FRAMES;
    return static_cast<int>(std::max<long long>(FILEPLAY_REFILL_LIMIT, want));
}

int playring_capacity(int block)
{
    long long need = static_cast<long long>(playring_refill_limit(block)) +
                     PLAYRING_SLOTS * FILEPLAY_READ_FRAMES;
    long long size = FILEPLAY_BUFFER_SAMPLES;
    while (size < need)
        size *= 2;
    return static_cast<int>(size);
}

int playring_passes(int block)
{
    return static_cast<int>(std::clamp<long long>(block / 64, 1, PLAYRING_LONGEST_BLOCK / 64));
}

int playring_room(int size, int fill)
{
    int free_frames = (size - fill) / PLAYRING_SLOTS;
    return std::clamp(free_frames, 0, FILEPLAY_READ_FRAMES);
}

int playring_store(float *ring, int size, int *write_index, float *const *pcm, int frames,
                   playring_pair pair)
{
    const float *left = pcm[pair.left];
    const float *right = pcm[pair.right];
    int w = *write_index;
    for (int i = 0; i < frames; i++) {
        ring[w] = left[i];
        if (++w >= size)
            w = 0;
        ring[w] = right[i];
        if (++w >= size)
            w = 0;
    }
    *write_index = w;
    return frames * PLAYRING_SLOTS;
}
