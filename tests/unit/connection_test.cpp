#include "connection.h"

#include "loopback.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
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

// Every wait for a silent server gives way to a request that comes while it waits.
TEST(Connection, EveryWaitIsCancelledMidWait)
{
    using wait = std::function<int(connection &, const net_cancel &)>;
    const std::pair<const char *, wait> waits[] = {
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

namespace {

sockaddr_in loopback_address(int port)
{
    connection c;
    EXPECT_EQ(connection_resolve(c, "127.0.0.1", port, 1000, nullptr), CONNECTION_OK);
    return c.address;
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
    EXPECT_EQ(ntohl(c.address.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(c.address.sin_port), 8123);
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
        c.address = loopback_address(listener.port);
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
