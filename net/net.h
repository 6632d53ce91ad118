#pragma once
// Bounded socket waits for the network workers (no Pd calls here).
//
// Every wait gives way to `cancelled`, so that a request from the main thread (disconnect, a
// new connect, deleting the object) takes effect whatever the server does. A cancel with a
// wake descriptor (the worker's) is polled beside the socket: the wait sleeps until the
// socket, a wake or its deadline. One without is asked every NET_SLICE_MS.
#include "threads/cancel.h"

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

// Milliseconds between two looks at a cancel that has no wake descriptor.
constexpr int NET_SLICE_MS = 50;

enum net_result : int {
    NET_OK = 0,
    NET_FAILED = -1,    // the system call failed or the peer refused
    NET_TIMEOUT = -2,   // the time limit passed
    NET_CANCELLED = -3, // `cancelled` answered true
};

// One address of a host, IPv4 or IPv6, with its port.
struct net_address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
};

// Every address of `host`, IPv4 and IPv6, in the order the resolver gives them (which
// follows the system's preference), each with `port`; as net_resolve_ipv4 otherwise.
int net_resolve(const std::string &host, int port, std::vector<net_address> *addresses,
                std::string *official, int timeout_ms, const net_cancel &cancelled);

// First IPv4 address of `host` (getaddrinfo, safe when several workers look up at once).
// `official` gets the canonical name, or the host text when there is none. The lookup runs
// on a thread of its own, so that a slow name server holds up nobody: NET_OK, NET_FAILED (no
// such host), NET_TIMEOUT after `timeout_ms`, or NET_CANCELLED (the lookup is left to end by
// itself).
int net_resolve_ipv4(const std::string &host, int port, sockaddr_in *address,
                     std::string *official, int timeout_ms, const net_cancel &cancelled);

// A non-blocking TCP socket connected to `address` within `timeout_ms`, or a net_result.
// The socket stays non-blocking.
int net_connect(const net_address &address, int timeout_ms, const net_cancel &cancelled);
int net_connect(const sockaddr_in &address, int timeout_ms, const net_cancel &cancelled);

// poll() on one descriptor for `events` at most `timeout_ms` (no slicing): the revents,
// 0 on timeout, -1 on failure.
int net_poll(int fd, short events, int timeout_ms);

// Waits until `fd` has one of `events`, at most `timeout_ms` (-1: no limit), or until
// `cancelled` (woken by its descriptor, or in slices without one). NET_OK, NET_TIMEOUT,
// NET_CANCELLED or NET_FAILED.
int net_wait(int fd, short events, int timeout_ms, const net_cancel &cancelled);

// Sends all of `data` with MSG_NOSIGNAL, waiting for room as net_wait does; a peer that reads
// nothing for `timeout_ms` is a failure. Bytes sent, or a net_result when not all went out.
ssize_t net_send_all(int fd, const void *data, size_t size, int timeout_ms,
                     const net_cancel &cancelled);

// One receive of up to `size` bytes, waiting for data as net_wait does, at most `timeout_ms`
// (-1: no limit). Bytes received (0: the peer closed), or a net_result.
ssize_t net_receive(int fd, void *data, size_t size, int timeout_ms, const net_cancel &cancelled);
