#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "tracer.h"

// A listening socket on 127.0.0.1 with a port of the kernel's choosing.
struct Listener {
    explicit Listener(int backlog = 8) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
    // The next connection, or -1 when none comes in time.
    int accept(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    std::string url(const char* scheme, const char* query = "") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + query;
    }
    int fd;
    int port;
};

// A connection to `listener` that it never accepts: with its backlog full, the next connect
// hangs as one to a host that drops the request does.
inline int connectOnly(const Listener& listener) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(listener.port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

// Starts `tracer` on a port of `listener` and accepts its connection: the server's end, or -1.
inline int startedAgainst(Tracer& tracer, const Listener& listener) {
    int client = -1;
    std::thread accepter([&] { client = listener.accept(); });
    const bool started = tracer.start();
    accepter.join();
    return started ? client : -1;
}
