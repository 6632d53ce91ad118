#include "net/dial.h"

#include "loopback.h"
#include "outbox_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

// Long enough never to pass in a test that works.
constexpr int NEVER_MS = 20000;

// Each step's failure says its line, in the object's words where they differ, and leaves no
// socket open; a check refused after the lookup ends the dial before the connect.
TEST(Dial, EachStepSaysWhatFailed)
{
    enum class peer { none, silent, speaks, plain_http };
    struct Case {
        const char *name;
        const char *host;
        peer server;
        bool check_passes;
        bool tls;
        int result;
        std::vector<std::string> lines; // "PORT" stands for the listener's port
    };
    const Case cases[] = {
        {"no host", "no-such-host.invalid", peer::none, true, false, CONNECTION_NO_HOST,
         {"x~: bad host?"}},
        {"refused", "127.0.0.1", peer::none, true, false, CONNECTION_CONNECT_FAILED,
         {"x~: connecting to PORT", "E x~: connection failed!\n"}},
        {"check refuses", "127.0.0.1", peer::silent, false, false, CONNECTION_FAILED,
         {"x~: not this one"}},
        {"speaks first", "127.0.0.1", peer::speaks, true, false, CONNECTION_EARLY_DATA,
         {"x~: connecting to PORT", "E x~: can not read from socket"}},
        {"connected", "127.0.0.1", peer::silent, true, false, CONNECTION_OK,
         {"x~: connecting to PORT"}},
        {"no TLS", "127.0.0.1", peer::plain_http, true, true, CONNECTION_TLS_FAILED, {}},
    };
    for (const Case &k : cases) {
        Listener listener;
        const int port = k.server == peer::none ? loopback_closed_port() : listener.port;
        std::thread server([&] {
            if (k.server == peer::none || !k.check_passes)
                return;
            int fd = accept(listener.fd, nullptr, nullptr);
            if (k.server == peer::speaks)
                send(fd, "ICE/1.0 200 OK\r\n", 16, MSG_NOSIGNAL);
            char byte;
            if (k.server == peer::plain_http && recv(fd, &byte, 1, 0) == 1)
                send(fd, "HTTP/1.0 400 Bad Request\r\n\r\n", 28, MSG_NOSIGNAL);
            // The client's close (or its verdict on what it was sent) ends the exchange.
            while (recv(fd, &byte, 1, 0) > 0) {
            }
            close(fd);
        });
        outbox box("x~");
        connection c;
        const dial_plan plan{NEVER_MS, k.server == peer::speaks ? NEVER_MS : 1, NEVER_MS,
                             "connecting to " + std::to_string(port), [&] {
                                 if (!k.check_passes)
                                     box.post("not this one");
                                 return k.check_passes;
                             }};
        int r = dial_server(c, k.host, port, k.tls, "", plan, box, nullptr);
        EXPECT_EQ(r, k.result) << k.name;
        EXPECT_EQ(c.fd >= 0, r == CONNECTION_OK) << k.name;
        connection_close(c);
        server.join();
        std::vector<std::string> want;
        for (std::string line : k.lines) {
            size_t at = line.find("PORT");
            if (at != std::string::npos)
                line.replace(at, 4, std::to_string(port));
            want.push_back(line);
        }
        std::vector<std::string> got = outbox_take(box).lines;
        if (k.tls) {
            // The handshake's line is connection_tls_failure's, tested with it.
            ASSERT_EQ(got.size(), 2u) << k.name;
            EXPECT_EQ(got[0], "x~: connecting to " + std::to_string(port));
            EXPECT_EQ(got[1].compare(0, 6, "E x~: "), 0) << got[1];
        } else {
            EXPECT_EQ(got, want) << k.name;
        }
    }
}
