#include "threads/ring.h"

#include <algorithm>
#include <cstdlib>

#include <sys/mman.h>

// Under AddressSanitizer the ring stays on its heap, whose guards catch a stray index.
#if defined(__SANITIZE_ADDRESS__)
#define VK_RING_ON_HEAP 1
#else
#define VK_RING_ON_HEAP 0
#endif

void sample_ring::release::operator()(float *p) const
{
    if (VK_RING_ON_HEAP)
        std::free(p);
    else
        munmap(p, bytes);
}

bool sample_ring::allocate(size_t capacity, bool lazy)
{
    // Straight from the kernel, whose pages read as zero and become resident only when first
    // written. calloc would serve a ring from its heap, and zero it there page by page, once
    // a larger block has been freed (glibc then raises its mmap threshold): a lazy ring
    // made resident at set-up.
    const size_t bytes = capacity * sizeof(float);
    float *p = nullptr;
    if (capacity && VK_RING_ON_HEAP) {
        p = static_cast<float *>(std::calloc(capacity, sizeof(float)));
    } else if (capacity) {
        void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        p = m == MAP_FAILED ? nullptr : static_cast<float *>(m);
    }
    if (p && !lazy) {
        // Through volatile: a compiler that knows the pages' zeros would drop a plain store of 0.
        volatile float *touch = p;
        for (size_t i = 0; i < capacity; i += 256)
            touch[i] = 0.0f;
    }
    data_ = std::unique_ptr<float[], release>(p, release{bytes});
    capacity_ = data_ ? capacity : 0;
    reset();
    return capacity == 0 || data_ != nullptr;
}

void sample_ring::reset()
{
    head_.store(0, std::memory_order_relaxed);
    tail_.store(0, std::memory_order_relaxed);
}

size_t sample_ring::writable() const
{
    uint64_t used = head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire);
    return capacity_ - static_cast<size_t>(used);
}

size_t sample_ring::readable() const
{
    return static_cast<size_t>(head_.load(std::memory_order_acquire) -
                               tail_.load(std::memory_order_relaxed));
}

float *sample_ring::write_area(size_t *count)
{
    if (capacity_ == 0) {
        *count = 0;
        return nullptr;
    }
    uint64_t head = head_.load(std::memory_order_relaxed);
    size_t at = index(head);
    *count = std::min(writable(), capacity_ - at);
    return data_.get() + at;
}

void sample_ring::written(size_t count)
{
    head_.store(head_.load(std::memory_order_relaxed) + count, std::memory_order_release);
}

const float *sample_ring::read_area(size_t *count) const
{
    if (capacity_ == 0) {
        *count = 0;
        return nullptr;
    }
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    size_t at = index(tail);
    *count = std::min(readable(), capacity_ - at);
    return data_.get() + at;
}

void sample_ring::consumed(size_t count)
{
    tail_.store(tail_.load(std::memory_order_relaxed) + count, std::memory_order_release);
}

size_t sample_ring::write(const float *samples, size_t count)
{
    size_t done = 0;
    while (done < count) {
        size_t room;
        float *area = write_area(&room);
        size_t n = std::min(room, count - done);
        if (n == 0)
            break;
        std::copy(samples + done, samples + done + n, area);
        written(n);
        done += n;
    }
    return done;
}

size_t sample_ring::read(float *out, size_t count)
{
    size_t done = 0;
    while (done < count) {
        size_t ready;
        const float *area = read_area(&ready);
        size_t n = std::min(ready, count - done);
        if (n == 0)
            break;
        std::copy(area, area + n, out + done);
        consumed(n);
        done += n;
    }
    return done;
}

namespace {

// Frames between one vector per channel and interleaved samples that lie in one piece (no
// wrap inside): the loops the compiler can vectorise, with the common layouts spelled out.
void interleave(float *to, const float *const *vectors, int channels, int from, int frames)
{
    if (channels == 1) {
        std::copy(vectors[0] + from, vectors[0] + from + frames, to);
        return;
    }
    if (channels == 2) {
        const float *l = vectors[0] + from, *r = vectors[1] + from;
        for (int f = 0; f < frames; f++) {
            to[2 * f] = l[f];
            to[2 * f + 1] = r[f];
        }
        return;
    }
    for (int c = 0; c < channels; c++) {
        const float *v = vectors[c] + from;
        for (int f = 0; f < frames; f++)
            to[static_cast<size_t>(f) * channels + c] = v[f];
    }
}

void deinterleave(float *const *vectors, const float *from, int channels, int at, int frames)
{
    if (channels == 1) {
        std::copy(from, from + frames, vectors[0] + at);
        return;
    }
    if (channels == 2) {
        float *l = vectors[0] + at, *r = vectors[1] + at;
        for (int f = 0; f < frames; f++) {
            l[f] = from[2 * f];
            r[f] = from[2 * f + 1];
        }
        return;
    }
    for (int c = 0; c < channels; c++) {
        float *v = vectors[c] + at;
        for (int f = 0; f < frames; f++)
            v[f] = from[static_cast<size_t>(f) * channels + c];
    }
}

// The stretch that the reader's next call of the same size will read, asked into the cache
// now: the writer put it there on another core, often seconds ago, and a signal routine
// would otherwise wait for those lines in its next block (a player's call took half as long
// on the bench machine; the same hint for a writer made its calls no shorter). A hint only:
// no fault, no lock, no system call.
void prefetch_next(const float *data, size_t capacity, size_t at, size_t count)
{
    constexpr size_t line = 64 / sizeof(float);
    count = std::min(count, capacity);
    for (size_t i = 0; i < count; i += line) {
        size_t k = at + i;
        if (k >= capacity)
            k -= capacity;
        __builtin_prefetch(data + k, 0, 3);
    }
}

} // namespace

bool sample_ring::write_frames(const float *const *vectors, int channels, int frames)
{
    if (channels < 1 || frames < 0)
        return false;
    size_t want = static_cast<size_t>(channels) * static_cast<size_t>(frames);
    if (writable() < want)
        return false;
    if (want == 0)
        return true;
    uint64_t head = head_.load(std::memory_order_relaxed);
    size_t at = index(head);
    float *data = data_.get();
    size_t width = static_cast<size_t>(channels);
    int f = 0;
    while (f < frames) {
        // Whole frames before the ring's end go in one piece; a frame that straddles the end
        // (a capacity that is no multiple of the channel count) goes sample by sample.
        int piece = static_cast<int>(std::min((capacity_ - at) / width,
                                              static_cast<size_t>(frames - f)));
        if (piece > 0) {
            interleave(data + at, vectors, channels, f, piece);
            f += piece;
            at += static_cast<size_t>(piece) * width;
        } else {
            for (int c = 0; c < channels; c++) {
                data[at] = vectors[c][f];
                at++;
                if (at == capacity_)
                    at = 0;
            }
            f++;
        }
        if (at == capacity_)
            at = 0;
    }
    head_.store(head + want, std::memory_order_release);
    return true;
}

int sample_ring::read_frames(float *const *vectors, int channels, int frames)
{
    if (channels < 1 || frames <= 0)
        return 0;
    size_t width = static_cast<size_t>(channels);
    size_t whole = readable() / width;
    int n = static_cast<int>(std::min(whole, static_cast<size_t>(frames)));
    if (n == 0)
        return 0;
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    size_t at = index(tail);
    const float *data = data_.get();
    int f = 0;
    while (f < n) {
        int piece = static_cast<int>(std::min((capacity_ - at) / width,
                                              static_cast<size_t>(n - f)));
        if (piece > 0) {
            deinterleave(vectors, data + at, channels, f, piece);
            f += piece;
            at += static_cast<size_t>(piece) * width;
        } else {
            for (int c = 0; c < channels; c++) {
                vectors[c][f] = data[at];
                at++;
                if (at == capacity_)
                    at = 0;
            }
            f++;
        }
        if (at == capacity_)
            at = 0;
    }
    tail_.store(tail + static_cast<uint64_t>(n) * width, std::memory_order_release);
    prefetch_next(data, capacity_, at, static_cast<size_t>(n) * width);
    return n;
}

void sample_ring::skip_to(uint64_t position)
{
    uint64_t head = head_.load(std::memory_order_acquire);
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    uint64_t to = std::min(position, head);
    if (to > tail)
        tail_.store(to, std::memory_order_release);
}
