// Plays USB serial adapters on the master sides of pseudo-terminals: every millisecond each
// master gets the bytes its line carried in that millisecond, as an adapter delivers them.
//
//   paced_feeder [--writes=PATH] BAUD SECONDS START FD...
//
// START is when the lines begin, in nanoseconds of CLOCK_MONOTONIC (0: at once), so that a
// receiver can tell each message's age: message k's frame ends on the line at the first tick
// after START + 19 (k + 1) bytes at the line's rate.
// Each line carries 16-byte numbered messages back to back, ten bits a byte on the line (8N1):
// bytes 0-1 the line's index, 2-5 the message's number, then ten bytes that follow from both.
// Masters are non-blocking; bytes a master does not take are lost, as a UART would lose them,
// and the line goes on. The feeder stands in for hardware, so it asks for real-time priority
// where it may, and reports its own lateness so that a late feeder is never blamed on a reader.
//
// Standard input may steer lines meanwhile: "pause I" stops line I at its next frame boundary
// (answered "paused I N" on standard output once there, N its whole frames so far), "resume I"
// starts it again from the present, as a device that was quiet (answered "resumed I").
// "gap I" says that line I's far end is about to go away (hung up, unplugged), and "mend I" that
// it is back: the line goes on meanwhile, as the device would, but what it cannot take then is
// counted apart, as cut by the gap rather than lost (answered "gap I N" and "mended I N", N its
// whole frames so far).
//
// With --writes=PATH it notes the wall clock (CLOCK_REALTIME, ns) as each write that ends frames
// returns, and writes them to PATH when done, a line each: "LINE FIRST NS", FIRST the number of
// the first message whose frame ends in that write. A receiver's stamps are held against them.
//
// Prints one line when done: {"messages": [whole frames sent, per line], "frames": [frames sent
// to their last byte, whole or not, per line], "lost": [bytes refused outside gaps, per line],
// "cut": [bytes refused in gaps, per line], "failed_writes": writes that failed other than for
// want of room, "refusals": [[seconds, line, bytes, ticks, most lateness of those ticks in us],
// ...: the first runs of ticks in which a line refused bytes outside gaps], "ticks": N,
// "late_ticks": ticks woken over a millisecond late, "worst_late_us": W, "realtime": true|false}
#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench_tools.h"
#include "codec/seven_bit_encoding.h"

namespace {

constexpr std::size_t messageSize = 16;
constexpr long tickNs = 1'000'000;
constexpr std::size_t refusalsKept = 32;

// A write that ended frames: its line, the number of the first message whose frame ended in it, and
// when it returned.
struct Written {
    std::uint16_t line;
    std::uint32_t first;
    long long ns;
};

long long wallNs() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// Ticks in a row in which one line refused bytes: when, and whether the feeder was late then.
struct Refusal {
    double seconds;
    std::uint16_t line;
    std::uint64_t bytes;
    long long ticks;
    long long mostLateNs;
    long long lastTick;
};

std::vector<std::uint8_t> frameOf(std::uint16_t line, std::uint32_t number) {
    std::uint8_t message[messageSize] = {static_cast<std::uint8_t>(line >> 8), static_cast<std::uint8_t>(line),
                                         static_cast<std::uint8_t>(number >> 24), static_cast<std::uint8_t>(number >> 16),
                                         static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
    for (std::size_t i = 6; i < messageSize; ++i) message[i] = static_cast<std::uint8_t>(number * 7 + line + i);
    std::vector<std::uint8_t> frame(SevenBitEncoding::getEncodedBufferSize(messageSize));
    frame.resize(SevenBitEncoding::encodeBuffer(message, messageSize, frame.data()));
    return frame;
}

// One line's endless byte stream of frames, handed out a packet at a time.
struct Line {
    int fd;
    std::uint16_t index;
    std::uint32_t next = 0;        // the number of the message whose frame is `frame`
    std::vector<std::uint8_t> frame;
    std::size_t at = 0;            // bytes of `frame` already on the line
    bool damaged = false;          // a byte of `frame` was lost
    bool pausing = false;          // to stop at the next frame boundary
    bool paused = false;
    bool gap = false;              // the far end is away: what the line cannot take is cut
    std::uint64_t sent = 0;        // bytes due so far
    std::uint64_t whole = 0;       // frames that went out whole
    std::uint64_t ended = 0;       // frames that went out to their last byte, whole or not
    std::uint64_t lost = 0;        // bytes the line refused outside gaps
    std::uint64_t cut = 0;         // and in gaps
    std::uint64_t failedWrites = 0;

    // The next `count` bytes of the stream into `out`, and where frames end among them.
    void take(std::size_t count, std::vector<std::uint8_t>& out, std::vector<std::size_t>& ends) {
        out.clear();
        ends.clear();
        while (out.size() < count) {
            if (at == frame.size()) {
                frame = frameOf(index, next++);
                at = 0;
            }
            const std::size_t n = std::min(count - out.size(), frame.size() - at);
            out.insert(out.end(), frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + n));
            at += n;
            if (at == frame.size()) ends.push_back(out.size());
        }
    }

    // Sends the next `count` bytes, noting in `writes` (when given) when a write that ended frames
    // returned; returns how many the line refused.
    std::size_t send(std::size_t count, std::vector<std::uint8_t>& packet, std::vector<std::size_t>& ends,
                     std::vector<Written>* writes) {
        take(count, packet, ends);
        const ssize_t written = ::write(fd, packet.data(), packet.size());
        if (writes && written > 0 && !ends.empty() && ends.front() <= static_cast<std::size_t>(written))
            writes->push_back({index, static_cast<std::uint32_t>(ended), wallNs()});
        // A master whose slave has gone may fail outright (EIO): as full a line, the device goes on.
        failedWrites += written < 0 && errno != EAGAIN && errno != EINTR;
        const std::size_t taken = written > 0 ? static_cast<std::size_t>(written) : 0;
        (gap ? cut : lost) += count - taken;
        // A frame went out whole when none of its bytes was lost, in this packet or before.
        for (const std::size_t end : ends) {
            whole += !damaged && end <= taken;
            damaged = false;
        }
        ended += ends.size();
        if (taken < count && (ends.empty() || ends.back() < count)) damaged = true;
        sent += count;
        return gap ? 0 : count - taken;
    }
};

timespec plus(timespec t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1'000'000'000) {
        t.tv_nsec -= 1'000'000'000;
        ++t.tv_sec;
    }
    return t;
}

long long nanosBetween(const timespec& a, const timespec& b) {
    return (b.tv_sec - a.tv_sec) * 1'000'000'000LL + (b.tv_nsec - a.tv_nsec);
}

// Reads what standard input says, without waiting; false once it has ended.
bool steer(std::vector<Line>& lines, std::string& pending) {
    char chunk[256];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) pending.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        char verb[16] = {};
        unsigned index = 0;
        if (std::sscanf(pending.c_str(), "%15s %u", verb, &index) != 2 || index >= lines.size()) continue;
        Line& line = lines[index];
        if (std::string(verb) == "pause") {
            line.pausing = true;
        } else if (std::string(verb) == "resume" && (line.paused || line.pausing)) {
            line.pausing = line.paused = false;
            line.sent = ~std::uint64_t{0};  // owes nothing for the quiet time: set on the next tick
            std::printf("resumed %u\n", index);
            std::fflush(stdout);
        } else if (std::string(verb) == "gap" || std::string(verb) == "mend") {
            line.gap = std::string(verb) == "gap";
            std::printf("%s %u %llu\n", line.gap ? "gap" : "mended", index,
                        static_cast<unsigned long long>(line.whole));
            std::fflush(stdout);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* writesPath = nullptr;
    if (argc > 1 && std::strncmp(argv[1], "--writes=", 9) == 0) {
        writesPath = argv[1] + 9;
        --argc, ++argv;
    }
    if (argc < 5) {
        std::fprintf(stderr, "usage: paced_feeder [--writes=PATH] BAUD SECONDS START FD...\n");
        return 2;
    }
    const double bytesPerNs = std::stod(argv[1]) / 10 / 1e9;
    const double seconds = std::stod(argv[2]);
    const long long startNs = std::stoll(argv[3]);
    std::vector<Line> lines;
    for (int i = 4; i < argc; ++i) {
        const int fd = std::stoi(argv[i]);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        Line line{};
        line.fd = fd;
        line.index = static_cast<std::uint16_t>(i - 4);
        line.frame = frameOf(line.index, line.next++);
        lines.push_back(std::move(line));
    }
    sched_param realtime{};
    realtime.sched_priority = 1;
    const bool isRealtime = ::sched_setscheduler(0, SCHED_FIFO, &realtime) == 0;

    ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    bool steered = true;
    std::string pending;
    std::vector<std::uint8_t> packet;
    std::vector<std::size_t> ends;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    if (startNs > 0) {
        start = {static_cast<time_t>(startNs / 1'000'000'000), static_cast<long>(startNs % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &start, nullptr);
    }
    timespec tick = start;
    long long ticks = 0, lateTicks = 0, worstLate = 0;
    std::vector<Refusal> refusals;
    std::vector<Written> writes;
    if (writesPath) writes.reserve(static_cast<std::size_t>(seconds * 1000 + 10) * lines.size() * 2);
    const long long total = static_cast<long long>(seconds * 1e9);
    for (;;) {
        tick = plus(tick, tickNs);
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr);
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long late = nanosBetween(tick, now);
        worstLate = std::max(worstLate, late);
        lateTicks += late > tickNs;
        ++ticks;
        // What each line carried up to now: a late tick sends the bytes of the ticks it missed.
        const long long elapsed = std::min(nanosBetween(start, now), total);
        const auto due = static_cast<std::uint64_t>(static_cast<double>(elapsed) * bytesPerNs);
        if (steered) steered = steer(lines, pending);
        for (Line& line : lines) {
            if (line.paused || line.sent == ~std::uint64_t{0}) {
                line.sent = due;  // a quiet device owes nothing afterwards
                if (line.paused) continue;
            }
            std::size_t count = due > line.sent ? static_cast<std::size_t>(due - line.sent) : 0;
            const bool boundary = line.at == 0 || line.at == line.frame.size();
            if (line.pausing) count = boundary ? 0 : std::min(count, line.frame.size() - line.at);
            const std::size_t refused = count > 0 ? line.send(count, packet, ends, writesPath ? &writes : nullptr) : 0;
            if (refused > 0) {
                auto run = std::find_if(refusals.rbegin(), refusals.rend(),
                                        [&](const Refusal& r) { return r.line == line.index; });
                if (run != refusals.rend() && run->lastTick == ticks - 1) {
                    run->bytes += refused;
                    ++run->ticks;
                    run->mostLateNs = std::max(run->mostLateNs, late);
                    run->lastTick = ticks;
                } else if (refusals.size() < refusalsKept) {
                    refusals.push_back({static_cast<double>(nanosBetween(start, now)) / 1e9, line.index, refused, 1,
                                        late, ticks});
                }
            }
            if (line.pausing && (line.at == 0 || line.at == line.frame.size())) {
                line.pausing = false;
                line.paused = true;
                std::printf("paused %u %llu\n", static_cast<unsigned>(line.index),
                            static_cast<unsigned long long>(line.whole));
                std::fflush(stdout);
            }
        }
        if (elapsed >= total) break;
        if (late > tickNs) tick = now;  // after a long delay, go on from now rather than burst
    }
    if (writesPath && !bench::writeMoments(writesPath, writes)) return 1;
    std::string messages, frames, lost, cut, refused;
    unsigned long long failedWrites = 0;
    const auto add = [](std::string& list, auto value) {
        if (!list.empty()) list += ", ";
        list += std::to_string(value);
    };
    for (const Line& line : lines) {
        add(messages, line.whole);
        add(frames, line.ended);
        add(lost, line.lost);
        add(cut, line.cut);
        failedWrites += line.failedWrites;
    }
    for (const Refusal& r : refusals) {
        char entry[128];
        std::snprintf(entry, sizeof entry, "%s[%.3f, %u, %llu, %lld, %lld]", refused.empty() ? "" : ", ", r.seconds,
                      static_cast<unsigned>(r.line), static_cast<unsigned long long>(r.bytes), r.ticks,
                      r.mostLateNs / 1000);
        refused += entry;
    }
    std::printf("{\"messages\": [%s], \"frames\": [%s], \"lost\": [%s], \"cut\": [%s], \"failed_writes\": %llu, "
                "\"refusals\": [%s], \"ticks\": %lld, \"late_ticks\": %lld, \"worst_late_us\": %lld, \"realtime\": %s}\n",
                messages.c_str(), frames.c_str(), lost.c_str(), cut.c_str(), failedWrites,
                refused.c_str(), ticks, lateTicks, worstLate / 1000,
                isRealtime ? "true" : "false");
    return 0;
}
