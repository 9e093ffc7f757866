#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A pseudo-terminal pair playing the device: the tracer opens `path`, the test talks on `master`.
class PtyPair {
public:
    PtyPair() {
        int slave = -1;
        char name[256];
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        path = name;
        // Keeping a slave descriptor open lets the test read the line settings, and keeps the
        // master readable after the tracer closes its side.
        slaveFd = slave;
        termios raw{};
        ::tcgetattr(master, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(master, TCSANOW, &raw);
    }
    ~PtyPair() {
        closeMaster();
        if (slaveFd >= 0) ::close(slaveFd);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    void closeMaster() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    // The device side goes away entirely: no descriptor of the pair but the tracer's stays.
    void hangUp() {
        closeMaster();
        if (slaveFd >= 0) ::close(slaveFd);
        slaveFd = -1;
    }

    void send(const std::vector<std::uint8_t>& bytes) const {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::write(master, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) throw std::runtime_error("write to master failed");
            sent += static_cast<std::size_t>(n);
        }
    }

    // Reads until `count` bytes have come or `timeout` has passed.
    std::vector<std::uint8_t> receive(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(2)) const {
        std::vector<std::uint8_t> out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t buffer[4096];
            const ssize_t n = ::read(master, buffer, std::min(sizeof buffer, count - out.size()));
            if (n <= 0) break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

    int master = -1;
    int slaveFd = -1;
    std::string path;
};
