#pragma once
// Worker-to-main-thread hand-over shared by the network objects.
//
// Pd's functions are not thread-safe, so a worker never calls them: it queues each console
// line, clock arming and canvas command here, and the main thread performs them in the order
// they were queued, from a clock that looks at the queue every few milliseconds of logical
// time (which also runs in batch mode, where Pd polls no file descriptors).
#include "m_pd.h"

#include <cstdarg>

struct t_mailbox;

// Main thread. `owner` is the object that error lines name (Pd's "find last error").
t_mailbox *mailbox_new(t_object *owner);
// Main thread, after the worker has been joined: console lines still queued are printed,
// clock armings and canvas commands are dropped (their clocks and boxes go with the object).
void mailbox_free(t_mailbox *box);
// Main thread: perform everything queued so far.
void mailbox_deliver(t_mailbox *box);

// Any thread. The format is ours; outside text goes in as a "%s" argument.
void mailbox_post(t_mailbox *box, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A line marked as an error, not tied to the object (Pd's plain error call).
void mailbox_error(t_mailbox *box, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A line marked as an error and tied to the owner object.
void mailbox_object_error(t_mailbox *box, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Arm `clock` with delay 0 on the main thread.
void mailbox_arm_clock(t_mailbox *box, t_clock *clock);
// A Tk command for `canvas`, sent only if the canvas window is open when it is delivered
// (visible_only), or in any case.
void mailbox_gui(t_mailbox *box, t_glist *canvas, bool visible_only, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
