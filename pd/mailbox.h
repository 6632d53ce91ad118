#pragma once
// Each object's console and its worker-to-main-thread hand-over.
//
// Pd's functions are not thread-safe, so a worker never calls them: it adds each console
// line, outlet value, clock arming and canvas command to the object's outbox, and the main
// thread performs them in the order they were added, from a clock that looks at the outbox
// every few milliseconds of logical time (which also runs in batch mode, where Pd polls no
// file descriptors). The main thread's own lines go through console_*: at once while nothing
// waits in the outbox, otherwise after what waits, so that the console keeps the order in
// which things happened.
#include "m_pd.h"
#include "threads/outbox.h"

#include <functional>
#include <memory>

struct t_mailbox;

// Main thread. Lines are prefixed with `owner`'s class name; errors are tied to `owner`
// (Pd's "find last error").
t_mailbox *mailbox_new(t_object *owner);
// Main thread, once no worker adds any more (it has been joined): console lines still queued
// are printed, outlet values, clock armings and canvas commands are dropped (their outlets,
// clocks and boxes go with the object).
void mailbox_free(t_mailbox *box);
// Main thread, when the object goes while a worker it let go still adds: the lines it adds
// are printed (no longer tied to the object), everything else is dropped, and the mailbox
// frees itself once the last holder of its outbox (mailbox_share) has let go of it.
void mailbox_orphan(t_mailbox *box);
// Main thread: perform everything queued so far.
void mailbox_deliver(t_mailbox *box);

// Where a worker (or host-free code running on it) adds.
outbox &mailbox_outbox(t_mailbox *box);
// The same, for a worker that may outlive the object (see mailbox_orphan).
std::shared_ptr<outbox> mailbox_share(t_mailbox *box);

// Main thread: a console line of the object, "class: text" (post), or the text as it is
// (plain); the error variants mark it as an error tied to the object.
void console_post(t_mailbox *box, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void console_post_plain(t_mailbox *box, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void console_error(t_mailbox *box, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void console_error_plain(t_mailbox *box, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Main thread, for an object that has no mailbox (it could not get one): a line "class: text"
// with `owner`'s class name, at once. The error is tied to `owner` when `tied`.
void console_post_unboxed(t_object *owner, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void console_error_unboxed(t_object *owner, bool tied, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Main thread: `value` to `outlet`, in the same order as the object's lines.
void mailbox_outlet(t_mailbox *box, t_outlet *outlet, t_float value);

// Main thread: an object whose worker carries out its messages in their order behind audio
// (filerec~) keeps its main thread's lines and outlet values in that order too: `hold` is
// offered each one first, and keeps it (true) to hand on in its turn, or lets it go out as
// above (false).
void mailbox_hold(t_mailbox *box, std::function<bool(outbox_item &)> hold);
