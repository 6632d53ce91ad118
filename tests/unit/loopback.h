#pragma once
// A listening socket on 127.0.0.1 for the network tests, with a port of the kernel's choice.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int backlog = 1)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, backlog);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
        port = ntohs(a.sin_port);
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    ~Listener() { close(fd); }
};

// A port where nothing listens (one the kernel just gave out and took back).
inline int loopback_closed_port()
{
    Listener gone;
    return gone.port;
}
