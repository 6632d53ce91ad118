/*
 * Dials a server in fixed order, lookup, optional check, connect, then TLS if asked, and stops at
 * the first step that fails.
 */
#include "net/dial.h"

int dial_server(connection &c, const std::string &host, int port, bool tls,
                const std::string &cafile, const dial_plan &plan, outbox &box,
                const net_cancel &cancelled)
{
    int r = connection_resolve(c, host, port, plan.connect_ms, cancelled);
    if (r == CONNECTION_CANCELLED)
        return r;
    if (r != CONNECTION_OK) {
        box.post("bad host?");
        return r;
    }
    if (plan.check && !plan.check())
        return CONNECTION_FAILED;
    box.post("%s", plan.connecting.c_str());
    r = connection_open(c, plan.connect_ms, plan.early_ms, cancelled);
    if (r == CONNECTION_CONNECT_FAILED)
        box.error("connection failed!\n");
    else if (r == CONNECTION_EARLY_DATA)
        box.error("can not read from socket");
    // A cancelled connect also leaves here, without a console line; a plain connection is finished
    // at this point.
    if (r != CONNECTION_OK || !tls)
        return r;
    connection_tls_error why;
    r = connection_start_tls(c, host, cafile, plan.tls_ms, cancelled, &why);
    // Empty for success and for cancellation, so neither prints anything below.
    const std::string failure = connection_tls_failure(r, why, cafile);
    if (!failure.empty())
        box.error("%s", failure.c_str());
    return r;
}
