#include "net/connection.h"

#include "loopback.h"
#include "threads/worker.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Long enough never to pass in a test that works: a wait that has to end otherwise.
constexpr int NEVER_MS = 20000;
const connection_head_limits HEAD{65536, NEVER_MS};

// Our end of a socket pair in a connection, as net_connect leaves a socket (non-blocking);
// a thread plays the server's side: each piece of `writes` a write of its own, a little
// apart, and then the peer closes or holds the line.
struct ScriptedPeer {
    connection c;
    int peer = -1;
    std::thread player;

    ScriptedPeer(std::vector<std::string> writes, bool close_after)
    {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
        connection_adopt(c, pair[0]);
        peer = pair[1];
        player = std::thread([this, writes, close_after] {
            for (const std::string &piece : writes) {
                EXPECT_EQ(send(peer, piece.data(), piece.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(piece.size()));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (close_after)
                shutdown(peer, SHUT_WR);
        });
    }
    ~ScriptedPeer()
    {
        if (player.joinable())
            player.join();
        close(peer);
    }
};

std::vector<std::string> bytes_of(const std::string &text)
{
    std::vector<std::string> pieces;
    for (char ch : text)
        pieces.emplace_back(1, ch);
    return pieces;
}

// What the body receive hands out until the peer closes, in calls of `size` bytes.
std::string body_of(connection &c, size_t size = 1000)
{
    std::string body;
    std::vector<char> chunk(size);
    for (;;) {
        ssize_t n = connection_receive(c, chunk.data(), chunk.size(), NEVER_MS, nullptr);
        if (n <= 0) {
            EXPECT_EQ(n, 0);
            return body;
        }
        body.append(chunk.data(), static_cast<size_t>(n));
    }
}

std::string pattern(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>((i * 7919 + 13) % 251);
    return s;
}

// A case's name as GoogleTest takes it: letters and digits only.
template <class Case> std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    std::string name;
    for (const char *s = info.param.name; *s; s++)
        name += isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
    return name;
}

std::string repeated(const std::string &text, int times)
{
    std::string all;
    while (times-- > 0)
        all += text;
    return all;
}

const std::string STATUS = "HTTP/1.0 200 OK";
const std::string LONG_BODY = pattern(3 * CONNECTION_BUFFER_BYTES + 5);

struct HeadCase {
    const char *name;
    std::vector<std::string> writes;
    bool close_after;
    connection_head_limits limits;
    std::vector<std::string> lines; // the head's lines before its empty one
    int end;                        // how the head ended: CONNECTION_OK at its empty line
    std::string body;               // then what the body receive hands out
};

const HeadCase HEAD_CASES[] = {
    {"one write", {STATUS + "\r\nContent-Type: application/x-ogg\r\n\r\nOggS"}, true, HEAD,
     {STATUS, "Content-Type: application/x-ogg"}, CONNECTION_OK, "OggS"},
    {"a byte a write", bytes_of(STATUS + "\r\nice-name: X\r\n\r\nOggS"), true, HEAD,
     {STATUS, "ice-name: X"}, CONNECTION_OK, "OggS"},
    {"head end and body in one read", {STATUS + "\r\n\r\n" + LONG_BODY}, true, HEAD, {STATUS},
     CONNECTION_OK, LONG_BODY},
    {"head end in one write, body in the next", {STATUS + "\r\nA: b\r\n\r", "\n" + LONG_BODY},
     true, HEAD, {STATUS, "A: b"}, CONNECTION_OK, LONG_BODY},
    {"bare line feeds", {STATUS + "\nA: b\n\nxyz"}, true, HEAD, {STATUS, "A: b"}, CONNECTION_OK,
     "xyz"},
    {"carriage returns anywhere are dropped", {"HTTP/1.0 200\r OK\r\r\nA:\rb\r\n\r\r\n"}, true,
     HEAD, {STATUS, "A:b"}, CONNECTION_OK, ""},
    {"a line over 1023 characters goes on as the next",
     {STATUS + "\r\nX: " + std::string(2000, 'a') + "\r\n\r\n"}, true, HEAD,
     {STATUS, "X: " + std::string(1020, 'a'), std::string(980, 'a')}, CONNECTION_OK, ""},
    // The line end after a line of 1023 characters is a line of its own: an empty one.
    {"a full line's end ends the head", {STATUS + "\r\n" + std::string(1023, 'b') + "\r\nZ"},
     true, HEAD, {STATUS, std::string(1023, 'b')}, CONNECTION_OK, "Z"},
    {"a head of just the bound", {STATUS + "\r\n\r\nZ"}, true, {STATUS.size() + 4, NEVER_MS},
     {STATUS}, CONNECTION_OK, "Z"},
    // 17 bytes of status line and 13 of each header line: the fourth would end at byte 69.
    {"a head over the bound", {STATUS + "\r\n" + repeated("X-More: yes\r\n", 4) + "\r\n"},
     true, {64, NEVER_MS}, {STATUS, "X-More: yes", "X-More: yes", "X-More: yes"},
     CONNECTION_TOO_LONG, ""},
    {"a head of carriage returns alone", {STATUS + "\r\n" + std::string(5000, '\r')}, false,
     {4096, NEVER_MS}, {STATUS}, CONNECTION_TOO_LONG, ""},
    {"the peer closes within the head", {STATUS + "\r\nX-A: b\r\n"}, true, HEAD,
     {STATUS, "X-A: b"}, CONNECTION_CLOSED, ""},
    {"the peer goes silent within the head", {STATUS + "\r\nX-A: b\r\n"}, false,
     {65536, 100}, {STATUS, "X-A: b"}, CONNECTION_TIMEOUT, ""},
};

class Head : public ::testing::TestWithParam<HeadCase> {};

} // namespace

TEST_P(Head, LinesComeOneByOneAndTheBodyFollowsInOrder)
{
    const HeadCase &k = GetParam();
    ScriptedPeer p(k.writes, k.close_after);
    std::vector<std::string> lines;
    std::string line;
    int r;
    while ((r = connection_read_line(p.c, &line, k.limits, nullptr)) == CONNECTION_OK &&
           !line.empty())
        lines.push_back(line);
    EXPECT_EQ(r, k.end);
    EXPECT_EQ(lines, k.lines);
    if (k.end == CONNECTION_OK) {
        EXPECT_EQ(body_of(p.c), k.body);
    }
}

INSTANTIATE_TEST_SUITE_P(Connection, Head, ::testing::ValuesIn(HEAD_CASES),
                         case_name<HeadCase>);

TEST(Connection, BufferedBytesComeOutInPiecesOfTheSizeAsked)
{
    ScriptedPeer p({STATUS + "\r\n\r\n" + LONG_BODY}, true);
    std::string line;
    ASSERT_EQ(connection_read_line(p.c, &line, HEAD, nullptr), CONNECTION_OK);
    ASSERT_EQ(connection_read_line(p.c, &line, HEAD, nullptr), CONNECTION_OK);
    ASSERT_EQ(line, "");
    EXPECT_EQ(body_of(p.c, 7), LONG_BODY);
}

namespace {

struct FirstLineCase {
    const char *name;
    std::vector<std::string> writes;
    bool close_after;
    int end;
    std::string line;
};

const FirstLineCase FIRST_LINE_CASES[] = {
    {"an answer", {"HTTP/1.0 200 OK\r\nmore"}, false, CONNECTION_OK, "HTTP/1.0 200 OK"},
    {"an answer in pieces", bytes_of("OK\r\n"), false, CONNECTION_OK, "OK"},
    {"an empty line is an answer", {"\n"}, false, CONNECTION_OK, ""},
    {"cut short by the close", {"HTTP/1.0 403 Forb"}, true, CONNECTION_OK, "HTTP/1.0 403 Forb"},
    {"cut short by the limit", {"HTTP/1.0 401"}, false, CONNECTION_OK, "HTTP/1.0 401"},
    {"nothing within the limit", {}, false, CONNECTION_SILENT, ""},
    {"closed with nothing said", {}, true, CONNECTION_CLOSED, ""},
};

class FirstLine : public ::testing::TestWithParam<FirstLineCase> {};

} // namespace

TEST_P(FirstLine, EndsAtItsLineEndOrItsLimit)
{
    const FirstLineCase &k = GetParam();
    ScriptedPeer p(k.writes, k.close_after);
    std::string line;
    EXPECT_EQ(connection_first_line(p.c, &line, 300, nullptr), k.end);
    EXPECT_EQ(line, k.line);
}

INSTANTIATE_TEST_SUITE_P(Connection, FirstLine, ::testing::ValuesIn(FIRST_LINE_CASES),
                         case_name<FirstLineCase>);

namespace {

using silent_wait = std::function<int(connection &, const net_cancel &)>;

// Every wait of a connection for a server that says nothing.
const std::vector<std::pair<const char *, silent_wait>> &silent_waits()
{
    static const std::vector<std::pair<const char *, silent_wait>> waits = {
        {"read_line",
         [](connection &c, const net_cancel &cancelled) {
             std::string line;
             return connection_read_line(c, &line, HEAD, cancelled);
         }},
        {"first_line",
         [](connection &c, const net_cancel &cancelled) {
             std::string line;
             return connection_first_line(c, &line, NEVER_MS, cancelled);
         }},
        {"receive",
         [](connection &c, const net_cancel &cancelled) {
             char chunk[100];
             return static_cast<int>(
                 connection_receive(c, chunk, sizeof chunk, NEVER_MS, cancelled));
         }},
    };
    return waits;
}

} // namespace

// Every wait for a silent server gives way to a request that comes while it waits.
TEST(Connection, EveryWaitIsCancelledMidWait)
{
    const auto &waits = silent_waits();
    for (const auto &[name, run] : waits) {
        ScriptedPeer p({}, false); // a server that says nothing
        std::atomic<bool> cancel{false};
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            cancel = true;
        });
        EXPECT_EQ(run(p.c, [&] { return cancel.load(); }), CONNECTION_CANCELLED) << name;
        canceller.join();
    }
}

// With the worker's cancel the same waits sleep until its request, which ends them at once.
TEST(Connection, EveryWaitEndsAtOnceOnAWorkerRequest)
{
    for (const auto &[name, run] : silent_waits()) {
        ScriptedPeer p({}, false);
        vk_worker w;
        {
            worker_lock lock(w.mutex);
            worker_take(w, lock, vk_request::busy);
        }
        std::atomic<int64_t> asked_at{0};
        std::thread main_thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            asked_at = std::chrono::steady_clock::now().time_since_epoch().count();
            worker_request(w, vk_request::close);
        });
        EXPECT_EQ(run(p.c, worker_cancel_unless(w, vk_request::busy)), CONNECTION_CANCELLED)
            << name;
        const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
        main_thread.join();
        EXPECT_LT(std::chrono::steady_clock::duration(ended - asked_at.load()),
                  std::chrono::milliseconds(100))
            << name;
    }
}

namespace {

std::vector<net_address> loopback_address(int port)
{
    connection c;
    EXPECT_EQ(connection_resolve(c, "127.0.0.1", port, 1000, nullptr), CONNECTION_OK);
    return c.addresses;
}

// A connection resolved to a loopback port, opened with a window of `early_ms`.
int open_to(connection &c, int port, int early_ms)
{
    EXPECT_EQ(connection_resolve(c, "127.0.0.1", port, 1000, nullptr), CONNECTION_OK);
    return connection_open(c, 2000, early_ms, nullptr);
}

} // namespace

TEST(Connection, ResolvesToTheAddressPortAndOfficialName)
{
    connection c;
    ASSERT_EQ(connection_resolve(c, "127.0.0.1", 8123, 1000, nullptr), CONNECTION_OK);
    ASSERT_EQ(c.addresses.size(), 1u);
    const auto *a = reinterpret_cast<const sockaddr_in *>(&c.addresses[0].storage);
    EXPECT_EQ(a->sin_family, AF_INET);
    EXPECT_EQ(ntohl(a->sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(a->sin_port), 8123);
    EXPECT_EQ(c.official, "127.0.0.1");
}

TEST(Connection, AHostThatDoesNotResolveIsNoHost)
{
    connection c;
    EXPECT_EQ(connection_resolve(c, "no-such-host.invalid", 8000, 3000, nullptr),
              CONNECTION_NO_HOST);
    EXPECT_EQ(connection_resolve(c, "", 8000, 3000, nullptr), CONNECTION_NO_HOST);
}

TEST(Connection, ARefusedConnectFailsAndLeavesNoSocket)
{
    connection c;
    EXPECT_EQ(open_to(c, loopback_closed_port(), 20), CONNECTION_CONNECT_FAILED);
    EXPECT_EQ(c.fd, -1);
}

// A stream server says nothing before the request: one that talks or closes at once is none.
TEST(Connection, APeerThatSpeaksOrClosesFirstIsEarlyData)
{
    enum class first { speaks, closes };
    for (first f : {first::speaks, first::closes}) {
        Listener listener;
        std::thread server([&] {
            int peer = accept(listener.fd, nullptr, nullptr);
            if (f == first::speaks)
                send(peer, "HTTP/1.0 200 OK\r\n\r\n", 19, MSG_NOSIGNAL);
            close(peer);
        });
        connection c;
        // The window is wide so that a slow peer thread still speaks within it; data or a
        // close ends the wait at once.
        EXPECT_EQ(open_to(c, listener.port, NEVER_MS), CONNECTION_EARLY_DATA)
            << static_cast<int>(f);
        EXPECT_EQ(c.fd, -1);
        server.join();
    }
}

// The whole exchange against a listening peer: request out, reply head, body.
TEST(Connection, OpensSendsAndReadsAReply)
{
    Listener listener;
    const std::string request = "GET /live.ogg HTTP/1.0 \r\nHost: 127.0.0.1\r\n\r\n";
    std::string heard;
    std::thread server([&] {
        int peer = accept(listener.fd, nullptr, nullptr);
        char chunk[256];
        while (heard.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(peer, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            heard.append(chunk, static_cast<size_t>(n));
        }
        std::string reply = STATUS + "\r\n\r\n" + LONG_BODY;
        send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(peer);
    });
    connection c;
    ASSERT_EQ(open_to(c, listener.port, 20), CONNECTION_OK);
    EXPECT_EQ(connection_send(c, request, 1000, nullptr), CONNECTION_OK);
    std::string line;
    EXPECT_EQ(connection_read_line(c, &line, HEAD, nullptr), CONNECTION_OK);
    EXPECT_EQ(line, STATUS);
    EXPECT_EQ(connection_read_line(c, &line, HEAD, nullptr), CONNECTION_OK);
    EXPECT_EQ(line, "");
    EXPECT_EQ(body_of(c), LONG_BODY);
    server.join();
    EXPECT_EQ(heard, request);
    connection_close(c);
    EXPECT_EQ(c.fd, -1);
}

namespace {

// A loopback connection whose peer can fill our send buffer and send urgent data.
struct TcpPair {
    Listener listener;
    connection c;
    int peer = -1;
    TcpPair()
    {
        c.addresses = loopback_address(listener.port);
        EXPECT_EQ(connection_open(c, 2000, 0, nullptr), CONNECTION_OK);
        peer = accept(listener.fd, nullptr, nullptr);
    }
    ~TcpPair() { close(peer); }
    // Sends until the kernel takes no more: nothing reads at the peer.
    void fill()
    {
        std::string chunk(65536, 'x');
        for (;;) {
            if (send(c.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
                break;
        }
    }
    // Urgent data from the peer, there once our side sees it.
    void urgent()
    {
        ASSERT_EQ(send(peer, "!", 1, MSG_OOB), 1);
        ASSERT_GT(net_poll(c.fd, POLLPRI, NEVER_MS) & POLLPRI, 0);
    }
};

} // namespace

TEST(Connection, TheWritableCheckAfterALogin)
{
    struct Case {
        bool full, urgent;
        int result;
    };
    // A full buffer alone is no failure: the server may just be slow to read.
    const Case cases[] = {{false, false, CONNECTION_OK},
                          {true, false, CONNECTION_OK},
                          {false, true, CONNECTION_SOCKET_ERROR},
                          {true, true, CONNECTION_UNWRITABLE}};
    for (const Case &k : cases) {
        TcpPair t;
        int size = 4096;
        setsockopt(t.c.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(t.peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (k.full)
            t.fill();
        if (k.urgent)
            t.urgent();
        EXPECT_EQ(connection_check_writable(t.c, 50), k.result) << k.full << k.urgent;
    }
}

// TLS's handshake as the objects start it: on a loopback socket whose peer never answers,
// closes, or speaks plain HTTP; each ends in its own way and leaves no socket.
TEST(ConnectionTls, HandshakeEndsWithoutAServerThatSpeaksTls)
{
    struct Case {
        const char *name;
        int peer_does; // 0 nothing (accepted, silent), 1 closes, 2 answers in plain text
        bool cancel;
        int result;
    };
    const Case cases[] = {
        {"silent, cancelled", 0, true, CONNECTION_CANCELLED},
        {"silent, time out", 0, false, CONNECTION_TIMEOUT},
        {"closes", 1, false, CONNECTION_TLS_FAILED},
        {"plain http", 2, false, CONNECTION_TLS_FAILED},
    };
    for (const Case &k : cases) {
        TcpPair t;
        if (k.peer_does == 1)
            shutdown(t.peer, SHUT_RDWR);
        if (k.peer_does == 2) {
            const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
            send(t.peer, reply, sizeof reply - 1, MSG_NOSIGNAL);
        }
        std::atomic<bool> cancel{false};
        std::thread canceller([&] {
            if (!k.cancel)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancel = true;
        });
        connection_tls_error why;
        int r = connection_start_tls(t.c, "localhost", "", k.cancel ? NEVER_MS : 200,
                                     [&] { return cancel.load(); }, &why);
        canceller.join();
        EXPECT_EQ(r, k.result) << k.name;
        EXPECT_EQ(t.c.fd, -1) << k.name;
        EXPECT_EQ(t.c.tls, nullptr) << k.name;
        if (r == CONNECTION_TLS_FAILED) {
            EXPECT_FALSE(why.reason.empty()) << k.name;
        }
    }
}

TEST(ConnectionTls, AnUnreadableTrustFileIsSaid)
{
    TcpPair t;
    connection_tls_error why;
    EXPECT_EQ(connection_start_tls(t.c, "localhost", "/nonexistent/ca.pem", 1000, nullptr,
                                   &why),
              CONNECTION_NO_CAFILE);
    EXPECT_EQ(t.c.fd, -1);
}

// Each verification error's line ends with the advice that mends it, or none: only an
// authority we do not know is mended with a cafile.
TEST(ConnectionTls, TheLineOfARefusedCertificateFitsItsReason)
{
    const std::string cafile = " (send cafile)";
    const std::string renew = " (the server must renew it, unless this machine's clock is wrong)";
    const std::string clock = " (check this machine's clock)";
    const std::string name = " (connect by a name or address that the certificate carries)";
    const std::string none;
    struct Case {
        long verify;
        connection_trust kind;
        const std::string &advice; // after OpenSSL's reason
    };
    const Case cases[] = {
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, CONNECTION_TRUST_ISSUER, cafile},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, CONNECTION_TRUST_ISSUER, cafile},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, CONNECTION_TRUST_ISSUER, cafile},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, CONNECTION_TRUST_ISSUER, cafile},
        {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, CONNECTION_TRUST_ISSUER, cafile},
        {X509_V_ERR_CERT_UNTRUSTED, CONNECTION_TRUST_ISSUER, cafile},
        {X509_V_ERR_CERT_HAS_EXPIRED, CONNECTION_TRUST_EXPIRED, renew},
        {X509_V_ERR_CERT_NOT_YET_VALID, CONNECTION_TRUST_NOT_YET, clock},
        {X509_V_ERR_HOSTNAME_MISMATCH, CONNECTION_TRUST_NAME, name},
        {X509_V_ERR_IP_ADDRESS_MISMATCH, CONNECTION_TRUST_NAME, name},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, CONNECTION_TRUST_OTHER, none},
        {X509_V_ERR_INVALID_PURPOSE, CONNECTION_TRUST_OTHER, none},
        {X509_V_ERR_CERT_REJECTED, CONNECTION_TRUST_OTHER, none},
        {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, CONNECTION_TRUST_OTHER, none},
    };
    for (const Case &k : cases) {
        const std::string reason = X509_verify_cert_error_string(k.verify);
        EXPECT_EQ(connection_trust_kind(k.verify), k.kind) << reason;
        EXPECT_EQ(connection_tls_failure(CONNECTION_UNTRUSTED, {reason, k.verify}, "ca.pem"),
                  "certificate not trusted: " + reason + k.advice);
    }
    // The line that users and scripts know, word for word.
    EXPECT_EQ(connection_tls_failure(CONNECTION_UNTRUSTED,
                                     {"self-signed certificate",
                                      X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
                                     ""),
              "certificate not trusted: self-signed certificate (send cafile)");
    // The other failures keep their own lines.
    EXPECT_EQ(connection_tls_failure(CONNECTION_TLS_FAILED, {"wrong version number", 0}, ""),
              "TLS handshake failed: wrong version number");
    EXPECT_EQ(connection_tls_failure(CONNECTION_TIMEOUT, {}, ""),
              "TLS handshake failed: no answer in time");
    EXPECT_EQ(connection_tls_failure(CONNECTION_NO_CAFILE, {}, "/x/ca.pem"),
              "can not read the trust file /x/ca.pem");
    EXPECT_EQ(connection_tls_failure(CONNECTION_CANCELLED, {}, ""), "");
}

namespace {

// A throwaway self-signed certificate (an EC key, quick to make) for the names in `names`,
// its PEM in a file of its own for the client's cafile.
struct TestCertificate {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    std::string file;

    // Valid from `from_s` to `until_s` seconds from now: by default, for the next hour.
    explicit TestCertificate(const char *names, long from_s = -60, long until_s = 3600)
    {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), from_s);
        X509_gmtime_adj(X509_getm_notAfter(cert), until_s);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair<int, const char *>{NID_subject_alt_name, names},
                                  {NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            X509_add_ext(cert, e, -1);
            X509_EXTENSION_free(e);
        }
        X509_sign(cert, key, EVP_sha256());
        char path[] = "/tmp/vorbkit-ca-XXXXXX";
        int fd = mkstemp(path);
        FILE *out = fdopen(fd, "w");
        PEM_write_X509(out, cert);
        fclose(out);
        file = path;
    }
    ~TestCertificate()
    {
        unlink(file.c_str());
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// The server's side of a TcpPair over TLS, on a thread: the handshake, then `serve`.
struct TlsPeer {
    SSL_CTX *context = nullptr;
    SSL *ssl = nullptr;
    std::thread thread;

    TlsPeer(int fd, const TestCertificate &c, std::function<void(SSL *)> serve)
    {
        context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, c.cert);
        SSL_CTX_use_PrivateKey(context, c.key);
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        thread = std::thread([this, serve] {
            if (SSL_accept(ssl) == 1)
                serve(ssl);
        });
    }
    ~TlsPeer()
    {
        thread.join();
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
};

} // namespace

TEST(ConnectionTls, VerificationByCafileNameAndDates)
{
    signal(SIGPIPE, SIG_IGN); // the test server's writes, not the client's
    const char *names = "DNS:localhost,IP:127.0.0.1";
    TestCertificate cert(names), expired(names, -7200, -3600), early(names, 3600, 7200);
    struct Case {
        const TestCertificate &cert;
        const char *host;
        bool cafile;
        int result;
        const char *reason;
        connection_trust kind; // of a failed verification
    };
    const Case cases[] = {
        {cert, "localhost", true, CONNECTION_OK, "", CONNECTION_TRUST_OTHER},
        {cert, "127.0.0.1", true, CONNECTION_OK, "", CONNECTION_TRUST_OTHER},
        {cert, "localhost", false, CONNECTION_UNTRUSTED, "self-signed certificate",
         CONNECTION_TRUST_ISSUER},
        {cert, "other.example", true, CONNECTION_UNTRUSTED, "hostname mismatch",
         CONNECTION_TRUST_NAME},
        {cert, "127.0.0.2", true, CONNECTION_UNTRUSTED, "IP address mismatch",
         CONNECTION_TRUST_NAME},
        {expired, "localhost", true, CONNECTION_UNTRUSTED, "certificate has expired",
         CONNECTION_TRUST_EXPIRED},
        {early, "127.0.0.1", true, CONNECTION_UNTRUSTED, "certificate is not yet valid",
         CONNECTION_TRUST_NOT_YET},
        // An authority we do not know comes first, whatever else is wrong.
        {expired, "other.example", false, CONNECTION_UNTRUSTED, "self-signed certificate",
         CONNECTION_TRUST_ISSUER},
    };
    for (const Case &k : cases) {
        TcpPair t;
        {
            TlsPeer server(t.peer, k.cert, [](SSL *ssl) { SSL_shutdown(ssl); });
            connection_tls_error why;
            EXPECT_EQ(connection_start_tls(t.c, k.host, k.cafile ? k.cert.file : "", NEVER_MS,
                                           nullptr, &why),
                      k.result)
                << k.host << " " << why.reason;
            EXPECT_EQ(why.reason, k.reason) << k.host;
            EXPECT_EQ(k.result == CONNECTION_OK, why.verify == 0) << k.host;
            if (k.result != CONNECTION_OK) {
                EXPECT_EQ(connection_trust_kind(why.verify), k.kind) << k.reason;
            }
            EXPECT_EQ(t.c.fd >= 0, k.result == CONNECTION_OK) << k.host;
            if (k.result != CONNECTION_OK)
                shutdown(t.peer, SHUT_RDWR); // the server's handshake fails too
        }
    }
}

// What the objects do over TLS: a request and a megabyte of pages out, the reply's lines and
// the stream in, the end of the stream with or without the server's close notice.
TEST(ConnectionTls, RequestRepliesStreamAndEnd)
{
    signal(SIGPIPE, SIG_IGN);
    TestCertificate cert("DNS:localhost");
    for (bool notice : {true, false}) {
        TcpPair t;
        const std::string pages(1 << 20, 'p');
        size_t got = 0;
        {
            TlsPeer server(t.peer, cert, [&](SSL *ssl) {
                char buffer[65536];
                while (got < 5 + pages.size()) {
                    int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    got += static_cast<size_t>(n);
                }
                const char reply[] = "HTTP/1.0 200 OK\r\nX: y\r\n\r\nstream";
                SSL_write(ssl, reply, sizeof reply - 1);
                if (notice)
                    SSL_shutdown(ssl);
                shutdown(t.peer, SHUT_WR);
            });
            connection_tls_error why;
            ASSERT_EQ(connection_start_tls(t.c, "localhost", cert.file, NEVER_MS, nullptr, &why),
                      CONNECTION_OK)
                << why.reason;
            EXPECT_EQ(connection_send(t.c, "GET /", NEVER_MS, nullptr), CONNECTION_OK);
            EXPECT_EQ(connection_send_bytes(t.c, pages.data(), pages.size(), NEVER_MS, nullptr),
                      static_cast<ssize_t>(pages.size()));
            std::string line;
            for (const char *want : {"HTTP/1.0 200 OK", "X: y", ""}) {
                ASSERT_EQ(connection_read_line(t.c, &line, HEAD, nullptr), CONNECTION_OK);
                EXPECT_EQ(line, want);
            }
            char data[16];
            std::string stream;
            ssize_t n;
            while ((n = connection_receive(t.c, data, sizeof data, NEVER_MS, nullptr)) > 0)
                stream.append(data, static_cast<size_t>(n));
            EXPECT_EQ(n, 0) << notice;
            EXPECT_EQ(stream, "stream");
        }
        EXPECT_EQ(got, 5 + pages.size());
        connection_close(t.c);
        EXPECT_EQ(t.c.tls, nullptr);
    }
}

// A host's addresses are tried in the resolver's order: one that refuses gives way to the next.
TEST(Connection, AddressesAreTriedInOrderIPv6AndIPv4)
{
    connection c;
    ASSERT_EQ(connection_resolve(c, "::1", 8123, 1000, nullptr), CONNECTION_OK);
    ASSERT_EQ(c.addresses.size(), 1u);
    EXPECT_EQ(c.addresses[0].family(), AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6 *>(&c.addresses[0].storage)->sin6_port),
              8123);

    Listener listener; // on 127.0.0.1
    std::vector<net_address> refused;
    ASSERT_EQ(net_resolve("::1", loopback_closed_port(), &refused, nullptr, 1000, nullptr), NET_OK);
    std::vector<net_address> found = loopback_address(listener.port);
    c.addresses = {refused[0], found[0]};
    EXPECT_EQ(connection_open(c, 2000, 0, nullptr), CONNECTION_OK);
    int peer = accept(listener.fd, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    close(peer);
    c.addresses = {refused[0]};
    EXPECT_EQ(connection_open(c, 2000, 0, nullptr), CONNECTION_CONNECT_FAILED);
    EXPECT_EQ(c.fd, -1);
}

TEST(Connection, PendingCountsTheBufferAndTheSocketQueue)
{
    ScriptedPeer p({STATUS + "\r\n\r\nab"}, false);
    p.player.join();
    EXPECT_TRUE(connection_pending(p.c)); // all in the socket's queue
    std::string line;
    ASSERT_EQ(connection_read_line(p.c, &line, HEAD, nullptr), CONNECTION_OK);
    ASSERT_EQ(connection_read_line(p.c, &line, HEAD, nullptr), CONNECTION_OK);
    EXPECT_TRUE(connection_pending(p.c)); // "ab" in the buffer
    char two[2];
    ASSERT_EQ(connection_receive(p.c, two, 2, 100, nullptr), 2);
    EXPECT_FALSE(connection_pending(p.c));
    connection_close(p.c);
    EXPECT_FALSE(connection_pending(p.c));
}
