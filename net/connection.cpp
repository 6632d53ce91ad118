#include "net/connection.h"

#include "threads/deadline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

// ---------------------------------------------------------------- TLS over our socket

// OpenSSL's own socket BIO writes with write(), and a server that closes would then raise
// SIGPIPE, which ends Pd: ours sends with MSG_NOSIGNAL, never blocking.
int tls_bio_write(BIO *bio, const char *data, int size)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do
        n = send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int tls_bio_read(BIO *bio, char *data, int size)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do
        n = recv(fd, data, static_cast<size_t>(size), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_read(bio);
    if (n == 0) // the peer has closed: what BIO_CTRL_EOF answers
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return static_cast<int>(n);
}

// Flushing has nothing to do (every write goes straight out); the end of the input is
// asked for when a read gives 0, so that a server's close without TLS's close notice ends
// the stream as a TCP close does (SSL_OP_IGNORE_UNEXPECTED_EOF).
long tls_bio_ctrl(BIO *bio, int command, long, void *)
{
    if (command == BIO_CTRL_FLUSH)
        return 1;
    if (command == BIO_CTRL_EOF)
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    return 0;
}

// Made once for the process and kept to its end.
BIO_METHOD *tls_bio_method()
{
    static BIO_METHOD *method;
    static std::once_flag once;
    std::call_once(once, [] {
        method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorbkit socket");
        if (!method)
            return;
        BIO_meth_set_write(method, tls_bio_write);
        BIO_meth_set_read(method, tls_bio_read);
        BIO_meth_set_ctrl(method, tls_bio_ctrl);
    });
    return method;
}

// Waits for what the last TLS call wants (`error`, from SSL_get_error): NET_OK to call again,
// NET_FAILED when it wants nothing a wait can give, or the wait's net_result.
int tls_wait(const connection &c, int error, int wait_ms, const net_cancel &cancelled)
{
    if (error == SSL_ERROR_WANT_READ)
        return net_wait(c.fd, POLLIN, wait_ms, cancelled);
    if (error == SSL_ERROR_WANT_WRITE)
        return net_wait(c.fd, POLLOUT, wait_ms, cancelled);
    return NET_FAILED;
}

// One read of the connection (TLS or plain): bytes, 0 when the peer closed, or a net_result.
ssize_t link_read(connection &c, void *data, size_t size, int wait_ms,
                  const net_cancel &cancelled)
{
    if (!c.tls)
        return net_receive(c.fd, data, size, wait_ms, cancelled);
    int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
    for (;;) {
        ERR_clear_error();
        int n = SSL_read(c.tls, data, want);
        if (n > 0)
            return n;
        int error = SSL_get_error(c.tls, n);
        if (error == SSL_ERROR_ZERO_RETURN)
            return 0;
        int r = tls_wait(c, error, wait_ms, cancelled);
        if (r != NET_OK)
            return r;
    }
}

// All of `data` out on the connection: the bytes, or the net_result of the send that failed.
ssize_t link_send_all(connection &c, const void *data, size_t size, int wait_ms,
                      const net_cancel &cancelled)
{
    if (!c.tls)
        return net_send_all(c.fd, data, size, wait_ms, cancelled);
    const char *bytes = static_cast<const char *>(data);
    size_t sent = 0;
    while (sent < size) {
        ERR_clear_error();
        int n = SSL_write(c.tls, bytes + sent, static_cast<int>(std::min<size_t>(size - sent, INT_MAX)));
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        int r = tls_wait(c, SSL_get_error(c.tls, n), wait_ms, cancelled);
        if (r != NET_OK)
            return r;
    }
    return static_cast<ssize_t>(sent);
}

// Why the last TLS call failed, in OpenSSL's words.
std::string tls_failure_reason(unsigned long error)
{
    if (!error)
        return "the server closed the connection";
    const char *text = ERR_reason_error_string(error);
    return text ? text : "error " + std::to_string(error);
}

// One read of the socket into the empty buffer, waiting at most `wait_ms`.
int connection_fill(connection &c, int wait_ms, const net_cancel &cancelled)
{
    ssize_t n = link_read(c, c.buffer.data(), c.buffer.size(), wait_ms, cancelled);
    if (n == 0)
        return CONNECTION_CLOSED;
    if (n < 0)
        return static_cast<int>(n);
    c.begin = 0;
    c.end = static_cast<size_t>(n);
    return CONNECTION_OK;
}

// Takes buffered bytes into `line` until the line ends, it is full, or the buffer or the
// head's `room` runs out; true when the line is complete. `taken` counts the bytes.
bool connection_take_line(connection &c, std::string *line, size_t room, size_t *taken)
{
    while (c.begin < c.end && *taken < room) {
        char ch = c.buffer[c.begin++];
        ++*taken;
        if (ch == '\n')
            return true;
        if (ch != '\r') {
            line->push_back(ch);
            if (line->size() >= CONNECTION_LINE_MAX)
                return true;
        }
    }
    return false;
}

} // namespace

connection::~connection()
{
    connection_close(*this);
}

int connection_resolve(connection &c, const std::string &host, int port, int timeout_ms,
                       const net_cancel &cancelled)
{
    int r = net_resolve(host, port, &c.addresses, &c.official, timeout_ms, cancelled);
    if (r == NET_CANCELLED)
        return CONNECTION_CANCELLED;
    return r == NET_OK ? CONNECTION_OK : CONNECTION_NO_HOST;
}

int connection_open(connection &c, int timeout_ms, int early_ms, const net_cancel &cancelled)
{
    connection_close(c);
    int fd = NET_FAILED;
    for (const net_address &address : c.addresses) {
        fd = net_connect(address, timeout_ms, cancelled);
        if (fd >= 0 || fd == NET_CANCELLED)
            break;
    }
    if (fd == NET_CANCELLED)
        return CONNECTION_CANCELLED;
    if (fd < 0)
        return CONNECTION_CONNECT_FAILED;
    // A failed poll counts as data: either way the far end is no server waiting for us.
    if (net_poll(fd, POLLIN, early_ms) != 0) {
        close(fd);
        return CONNECTION_EARLY_DATA;
    }
    connection_adopt(c, fd);
    return CONNECTION_OK;
}

int connection_start_tls(connection &c, const std::string &host, const std::string &cafile,
                         int timeout_ms, const net_cancel &cancelled, connection_tls_error *why)
{
    *why = {};
    BIO_METHOD *method = tls_bio_method();
    SSL_CTX *context = method ? SSL_CTX_new(TLS_client_method()) : nullptr;
    if (!context) {
        why->reason = "TLS is not available";
        connection_close(c);
        return CONNECTION_TLS_FAILED;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(context);
    // A stream that ends without TLS's close notice is a stream that has ended, as over TCP.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!cafile.empty() && SSL_CTX_load_verify_locations(context, cafile.c_str(), nullptr) != 1) {
        ERR_clear_error();
        SSL_CTX_free(context);
        connection_close(c);
        return CONNECTION_NO_CAFILE;
    }
    SSL *ssl = SSL_new(context);
    SSL_CTX_free(context); // the session holds its own reference
    BIO *bio = ssl ? BIO_new(method) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        why->reason = "out of memory";
        connection_close(c);
        return CONNECTION_TLS_FAILED;
    }
    BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(c.fd)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    // An address literal is checked against the certificate's IP addresses, a name against
    // its DNS names (and sent as the server name, for servers of many names).
    in6_addr scratch;
    bool literal = inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
                   inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
    if (literal)
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    else {
        SSL_set1_host(ssl, host.c_str());
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    c.tls = ssl;
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        ERR_clear_error();
        int n = SSL_connect(ssl);
        if (n == 1)
            return CONNECTION_OK;
        int error = SSL_get_error(ssl, n);
        int wait = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE
                       ? tls_wait(c, error, std::max(ms_until(deadline), 1), cancelled)
                       : NET_FAILED;
        if (wait == NET_OK && ms_until(deadline) > 0)
            continue;
        int result = CONNECTION_TLS_FAILED;
        long verified = SSL_get_verify_result(ssl);
        if (wait == NET_CANCELLED)
            result = CONNECTION_CANCELLED;
        else if (wait == NET_TIMEOUT || wait == NET_OK)
            result = CONNECTION_TIMEOUT;
        else if (verified != X509_V_OK) {
            result = CONNECTION_UNTRUSTED;
            why->verify = verified;
            why->reason = X509_verify_cert_error_string(verified);
        } else
            why->reason = tls_failure_reason(ERR_peek_last_error());
        ERR_clear_error();
        // No close notice for a handshake that never finished.
        SSL_set_quiet_shutdown(ssl, 1);
        connection_close(c);
        return result;
    }
}

void connection_adopt(connection &c, int fd)
{
    connection_close(c);
    c.fd = fd;
}

int connection_send(connection &c, const std::string &data, int timeout_ms,
                    const net_cancel &cancelled)
{
    ssize_t r = link_send_all(c, data.data(), data.size(), timeout_ms, cancelled);
    return r < 0 ? static_cast<int>(r) : CONNECTION_OK;
}

ssize_t connection_send_bytes(connection &c, const void *data, size_t size, int timeout_ms,
                              const net_cancel &cancelled)
{
    return link_send_all(c, data, size, timeout_ms, cancelled);
}

int connection_read_line(connection &c, std::string *line, const connection_head_limits &limits,
                         const net_cancel &cancelled)
{
    line->clear();
    for (;;) {
        size_t room = limits.max_bytes > c.head_bytes ? limits.max_bytes - c.head_bytes : 0;
        size_t taken = 0;
        bool complete = connection_take_line(c, line, room, &taken);
        c.head_bytes += taken;
        if (complete)
            return CONNECTION_OK;
        if (taken == room)
            return CONNECTION_TOO_LONG;
        int r = connection_fill(c, limits.silence_ms, cancelled);
        if (r != CONNECTION_OK)
            return r;
    }
}

int connection_first_line(connection &c, std::string *line, int within_ms,
                          const net_cancel &cancelled)
{
    line->clear();
    auto deadline = steady::now() + std::chrono::milliseconds(within_ms);
    size_t taken = 0; // whether anything came is what counts
    for (;;) {
        if (connection_take_line(c, line, SIZE_MAX, &taken))
            return CONNECTION_OK;
        int left = ms_until(deadline);
        int r = left > 0 ? connection_fill(c, left, cancelled) : CONNECTION_TIMEOUT;
        if (r == CONNECTION_OK)
            continue;
        if (r == CONNECTION_TIMEOUT)
            return taken ? CONNECTION_OK : CONNECTION_SILENT;
        if (r == CONNECTION_CLOSED && taken)
            return CONNECTION_OK;
        return r;
    }
}

ssize_t connection_receive(connection &c, void *data, size_t size, int timeout_ms,
                           const net_cancel &cancelled)
{
    if (c.begin < c.end) {
        size_t n = std::min(size, c.end - c.begin);
        std::memcpy(data, c.buffer.data() + c.begin, n);
        c.begin += n;
        return static_cast<ssize_t>(n);
    }
    return link_read(c, data, size, timeout_ms, cancelled);
}

bool connection_pending(const connection &c)
{
    if (c.begin < c.end)
        return true;
    // What TLS has decrypted but not yet handed out is not in the socket's queue.
    if (c.tls && SSL_pending(c.tls) > 0)
        return true;
    int queued = 0;
    return c.fd >= 0 && ioctl(c.fd, FIONREAD, &queued) == 0 && queued > 0;
}

int connection_check_writable(const connection &c, int timeout_ms)
{
    int ready = net_poll(c.fd, POLLOUT | POLLPRI, timeout_ms);
    if (ready <= 0)
        return CONNECTION_OK;
    if (!(ready & POLLOUT))
        return CONNECTION_UNWRITABLE;
    if (ready & POLLPRI)
        return CONNECTION_SOCKET_ERROR;
    return CONNECTION_OK;
}

void connection_close(connection &c)
{
    if (c.tls) {
        // One try at the close notice, never waiting: the socket is closed right after.
        ERR_clear_error();
        SSL_shutdown(c.tls);
        ERR_clear_error();
        SSL_free(c.tls);
        c.tls = nullptr;
    }
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
    c.begin = c.end = 0;
    c.head_bytes = 0;
}

connection_trust connection_trust_kind(long verify_error)
{
    switch (verify_error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return CONNECTION_TRUST_ISSUER;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return CONNECTION_TRUST_EXPIRED;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return CONNECTION_TRUST_NOT_YET;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
        return CONNECTION_TRUST_NAME;
    default:
        return CONNECTION_TRUST_OTHER;
    }
}

std::string connection_tls_failure(int result, const connection_tls_error &why,
                                   const std::string &cafile)
{
    switch (result) {
    case CONNECTION_OK:
    case CONNECTION_CANCELLED:
        return "";
    case CONNECTION_UNTRUSTED: {
        // The advice is the mend for that reason: a cafile helps only with an authority we
        // do not know, never with a certificate that is out of date or for another host.
        const std::string line = "certificate not trusted: " + why.reason;
        switch (connection_trust_kind(why.verify)) {
        case CONNECTION_TRUST_ISSUER:
            return line + " (send cafile)";
        case CONNECTION_TRUST_EXPIRED:
            return line + " (the server must renew it, unless this machine's clock is wrong)";
        case CONNECTION_TRUST_NOT_YET:
            return line + " (check this machine's clock)";
        case CONNECTION_TRUST_NAME:
            return line + " (connect by a name or address that the certificate carries)";
        default:
            return line;
        }
    }
    case CONNECTION_NO_CAFILE:
        return "can not read the trust file " + cafile;
    case CONNECTION_TIMEOUT:
        return "TLS handshake failed: no answer in time";
    default:
        return "TLS handshake failed: " + why.reason;
    }
}
