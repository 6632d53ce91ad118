#include "pd/mailbox.h"

#include "g_canvas.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

// Logical milliseconds between two looks at the outboxes.
static constexpr double MAILBOX_POLL_MS = 5;

struct t_mailbox {
    t_object *owner;         // null once orphaned or freed
    std::shared_ptr<outbox> queue;
    size_t slot = 0;         // where it stands in mailbox_all
    int delivering = 0;      // main thread: inside mailbox_deliver
    bool dead = false;       // freed while delivering: the delivery frees it when done
    std::function<bool(outbox_item &)> hold; // takes the main thread's items first, or empty
};

// One clock looks at every outbox (main thread only). A clock per object would be re-armed
// by every object every few milliseconds, and Pd keeps its clocks in one sorted list.
static std::vector<t_mailbox *> mailbox_all;
static t_clock *mailbox_clock;
static bool mailbox_armed;
static bool mailbox_polling; // inside mailbox_tick: slots only go empty, they do not move

static void mailbox_print(t_mailbox *box, const outbox_item &item)
{
    if (item.kind == outbox_kind::post)
        post("%s", item.text.c_str());
    else if (item.kind == outbox_kind::error)
        pd_error(box->owner, "%s", item.text.c_str());
}

static void mailbox_perform(t_mailbox *box, const outbox_item &item)
{
    if (!box->owner) {
        mailbox_print(box, item);
        return;
    }
    switch (item.kind) {
    case outbox_kind::outlet:
        outlet_float(static_cast<t_outlet *>(item.target), item.value);
        break;
    case outbox_kind::clock:
        clock_delay(static_cast<t_clock *>(item.target), 0);
        break;
    case outbox_kind::gui: {
        t_glist *canvas = static_cast<t_glist *>(item.target);
        if (item.visible_only && !glist_isvisible(canvas))
            break;
        if (item.placed)
            sys_vgui("%s", item.placed(box->owner->te_xpix, box->owner->te_ypix).c_str());
        else
            sys_vgui("%s", item.text.c_str());
        break;
    }
    default:
        mailbox_print(box, item);
        break;
    }
}

// An outlet value may make the patch send this object a message, or delete it: a delivery
// started inside a delivery would overtake what the outer one still holds, so it leaves
// everything to the outer one, which goes on until nothing is queued.
void mailbox_deliver(t_mailbox *box)
{
    if (box->delivering || !box->queue->pending())
        return;
    box->delivering++;
    std::deque<outbox_item> items;
    while (box->queue->pending()) {
        box->queue->take(items);
        for (const outbox_item &item : items)
            mailbox_perform(box, item);
    }
    box->delivering--;
    if (box->dead)
        delete box;
}

static void mailbox_unlink(t_mailbox *box)
{
    mailbox_all[box->slot] = nullptr;
    if (mailbox_polling)
        return; // the tick closes the gap when it is done
    t_mailbox *last = mailbox_all.back();
    mailbox_all.pop_back();
    if (last && last != box) {
        mailbox_all[box->slot] = last;
        last->slot = box->slot;
    }
}

static void mailbox_tick(void *)
{
    mailbox_polling = true;
    // By index and with the size read anew: a delivery may free mailboxes (their slots go
    // empty) or make new ones (added at the end).
    for (size_t i = 0; i < mailbox_all.size(); i++) {
        t_mailbox *box = mailbox_all[i];
        if (!box)
            continue;
        mailbox_deliver(box);
        if (mailbox_all[i] != box)
            continue; // freed by what it delivered
        // An orphan goes once its worker has let go of the outbox and all it added is out.
        if (!box->owner && box->queue.use_count() == 1 && !box->queue->pending()) {
            mailbox_all[i] = nullptr;
            delete box;
        }
    }
    mailbox_polling = false;
    mailbox_all.erase(std::remove(mailbox_all.begin(), mailbox_all.end(), nullptr),
                      mailbox_all.end());
    for (size_t i = 0; i < mailbox_all.size(); i++)
        mailbox_all[i]->slot = i;
    mailbox_armed = !mailbox_all.empty();
    if (mailbox_armed)
        clock_delay(mailbox_clock, MAILBOX_POLL_MS);
}

t_mailbox *mailbox_new(t_object *owner)
{
    t_mailbox *box = new (std::nothrow) t_mailbox;
    if (!box)
        return nullptr;
    try {
        box->queue = std::make_shared<outbox>(class_getname(pd_class(&owner->ob_pd)));
        mailbox_all.push_back(box);
    } catch (const std::bad_alloc &) {
        delete box;
        return nullptr;
    }
    box->owner = owner;
    box->slot = mailbox_all.size() - 1;
    if (!mailbox_clock)
        mailbox_clock = clock_new(nullptr, reinterpret_cast<t_method>(mailbox_tick));
    if (!mailbox_armed) {
        mailbox_armed = true;
        clock_delay(mailbox_clock, MAILBOX_POLL_MS);
    }
    return box;
}

void mailbox_free(t_mailbox *box)
{
    if (!box)
        return;
    mailbox_unlink(box);
    // From here on only lines come out, untied from the object that is going.
    box->owner = nullptr;
    if (box->delivering) {
        box->dead = true;
        return;
    }
    std::deque<outbox_item> items;
    box->queue->take(items);
    for (const outbox_item &item : items)
        mailbox_print(box, item);
    delete box;
}

void mailbox_orphan(t_mailbox *box)
{
    if (!box)
        return;
    mailbox_deliver(box);
    box->owner = nullptr;
    box->hold = nullptr; // it may reach into the object
}

outbox &mailbox_outbox(t_mailbox *box)
{
    return *box->queue;
}

std::shared_ptr<outbox> mailbox_share(t_mailbox *box)
{
    return box->queue;
}

// ---------------------------------------------------------------- the main thread's lines

static void console_send(t_mailbox *box, outbox_item item)
{
    if (box->hold && box->hold(item))
        return;
    if (box->queue->pending())
        box->queue->push(std::move(item));
    else
        mailbox_perform(box, item);
}

static void console_line(t_mailbox *box, outbox_kind kind, bool prefixed, const char *fmt,
                         va_list ap)
{
    console_send(box, outbox_item{kind, box->queue->line(prefixed, fmt, ap)});
}

void console_post(t_mailbox *box, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    console_line(box, outbox_kind::post, true, fmt, ap);
    va_end(ap);
}

void console_post_plain(t_mailbox *box, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    console_line(box, outbox_kind::post, false, fmt, ap);
    va_end(ap);
}

void console_error(t_mailbox *box, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    console_line(box, outbox_kind::error, true, fmt, ap);
    va_end(ap);
}

void console_error_plain(t_mailbox *box, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    console_line(box, outbox_kind::error, false, fmt, ap);
    va_end(ap);
}

static std::string console_unboxed_line(t_object *owner, const char *fmt, va_list ap)
{
    char text[MAXPDSTRING];
    std::vsnprintf(text, sizeof text, fmt, ap);
    return std::string(class_getname(pd_class(&owner->ob_pd))) + ": " + text;
}

void console_post_unboxed(t_object *owner, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string line = console_unboxed_line(owner, fmt, ap);
    va_end(ap);
    post("%s", line.c_str());
}

void console_error_unboxed(t_object *owner, bool tied, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string line = console_unboxed_line(owner, fmt, ap);
    va_end(ap);
    pd_error(tied ? owner : nullptr, "%s", line.c_str());
}

void mailbox_outlet(t_mailbox *box, t_outlet *outlet, t_float value)
{
    outbox_item item{outbox_kind::outlet, std::string()};
    item.target = outlet;
    item.value = value;
    console_send(box, std::move(item));
}

void mailbox_hold(t_mailbox *box, std::function<bool(outbox_item &)> hold)
{
    box->hold = std::move(hold);
}
