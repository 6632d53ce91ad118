#include "objects/fileplay/playring.h"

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

// Past these the ring would need more than 2^28 slots; longer blocks and higher rates are
// sized as these are.
static constexpr long long PLAYRING_LONGEST_BLOCK = 1 << 24;
static constexpr long long PLAYRING_HIGHEST_RATE = 1 << 22;

static long long playring_clamp(long long value, long long most)
{
    return std::clamp<long long>(value, 1, most);
}

playring_levels playring_ahead(int rate, int block, bool batch)
{
    long long n = playring_clamp(block, PLAYRING_LONGEST_BLOCK);
    long long r = playring_clamp(rate, PLAYRING_HIGHEST_RATE);
    if (batch) {
        long long low = 2 * n + FILEPLAY_READ_FRAMES;
        return {static_cast<int>(low), static_cast<int>(low + FILEPLAY_READ_FRAMES)};
    }
    long long low = r + n + r * FILEPLAY_WAKE_MS / 1000;
    return {static_cast<int>(low), static_cast<int>(low + r * FILEPLAY_REFILL_MS / 1000),
            static_cast<int>(r)};
}

int playring_sleep_ms(const playring_levels &levels, long long ahead)
{
    if (levels.rate <= 0 || ahead <= levels.low)
        return FILEPLAY_WAKE_MS;
    long long ms = (ahead - levels.low) * 1000 / levels.rate;
    return static_cast<int>(std::clamp<long long>(ms, FILEPLAY_WAKE_MS, FILEPLAY_SLEEP_MAX_MS));
}

size_t playring_capacity(int rate, int block)
{
    int high = std::max(playring_ahead(rate, block, false).high,
                        playring_ahead(rate, block, true).high);
    return static_cast<size_t>(PLAYRING_SLOTS) * static_cast<size_t>(high + FILEPLAY_READ_FRAMES);
}

int playring_start_frames(int rate, int block)
{
    long long n = playring_clamp(block, PLAYRING_LONGEST_BLOCK);
    long long low = playring_ahead(rate, block, false).low;
    return static_cast<int>(std::min<long long>(std::max<long long>(2 * n, 2048), low));
}
