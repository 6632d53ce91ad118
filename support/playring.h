#pragma once
// The file player's ring of output frames and its channel choice (no Pd calls here).
//
// The ring always holds two slots per frame, the left and the right outlet's sample, whatever
// the section's channel count: a chained file may switch between mono, stereo and surround
// sections, and frames of one fixed size can never be misread across such a change.

static constexpr int FILEPLAY_BUFFER_SAMPLES = 65536;
// Below this fill (in samples) a decode pass runs, at blocks of up to 6144 frames.
static constexpr int FILEPLAY_REFILL_LIMIT = 32768;
// The most frames one decoder read is asked for.
static constexpr int FILEPLAY_READ_FRAMES = 4096;
// Slots per frame in the ring.
static constexpr int PLAYRING_SLOTS = 2;

// The section channels that feed the left and right outlet.
struct playring_pair {
    int left;
    int right;
};

// Front left and front right in the Vorbis channel order (L C R for 3 channels, L C R Ls Rs
// [LFE] for 5 and 6, ...); a mono section feeds both outlets.
playring_pair playring_front_pair(int channels);

// The fill (samples) up to which decode passes run after a block of `block` frames: enough
// that the next block plays whole while one block stays held back.
int playring_refill_limit(int block);
// The ring size (samples) that such a refill and one more read always fit in.
int playring_capacity(int block);
// The most decoder reads after one block: one at Pd's usual 64 frames, more for longer
// blocks, so that the decoder keeps up with blocks longer than a Vorbis packet.
int playring_passes(int block);
// How many frames a read may ask for without writing over unread slots.
int playring_room(int size, int fill);

// Store `frames` frames of the decoder's channel arrays at *write_index (wrapping at `size`),
// two slots per frame as `pair` picks them. Returns the number of slots written.
int playring_store(float *ring, int size, int *write_index, float *const *pcm, int frames,
                   playring_pair pair);
