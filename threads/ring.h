#pragma once
// The one ring of samples between a signal routine and its object's worker (no Pd calls here).
//
// One thread writes and one other thread reads; neither ever waits for the other or takes a
// lock. Both positions count samples from the start and never wrap (2^64 samples outlast any
// run), so a full ring and an empty one are never confused and a position can stand for a
// moment in the stream (where a seek's audio begins, where a stream must end). The memory is
// taken at set-up; nothing is allocated afterwards.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class sample_ring {
public:
    // Set-up, while no thread uses the ring: room for `capacity` samples, all zero, both
    // positions at 0. False (and no room) when the memory cannot be had. Every page is made
    // resident here, so that a signal routine that writes never takes a page fault; `lazy`
    // leaves them to the first write, for a ring whose writer is a worker (an object that
    // never plays then costs no memory).
    bool allocate(size_t capacity, bool lazy = false);
    // While no thread uses the ring: empty, positions back to 0.
    void reset();
    size_t capacity() const { return capacity_; }

    // The writer's side.
    size_t writable() const;
    // The samples in all written so far (the position the next sample gets).
    uint64_t write_position() const { return head_.load(std::memory_order_acquire); }
    // Copies min(count, writable()) samples in; returns how many.
    size_t write(const float *samples, size_t count);
    // `frames` frames from one vector per channel, interleaved; all of them when they fit,
    // otherwise none. True when written.
    bool write_frames(const float *const *vectors, int channels, int frames);
    // Where the writer may store its next samples in place: the free stretch up to the
    // ring's end (so at most two calls cover all the room); publish them with written().
    float *write_area(size_t *count);
    void written(size_t count);

    // The reader's side.
    size_t readable() const;
    uint64_t read_position() const { return tail_.load(std::memory_order_acquire); }
    // Copies min(count, readable()) samples out; returns how many.
    size_t read(float *out, size_t count);
    // Up to `frames` whole frames of `channels` samples into one vector per channel (as many
    // as are readable); returns how many were read. The rest of the vectors is left alone.
    int read_frames(float *const *vectors, int channels, int frames);
    // The readable stretch up to the ring's end, in place; release it with consumed().
    const float *read_area(size_t *count) const;
    void consumed(size_t count);
    // Drops what lies before `position` (no further than what has been written).
    void skip_to(uint64_t position);

private:
    size_t index(uint64_t position) const { return static_cast<size_t>(position % capacity_); }

    struct release {
        release() : bytes(0) {}
        explicit release(size_t b) : bytes(b) {}
        void operator()(float *p) const;
        size_t bytes; // of the mapping
    };
    std::unique_ptr<float[], release> data_;
    size_t capacity_ = 0;
    // Each position on a cache line of its own: the two threads write one each.
    alignas(64) std::atomic<uint64_t> head_{0};
    alignas(64) std::atomic<uint64_t> tail_{0};
};
