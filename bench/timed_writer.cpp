// A device that sends numbered messages and notes when each went on the line, for the rows on how
// true the tracer's times are: what a receiver stamped, against when the message was written.
//
//   timed_writer FD COUNT INTERVAL_US BURST
//
// Once "go" comes on standard input, writes COUNT four-byte numbered messages (their frames) to
// the pty master FD, BURST messages a write, a write every INTERVAL_US on an absolute schedule,
// and notes the wall clock (CLOCK_REALTIME, ns) as each write returns. Then prints one line:
// {"writes": [[first message, ns], ...], "late": writes begun over 1 ms late}. It asks for
// real-time priority where it may: it stands in for hardware.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/seven_bit_encoding.h"

namespace {

std::int64_t ns(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: timed_writer FD COUNT INTERVAL_US BURST\n");
        return 2;
    }
    const int fd = std::atoi(argv[1]);
    const std::uint32_t count = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const std::int64_t interval = std::strtoll(argv[3], nullptr, 10) * 1000;
    const std::uint32_t burst = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    sched_param priority{};
    priority.sched_priority = 10;
    ::sched_setscheduler(0, SCHED_FIFO, &priority);
    char word[16] = {};
    if (!std::fgets(word, sizeof word, stdin)) return 1;

    std::vector<std::pair<std::uint32_t, std::int64_t>> writes;
    int late = 0;
    std::int64_t due = ns(CLOCK_MONOTONIC);
    for (std::uint32_t first = 0; first < count; first += burst) {
        std::vector<std::uint8_t> frames;
        for (std::uint32_t n = first; n < count && n < first + burst; ++n) {
            const std::uint8_t message[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
            std::uint8_t frame[8];
            const std::size_t size = SevenBitEncoding::encodeBuffer(message, sizeof message, frame);
            frames.insert(frames.end(), frame, frame + size);
        }
        timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        if (ns(CLOCK_MONOTONIC) - due > 1'000'000) ++late;
        for (std::size_t done = 0; done < frames.size();) {
            const ssize_t n = ::write(fd, frames.data() + done, frames.size() - done);
            if (n <= 0) return 1;
            done += static_cast<std::size_t>(n);
        }
        writes.push_back({first, ns(CLOCK_REALTIME)});
        due += interval;
    }
    std::string out = "{\"writes\": [";
    for (std::size_t i = 0; i < writes.size(); ++i)
        out += (i ? ", [" : "[") + std::to_string(writes[i].first) + ", " + std::to_string(writes[i].second) + "]";
    out += "], \"late\": " + std::to_string(late) + "}\n";
    std::fputs(out.c_str(), stdout);
    return 0;
}
