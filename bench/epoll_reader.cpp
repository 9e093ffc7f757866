// The floor for many lines: one thread follows every line with epoll and reads what each packet
// brings, counting frame ends. No queue, no decoding, no consumer: what reading alone costs.
//
//   epoll_reader [--stamps=PATH] PORT...
//
// Opens each port, a path (raw and non-blocking) or socket://HOST:PORT (a TCP connection, as a
// remote port's raw one), and prints "ready". Standard input then says "go" (the measured window
// begins) and "done" (it ends); after "done" it reads on until the lines have been quiet for
// 200 ms, and prints {"messages": [frames per line], "cpu": seconds, "wall": seconds}, the
// process's CPU and the time between "go" and "done".
// With --stamps=PATH it stamps each read that ends frames with the wall clock (CLOCK_REALTIME, ns)
// and writes the stamps to PATH when done, a line each: "LINE FIRST NS", FIRST the count of
// frames the line had brought before that read, the number of the first message it ended when
// none was lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bench_tools.h"
#include "codec/seven_bit_encoding.h"

namespace {

// A TCP connection to socket://HOST:PORT (an IPv4 address), non-blocking once made; exits the tool
// when it cannot be made.
int connectTo(const std::string& url) {
    const std::string where = url.substr(std::strlen("socket://"));
    const std::size_t colon = where.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(where.c_str() + colon + 1)));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (colon == std::string::npos || ::inet_pton(AF_INET, where.substr(0, colon).c_str(), &address.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror(url.c_str());
        std::exit(1);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

struct Stamp {
    std::uint32_t line;
    std::uint64_t first;
    long long ns;
};

}  // namespace

int main(int argc, char** argv) {
    const char* stampsPath = nullptr;
    if (argc > 1 && std::strncmp(argv[1], "--stamps=", 9) == 0) {
        stampsPath = argv[1] + 9;
        --argc, ++argv;
    }
    const int lines = argc - 1;
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    std::vector<std::uint64_t> frames(static_cast<std::size_t>(lines));
    for (int i = 0; i < lines; ++i) {
        const std::string port = argv[i + 1];
        fds.push_back(port.starts_with("socket://") ? connectTo(port) : bench::openRaw(argv[i + 1], O_NONBLOCK));
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = static_cast<std::uint64_t>(i);
        ::epoll_ctl(poller, EPOLL_CTL_ADD, fds.back(), &event);
    }
    constexpr std::uint64_t control = ~std::uint64_t{0};
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = control;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, 0, &event);
    std::printf("ready\n");
    std::fflush(stdout);

    double began = 0, cpuBegan = 0, ended = 0, cpuEnded = 0;
    bool done = false;
    std::vector<epoll_event> ready(static_cast<std::size_t>(lines) + 1);
    std::deque<Stamp> stamps;  // grows without copying what it holds: no stall of the reads as it does
    std::uint8_t buffer[4096];
    for (;;) {
        const int count = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), done ? 200 : -1);
        if (count == 0 && done) break;  // quiet since "done": everything has come
        for (int k = 0; k < count; ++k) {
            const std::uint64_t which = ready[static_cast<std::size_t>(k)].data.u64;
            if (which == control) {
                char command[64] = {};
                const ssize_t n = ::read(0, command, sizeof command - 1);
                if (n <= 0 || std::strstr(command, "done")) {
                    ended = bench::now(), cpuEnded = bench::cpuSeconds(), done = true;
                    ::epoll_ctl(poller, EPOLL_CTL_DEL, 0, nullptr);
                } else if (std::strncmp(command, "go", 2) == 0) {
                    began = bench::now(), cpuBegan = bench::cpuSeconds();
                }
                continue;
            }
            const ssize_t n = ::read(fds[which], buffer, sizeof buffer);
            timespec now{};
            if (stampsPath) ::clock_gettime(CLOCK_REALTIME, &now);  // as soon as the read returns
            if (n == 0) ::epoll_ctl(poller, EPOLL_CTL_DEL, fds[which], nullptr);  // a connection closed
            const std::uint64_t before = frames[which];
            for (ssize_t i = 0; i < n; ++i) frames[which] += SevenBitEncoding::isLastByte(buffer[i]);
            if (stampsPath && frames[which] != before)
                stamps.push_back({static_cast<std::uint32_t>(which), before, now.tv_sec * 1'000'000'000LL + now.tv_nsec});
        }
    }
    std::string counts;
    for (const std::uint64_t c : frames) counts += (counts.empty() ? "" : ", ") + std::to_string(c);
    std::printf("{\"messages\": [%s], \"cpu\": %.6f, \"wall\": %.6f}\n", counts.c_str(), cpuEnded - cpuBegan,
                ended - began);
    if (stampsPath && !bench::writeMoments(stampsPath, stamps)) return 1;
    return 0;
}
