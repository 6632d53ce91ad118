/*
 * Formats lines and queues them with outlet, clock and canvas items in one mutex-guarded deque.
 * The adding methods build their item before push() takes the lock, so formatting never holds up
 * take(). The pending flag changes under that same lock, which keeps it in step with the queue
 * while pending() reads it without locking.
 */
#include "threads/outbox.h"

#include <cstdio>

static std::string outbox_format(const char *fmt, va_list ap)
{
    char small[512];
    va_list copy;
    // The first pass uses up its va_list, and a long line needs a second, so it works on a copy.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    // vsnprintf returns the length without the terminator: 511 still fits in small, 512 goes to
    // the second pass.
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    // One extra char for the terminator, dropped again below: n = 2009 allocates 2010, then
    // shrinks to 2009.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&big[0], big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

std::string outbox::line(bool prefixed, const char *fmt, va_list ap) const
{
    std::string text = outbox_format(fmt, ap);
    return prefixed ? prefix_ + ": " + text : text;
}

void outbox::push(outbox_item item)
{
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(item));
    pending_.store(true, std::memory_order_release);
}

void outbox::take(std::deque<outbox_item> &items)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Clearing first makes the swap leave queue_ empty; leftovers in items would otherwise be
    // queued again.
    items.clear();
    items.swap(queue_);
    pending_.store(false, std::memory_order_relaxed);
}

void outbox::post(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    push(outbox_item{outbox_kind::post, line(true, fmt, ap)});
    va_end(ap);
}

void outbox::post_plain(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    push(outbox_item{outbox_kind::post, line(false, fmt, ap)});
    va_end(ap);
}

void outbox::error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    push(outbox_item{outbox_kind::error, line(true, fmt, ap)});
    va_end(ap);
}

void outbox::error_plain(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    push(outbox_item{outbox_kind::error, line(false, fmt, ap)});
    va_end(ap);
}

void outbox::outlet(void *outlet, float value)
{
    outbox_item item{outbox_kind::outlet, std::string()};
    item.target = outlet;
    item.value = value;
    push(std::move(item));
}

void outbox::clock(void *clock)
{
    outbox_item item{outbox_kind::clock, std::string()};
    item.target = clock;
    push(std::move(item));
}

void outbox::gui_placed(void *canvas, bool visible_only,
                        std::function<std::string(int, int)> make)
{
    // No text yet: placed makes it later, on the main thread.
    outbox_item item{outbox_kind::gui, std::string()};
    item.target = canvas;
    item.visible_only = visible_only;
    item.placed = std::move(make);
    push(std::move(item));
}

void outbox::gui(void *canvas, bool visible_only, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    outbox_item item{outbox_kind::gui, line(false, fmt, ap)};
    va_end(ap);
    item.target = canvas;
    item.visible_only = visible_only;
    push(std::move(item));
}
