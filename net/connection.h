#pragma once
// The one connection of both network objects to an Icecast2 server (no Pd calls here): the
// lookup, a connect within a limit, the request, the reply read line by line out of a
// buffer, and the stream that follows the reply.
//
// Every step answers with a code and prints nothing, so that each object keeps its own
// console lines. Every wait is bounded and gives way to `cancelled` (net/net.h).
#include "net/net.h"

#include <array>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

// OpenSSL's session, kept out of the headers that include this one.
struct ssl_st;

enum connection_result : int {
    CONNECTION_OK = 0,
    // The same values as net/net.h's, so that a receive passes them on unchanged.
    CONNECTION_FAILED = NET_FAILED,       // a send or receive failed (a reset, ...)
    CONNECTION_TIMEOUT = NET_TIMEOUT,     // the peer was silent for the whole wait
    CONNECTION_CANCELLED = NET_CANCELLED, // `cancelled` answered true
    CONNECTION_NO_HOST = -4,              // no such host, or none found within the limit
    CONNECTION_CONNECT_FAILED = -5,       // refused, unreachable, or not within the limit
    CONNECTION_EARLY_DATA = -6,           // the peer spoke (or closed) before our request
    CONNECTION_CLOSED = -7,               // the peer closed before the line ended
    CONNECTION_TOO_LONG = -8,             // the reply head goes on past its bound
    CONNECTION_SILENT = -9,               // no reply at all within the limit
    CONNECTION_UNWRITABLE = -10,          // the socket cannot be written
    CONNECTION_SOCKET_ERROR = -11,        // writable, but with an exceptional condition
    CONNECTION_UNTRUSTED = -12,           // the server's certificate does not verify
    CONNECTION_TLS_FAILED = -13,          // the TLS handshake failed for another reason
    CONNECTION_NO_CAFILE = -14,           // the trust file given cannot be read
};

// A reply line holds at most this many characters; the rest of a longer one comes as the
// next line.
constexpr size_t CONNECTION_LINE_MAX = 1023;
constexpr size_t CONNECTION_BUFFER_BYTES = 4096;

struct connection {
    int fd = -1; // the connected socket (non-blocking), or -1
    ssl_st *tls = nullptr; // the TLS session over fd, once started; every read and write
                           // of the connection then goes through it
    std::vector<net_address> addresses; // of the host, tried in this order
    std::string official; // the lookup's canonical name of the host
    // Bytes received and not yet handed out: the reply's rest and the stream's first bytes.
    std::array<char, CONNECTION_BUFFER_BYTES> buffer;
    size_t begin = 0, end = 0;
    size_t head_bytes = 0; // of the reply head taken so far, line ends included

    connection() = default;
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
    ~connection();
};

// How long a reply head may be and how long its server may be silent in one wait.
struct connection_head_limits {
    size_t max_bytes;
    int silence_ms;
};

// Looks up `host` (IPv4 and IPv6) within `timeout_ms` and keeps its addresses with `port`
// and the official name: CONNECTION_OK, CONNECTION_NO_HOST or CONNECTION_CANCELLED.
int connection_resolve(connection &c, const std::string &host, int port, int timeout_ms,
                       const net_cancel &cancelled);

// Connects to the first resolved address that takes the connection, each tried within
// `timeout_ms`, then waits `early_ms` for the
// peer: a stream server says nothing before it has heard the request. CONNECTION_OK,
// CONNECTION_CONNECT_FAILED, CONNECTION_EARLY_DATA or CONNECTION_CANCELLED; on failure no
// socket is left open.
int connection_open(connection &c, int timeout_ms, int early_ms, const net_cancel &cancelled);

// Why connection_start_tls failed: OpenSSL's words, and for CONNECTION_UNTRUSTED the
// verification's error (an X509_V_ERR_* code; 0, X509_V_OK, otherwise).
struct connection_tls_error {
    std::string reason;
    long verify = 0;
};

// Starts TLS on the open connection for `host` within `timeout_ms` (each wait cancellable).
// The server's certificate must verify against the system's trust store, and `cafile` when
// it is not empty, and name `host` (a name, or an IP address literal).
// CONNECTION_OK; CONNECTION_UNTRUSTED or CONNECTION_TLS_FAILED with `*why` saying why,
// CONNECTION_NO_CAFILE, CONNECTION_TIMEOUT or CONNECTION_CANCELLED, the socket then closed.
int connection_start_tls(connection &c, const std::string &host, const std::string &cafile,
                         int timeout_ms, const net_cancel &cancelled, connection_tls_error *why);

// What a certificate that failed verification asks of the user, by the verification's
// error: only an authority we do not know is mended with a cafile.
enum connection_trust : int {
    CONNECTION_TRUST_ISSUER,  // no trusted authority vouches for it (self-signed, private CA)
    CONNECTION_TRUST_EXPIRED, // past its end: the server's to renew, unless our clock is wrong
    CONNECTION_TRUST_NOT_YET, // before its start: most likely our clock
    CONNECTION_TRUST_NAME,    // made out for another name or address than the one connected to
    CONNECTION_TRUST_OTHER,   // anything else (a bad signature, a wrong purpose...)
};
connection_trust connection_trust_kind(long verify_error);

// The console line for a failed connection_start_tls `result` (with its `why`, and the
// `cafile` it was given): the same for both network objects. Empty for CONNECTION_OK and
// CONNECTION_CANCELLED, which say nothing.
std::string connection_tls_failure(int result, const connection_tls_error &why,
                                   const std::string &cafile);

// Takes a connected socket as it is (a test's or a fuzz target's socket pair).
void connection_adopt(connection &c, int fd);

// Sends all of `data` (MSG_NOSIGNAL); a peer that takes nothing for `timeout_ms` fails.
// CONNECTION_OK, CONNECTION_FAILED, CONNECTION_TIMEOUT or CONNECTION_CANCELLED.
int connection_send(connection &c, const std::string &data, int timeout_ms,
                    const net_cancel &cancelled);

// As connection_send for raw bytes: the bytes sent, or the net_result of a send that failed.
ssize_t connection_send_bytes(connection &c, const void *data, size_t size, int timeout_ms,
                              const net_cancel &cancelled);

// The next line of the reply head into `line`, without its line feed; carriage returns are
// dropped wherever they stand. An empty line ends the head. CONNECTION_OK, or
// CONNECTION_TOO_LONG once the head would take more than `limits.max_bytes`,
// CONNECTION_CLOSED, CONNECTION_FAILED, CONNECTION_TIMEOUT (silent for `limits.silence_ms`)
// or CONNECTION_CANCELLED. What comes after the line stays in the buffer.
int connection_read_line(connection &c, std::string *line, const connection_head_limits &limits,
                         const net_cancel &cancelled);

// A source login's answer: the first line (as connection_read_line cuts it) within
// `within_ms` in all. A line cut short by the limit or by the peer's close is still the
// line. CONNECTION_OK, CONNECTION_SILENT (nothing came: old servers answer nothing),
// CONNECTION_CLOSED (closed with nothing said), CONNECTION_FAILED or CONNECTION_CANCELLED.
int connection_first_line(connection &c, std::string *line, int within_ms,
                          const net_cancel &cancelled);

// One receive for the stream: what the buffer holds first, otherwise one read of the socket
// waiting at most `timeout_ms`. Bytes received, 0 when the peer has closed, or
// CONNECTION_FAILED, CONNECTION_TIMEOUT or CONNECTION_CANCELLED.
ssize_t connection_receive(connection &c, void *data, size_t size, int timeout_ms,
                           const net_cancel &cancelled);

// Whether stream bytes wait to be received: in the buffer, or in the socket's queue.
bool connection_pending(const connection &c);

// Right after a login: can the server be written? A poll that finds nothing ready within
// `timeout_ms` counts as yes. CONNECTION_OK, CONNECTION_UNWRITABLE or
// CONNECTION_SOCKET_ERROR.
int connection_check_writable(const connection &c, int timeout_ms);

// Closes the socket (if any, with TLS's close notice) and forgets what the buffer held.
void connection_close(connection &c);
