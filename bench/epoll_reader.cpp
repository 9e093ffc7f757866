// The floor for many lines: one thread follows every line with epoll and reads what each packet
// brings, counting frame ends. No queue, no decoding, no consumer: what reading alone costs.
//
//   epoll_reader PATH...
//
// Opens each path raw and non-blocking and prints "ready". Standard input then says "go" (the
// measured window begins) and "done" (it ends); after "done" it reads on until the lines have
// been quiet for 200 ms, and prints {"messages": [frames per line], "cpu": seconds, "wall":
// seconds}, the process's CPU and the time between "go" and "done".
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_tools.h"
#include "codec/seven_bit_encoding.h"

int main(int argc, char** argv) {
    const int lines = argc - 1;
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    std::vector<std::uint64_t> frames(static_cast<std::size_t>(lines));
    for (int i = 0; i < lines; ++i) {
        fds.push_back(bench::openRaw(argv[i + 1], O_NONBLOCK));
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
            for (ssize_t i = 0; i < n; ++i) frames[which] += SevenBitEncoding::isLastByte(buffer[i]);
        }
    }
    std::string counts;
    for (const std::uint64_t c : frames) counts += (counts.empty() ? "" : ", ") + std::to_string(c);
    std::printf("{\"messages\": [%s], \"cpu\": %.6f, \"wall\": %.6f}\n", counts.c_str(), cpuEnded - cpuBegan,
                ended - began);
    return 0;
}
