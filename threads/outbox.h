#pragma once
// What a worker hands to Pd's main thread, in order: console lines, outlet values, clock
// armings and canvas commands (no Pd calls here; pd/mailbox.cpp delivers them).
//
// Every object has one, named after its class: post() and error() put the class name and a
// colon in front of the text, as every console line of the library begins, and the plain
// variants leave the text as it is. Any thread may add; the main thread takes.
#include <atomic>
#include <cstdarg>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

enum class outbox_kind {
    post,        // a console line
    error,       // a console line marked as an error and tied to the object
    outlet,      // `value` to the outlet `target`
    clock,       // arm the clock `target` with delay 0
    gui,         // a Tk command for the canvas `target`
};

struct outbox_item {
    outbox_item(outbox_kind k, std::string t) : kind(k), text(std::move(t)) {}
    outbox_kind kind;
    std::string text;
    void *target = nullptr;
    float value = 0;
    bool visible_only = false; // gui: only while the canvas window is open
    // gui: the command is made on the main thread, from where the owner's box stands then
    // (x, y in canvas pixels); a worker must not read the box itself.
    std::function<std::string(int x, int y)> placed;
};

class outbox {
public:
    explicit outbox(std::string prefix) : prefix_(std::move(prefix)) {}

    // Formats are ours; outside text goes in as a "%s" argument, never as the format.
    void post(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void post_plain(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void error(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void error_plain(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void outlet(void *outlet, float value);
    void clock(void *clock);
    void gui(void *canvas, bool visible_only, const char *fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void gui_placed(void *canvas, bool visible_only, std::function<std::string(int, int)> make);

    // The class name and colon that post() and error() put first.
    const std::string &prefix() const { return prefix_; }
    // True while something waits to be taken (a cheap look, no lock).
    bool pending() const { return pending_.load(std::memory_order_acquire); }
    // Moves everything queued so far into `items` (which it replaces).
    void take(std::deque<outbox_item> &items);

    // The text of a line as post()/error() would queue it.
    std::string line(bool prefixed, const char *fmt, va_list ap) const;
    // Queues an item made elsewhere as it is (a line that waited for its turn).
    void push(outbox_item item);

private:

    const std::string prefix_;
    std::mutex lock_;
    std::deque<outbox_item> queue_;
    std::atomic<bool> pending_{false};
};
