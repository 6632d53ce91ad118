/*
 * Exercises the resolve, connect, receive and send helpers against sockets on the loopback
 * interface, checking the result codes for success, timeout, cancellation and failure.
 */
#include "net/net.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    std::string official;
    EXPECT_EQ(net_resolve_ipv4("127.0.0.1", port, &a, &official, 1000, nullptr), NET_OK);
    return a;
}

} // namespace

TEST(Net, ResolvesNumericHostsAndRefusesEmptyOnes)
{
    sockaddr_in a{};
    std::string official;
    ASSERT_EQ(net_resolve_ipv4("127.0.0.1", 8000, &a, &official, 1000, nullptr), NET_OK);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(a.sin_port), 8000);
    EXPECT_EQ(official, "127.0.0.1");
    EXPECT_EQ(net_resolve_ipv4("", 8000, &a, &official, 1000, nullptr), NET_FAILED);
    // A lookup given up at once answers at once, whatever the name server does.
    auto start = std::chrono::steady_clock::now();
    // The callback asks to give up from its first call, but the lookup may fail before that is
    // noticed, so either result passes.
    int r = net_resolve_ipv4("no-such-host.invalid", 80, &a, &official, 10000, [] { return true; });
    EXPECT_TRUE(r == NET_CANCELLED || r == NET_FAILED) << r;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(Net, APeerThatSaysNothingTimesOutOrIsCancelled)
{
    // Nothing calls accept here: the kernel completes the connection from the listen backlog, so
    // the connect succeeds and the peer then stays silent.
    Listener listener;
    int fd = net_connect(loopback(listener.port), 1000, nullptr);
    ASSERT_GE(fd, 0);
    char byte;
    EXPECT_EQ(net_receive(fd, &byte, 1, 120, nullptr), NET_TIMEOUT);
    std::atomic<int> asked{0};
    // With -1 as the timeout the callback has to end the wait: it returns false twice and true on
    // the third call.
    EXPECT_EQ(net_receive(fd, &byte, 1, -1, [&] { return ++asked > 2; }), NET_CANCELLED);
    close(fd);
}

TEST(Net, AConnectionRefusedFails)
{
    EXPECT_EQ(net_connect(loopback(loopback_closed_port()), 1000, nullptr), NET_FAILED);
}

TEST(Net, SendsToAPeerThatClosedWithoutDyingOfSigpipe)
{
    Listener listener;
    int fd = net_connect(loopback(listener.port), 1000, nullptr);
    ASSERT_GE(fd, 0);
    int peer = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    close(peer);
    std::string data(1 << 20, 'x');
    ssize_t r = 0;
    // Early sends may succeed, as the kernel buffers data before the peer's reset arrives, hence
    // up to ten rounds of 1 MiB. An unhandled SIGPIPE would end the whole test process.
    for (int i = 0; i < 10 && r >= 0; i++)
        r = net_send_all(fd, data.data(), data.size(), 1000, nullptr);
    EXPECT_EQ(r, NET_FAILED);
    close(fd);
}
