#pragma once
// The file player's ring of output frames: its channel choice and its sizes (no Pd calls here).
//
// The ring always holds two slots per frame, the left and the right outlet's sample, whatever
// the section's channel count: a chained file may switch between mono, stereo and surround
// sections, and frames of one fixed size can never be misread across such a change.
#include <cstddef>

// Slots per frame in the ring.
static constexpr int PLAYRING_SLOTS = 2;
// The most frames one decoder read is asked for.
static constexpr int FILEPLAY_READ_FRAMES = 4096;
// Milliseconds between two looks of the worker at the ring while it has work, at the least
// and at the most: in between it sleeps until what lies ahead has played down to the level
// where it reads on, so that it wakes about once per refill rather than every few blocks
// (the audio is never played faster than real time, and a new rate or block wakes it).
static constexpr int FILEPLAY_WAKE_MS = 10;
static constexpr int FILEPLAY_SLEEP_MAX_MS = 2000;
// Milliseconds of audio that one refill decodes: libvorbis decoding in short bursts on a core
// that idles in between costs more CPU for the same audio (1.3x flat out for 370 ms bursts,
// 1.1x for 2 s on the bench machine, less once the core stays awake), so it reads seconds at
// a time. The ring holds a refill more than the second kept ahead: 2.1 MB at 44.1 kHz.
static constexpr int FILEPLAY_REFILL_MS = 5000;

// The section channels that feed the left and right outlet.
struct playring_pair {
    int left;
    int right;
};

// Front left and front right in the Vorbis channel order (L C R for 3 channels, L C R Ls Rs
// [LFE] for 5 and 6, ...); a mono section feeds both outlets.
playring_pair playring_front_pair(int channels);

// How many frames the worker keeps ahead of what is heard: it reads on once fewer than `low`
// lie ahead, up to `high`, so that it decodes in bursts rather than a packet per look.
struct playring_levels {
    int low;
    int high;
    int rate = 0; // frames per second played down, in real time; 0 in batch mode
};

// In real time: a second at the host's `rate`, plus a block of `block` frames and one wake
// period, so that at least a second lies ahead whenever the worker looks; refills of
// FILEPLAY_REFILL_MS. In batch mode (`batch`) a few blocks and a read, so that the worker stays
// close to the audio and what it reports comes at about the time the audio does.
playring_levels playring_ahead(int rate, int block, bool batch);
// How long the worker may sleep with `ahead` frames ahead of what is heard before it must
// look again: until `ahead` has played down to `low`, within FILEPLAY_WAKE_MS and
// FILEPLAY_SLEEP_MAX_MS (FILEPLAY_WAKE_MS in batch mode, where the signal routine asks it).
int playring_sleep_ms(const playring_levels &levels, long long ahead);
// The ring size in samples that the levels for `rate` and `block` fit in, real-time and
// batch, with a read on top.
size_t playring_capacity(int rate, int block);
// In real time, the frames that must lie ahead before a new position starts to sound, so
// that it does not stutter while the worker catches up: two blocks, or two Vorbis packets'
// worth, but never more than the real-time levels keep ahead.
int playring_start_frames(int rate, int block);
