#pragma once
// The dial of both network objects to a server, with its console lines (no Pd calls here:
// they go to the object's outbox): the lookup, the connect within a limit, and TLS for https.
#include "net/connection.h"
#include "threads/outbox.h"

#include <functional>
#include <string>

// How one object dials: its limits and the words that are its own.
struct dial_plan {
    int connect_ms; // for the lookup, and for the connect to each of the host's addresses
    int early_ms;   // what the server says this soon after the connect came before our request
    int tls_ms;     // for the handshake in all
    std::string connecting; // the line once the host is found, before the connect
    // Between the lookup and the connect, when set: false (after saying why) ends the dial.
    std::function<bool()> check;
};

// Looks up `host`, connects `c` to it at `port` and with `tls` starts TLS for it (trusting
// `cafile` too, when not empty), saying on `box` what fails. CONNECTION_OK; otherwise the
// result of the step that failed (CONNECTION_FAILED for a refused check), which has been said
// unless it is CONNECTION_CANCELLED, and no socket is left open.
int dial_server(connection &c, const std::string &host, int port, bool tls,
                const std::string &cafile, const dial_plan &plan, outbox &box,
                const net_cancel &cancelled);
