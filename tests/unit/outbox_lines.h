#pragma once
// What a worker left in its outbox, as the tests read it: the console lines, "E " in front of
// an error's, and the values handed to each outlet, in order.
#include "threads/outbox.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

struct outbox_seen {
    std::vector<std::string> lines;
    std::vector<std::pair<void *, float>> outlets;
};

inline outbox_seen outbox_take(outbox &box)
{
    std::deque<outbox_item> items;
    box.take(items);
    outbox_seen seen;
    for (const outbox_item &item : items) {
        if (item.kind == outbox_kind::outlet)
            seen.outlets.emplace_back(item.target, item.value);
        else if (item.kind == outbox_kind::post || item.kind == outbox_kind::error)
            seen.lines.push_back((item.kind == outbox_kind::error ? "E " : "") + item.text);
    }
    return seen;
}
