/*
 * Carries work from any thread to Pd's main thread through one mutex-guarded queue. Senders format
 * their text at once, so a queued item holds its own copy of the line and none of the caller's
 * arguments. Each push also raises an atomic flag; a clock that rearms itself tests it, swaps the
 * whole queue out under the lock and performs the items with the lock released.
 */
#include "mailbox.h"

#include "g_canvas.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <string>

namespace {

// Logical milliseconds between two looks at the queue.
constexpr double MAILBOX_POLL_MS = 5;

enum class Kind { Post, Error, ObjectError, Clock, Gui };

// `clock` is set only for Clock items, `canvas` and `visible_only` only for Gui ones.
struct Item {
    Kind kind;
    std::string text;
    t_clock *clock = nullptr;
    t_glist *canvas = nullptr;
    bool visible_only = false;
};

// Tries the stack buffer first: 511 characters still fit, while a 600-character line makes
// vsnprintf return 600, so a 601-byte string is formatted and then cut back to 600 to lose the
// terminator. A formatting failure gives an empty string.
std::string format_text(const char *fmt, va_list ap)
{
    char small[512];
    va_list copy;
    // vsnprintf uses up its va_list, so the first try works on a copy and leaves `ap` for the
    // second.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&big[0], big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

} // namespace

struct t_mailbox {
    t_object *owner;
    t_clock *poll_clock;
    std::mutex lock;
    std::deque<Item> queue;
    // Written under `lock` but read without it, so an idle tick costs no locking.
    std::atomic<bool> pending{false};
};

static void mailbox_push(t_mailbox *box, Item item)
{
    std::lock_guard<std::mutex> guard(box->lock);
    box->queue.push_back(std::move(item));
    box->pending.store(true, std::memory_order_release);
}

static void mailbox_print(t_mailbox *box, const Item &item)
{
    switch (item.kind) {
    case Kind::Post:
        // The text is already formatted; passed as the format itself, a percent sign in it would
        // be interpreted again.
        post("%s", item.text.c_str());
        break;
    case Kind::Error:
        pd_error(nullptr, "%s", item.text.c_str());
        break;
    case Kind::ObjectError:
        pd_error(box->owner, "%s", item.text.c_str());
        break;
    // Clock and Gui items get here when mailbox_free drains the queue, and their pointers are not
    // touched.
    default:
        break;
    }
}

void mailbox_deliver(t_mailbox *box)
{
    if (!box->pending.load(std::memory_order_acquire))
        return;
    std::deque<Item> items;
    {
        std::lock_guard<std::mutex> guard(box->lock);
        items.swap(box->queue);
        // Cleared together with the swap: after unlocking, this could erase the flag of an item
        // pushed in between, leaving it stuck until another push.
        box->pending.store(false, std::memory_order_relaxed);
    }
    for (const Item &item : items) {
        switch (item.kind) {
        case Kind::Clock:
            clock_delay(item.clock, 0);
            break;
        case Kind::Gui:
            if (!item.visible_only || glist_isvisible(item.canvas))
                sys_vgui("%s", item.text.c_str());
            break;
        default:
            mailbox_print(box, item);
            break;
        }
    }
}

static void mailbox_tick(t_mailbox *box)
{
    mailbox_deliver(box);
    // A Pd clock fires once per setting, so each tick sets the next.
    clock_delay(box->poll_clock, MAILBOX_POLL_MS);
}

t_mailbox *mailbox_new(t_object *owner)
{
    t_mailbox *box = new (std::nothrow) t_mailbox;
    if (!box)
        return nullptr;
    box->owner = owner;
    box->poll_clock = clock_new(box, (t_method)mailbox_tick);
    clock_delay(box->poll_clock, MAILBOX_POLL_MS);
    return box;
}

void mailbox_free(t_mailbox *box)
{
    if (!box)
        return;
    // Freed first, so that no tick can reach the box once it is deleted.
    clock_free(box->poll_clock);
    std::deque<Item> items;
    {
        std::lock_guard<std::mutex> guard(box->lock);
        items.swap(box->queue);
    }
    for (const Item &item : items)
        mailbox_print(box, item);
    delete box;
}

void mailbox_post(t_mailbox *box, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    mailbox_push(box, Item{Kind::Post, format_text(fmt, ap)});
    va_end(ap);
}

void mailbox_error(t_mailbox *box, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    mailbox_push(box, Item{Kind::Error, format_text(fmt, ap)});
    va_end(ap);
}

void mailbox_object_error(t_mailbox *box, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    mailbox_push(box, Item{Kind::ObjectError, format_text(fmt, ap)});
    va_end(ap);
}

void mailbox_arm_clock(t_mailbox *box, t_clock *clock)
{
    Item item{Kind::Clock, std::string()};
    item.clock = clock;
    mailbox_push(box, std::move(item));
}

void mailbox_gui(t_mailbox *box, t_glist *canvas, bool visible_only, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Item item{Kind::Gui, format_text(fmt, ap)};
    va_end(ap);
    item.canvas = canvas;
    item.visible_only = visible_only;
    mailbox_push(box, std::move(item));
}
