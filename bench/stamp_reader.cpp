// The floor for the times of a trace: a C++ reader that waits for the line with poll and stamps
// every read with the wall clock, as early as a reader can know that bytes came.
//
//   stamp_reader PATH COUNT
//
// Opens PATH raw, prints "ready", reads until COUNT four-byte numbered messages have come (or
// the line is quiet for 5 s), and prints one line: [[number, ns], ...], each message's number and
// the stamp of the read that brought its last byte.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_tools.h"
#include "codec/seven_bit_encoding.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: stamp_reader PATH COUNT\n");
        return 2;
    }
    const int fd = bench::openRaw(argv[1], O_NONBLOCK);
    const std::size_t count = std::strtoul(argv[2], nullptr, 10);
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<std::pair<std::uint32_t, std::int64_t>> stamps;
    std::vector<std::uint8_t> frame;
    std::uint8_t buffer[4096];
    while (stamps.size() < count) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::int64_t stamp = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        for (ssize_t i = 0; i < n; ++i) {
            frame.push_back(buffer[i]);
            if (!SevenBitEncoding::isLastByte(buffer[i])) continue;
            std::uint8_t message[8] = {};
            SevenBitEncoding::decodeBuffer(frame.data(), frame.size(), message, frame.size() * 7 / 8);
            if (frame.size() == 5)
                stamps.push_back({static_cast<std::uint32_t>(message[0]) << 24 | static_cast<std::uint32_t>(message[1]) << 16 |
                                      static_cast<std::uint32_t>(message[2]) << 8 | message[3],
                                  stamp});
            frame.clear();
        }
    }
    std::string out = "[";
    for (std::size_t i = 0; i < stamps.size(); ++i)
        out += (i ? ", [" : "[") + std::to_string(stamps[i].first) + ", " + std::to_string(stamps[i].second) + "]";
    std::fputs((out + "]\n").c_str(), stdout);
    return 0;
}
