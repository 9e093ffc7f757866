// Reference programs for the benchmarks: the line's own limit and raw writes, in plain C++.
//
//   line_tools feed FD SIZE COUNT    write COUNT frames of SIZE-byte messages to FD, as fast as taken
//   line_tools read PATH BYTES       open PATH raw, read 256 bytes at a time until BYTES have come
//   line_tools write PATH SIZE COUNT open PATH raw, write COUNT frames of SIZE-byte messages
//   line_tools drain FD              read and discard from FD until it ends
//   line_tools consume PATH COUNT    this project's Tracer on PATH, its messages taken from C++ as a
//                                    Python consumer takes them (at once while there are any, else
//                                    after 0.5 ms), until COUNT have come
//   line_tools echo FD               the device that answers: writes back whatever arrives on FD
//   line_tools chatty PATH ROUNDS    open PATH raw; ROUNDS times, write a 16-byte message's frame
//                                    and wait (poll, then read) until its answer has come back;
//                                    print the seconds all rounds took and the CPU seconds they cost,
//                                    after as many rounds again untimed, while the device starts
//   line_tools chatty-tracer PATH ROUNDS  the same through this project's Tracer, from C++: write,
//                                    wait() until the answer is queued, take it
//   line_tools latency-blocked FD PATH ROUNDS PAUSE_US  the same with one thread, which writes the
//                                    frame and then blocks in poll() and reads until the frame's
//                                    end is there
//   line_tools latency FD PATH ROUNDS PAUSE_US  open PATH raw with a reader thread (poll, then
//                                    read); write a 16-byte message's frame to FD, the device side,
//                                    and wait until the reader has the frame's end, a lone message
//                                    PAUSE_US after the last; print the median and 99th percentile
//                                    in microseconds
//
// read, write and consume print "ready" once the device is open, then "seconds cpu_seconds" when
// done, timed from the first byte read (read) or from the first write (write); consume times the
// messages after its first take and adds their number.
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_tools.h"
#include "codec/seven_bit_encoding.h"
#include "tracer.h"

namespace {

// COUNT frames of SIZE-byte random messages, back to back.
std::vector<std::uint8_t> frames(std::size_t size, std::size_t count) {
    std::mt19937 random(1);
    std::vector<std::uint8_t> message(size), out;
    for (std::size_t i = 0; i < count; ++i) {
        for (auto& b : message) b = static_cast<std::uint8_t>(random());
        std::vector<std::uint8_t> frame(SevenBitEncoding::getEncodedBufferSize(size));
        frame.resize(SevenBitEncoding::encodeBuffer(message.data(), size, frame.data()));
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}


void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) std::exit(0);  // the other side went away
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Where "ready" and the figures go: a copy of standard output, which itself goes to /dev/null,
// so that the reader's own line stays out of them.
int reportApart() {
    std::fflush(stdout);
    const int report = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    return report;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "feed" && argc == 5) {
        const auto data = frames(std::stoul(argv[3]), std::stoul(argv[4]));
        writeAll(std::stoi(argv[2]), data.data(), data.size());
        return 0;
    }
    if (mode == "echo" && argc == 3) {
        const int fd = std::stoi(argv[2]);
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return 0;
            writeAll(fd, buffer, static_cast<std::size_t>(n));
        }
    }
    if (mode == "chatty" && argc == 4) {
        const int fd = bench::openRaw(argv[2]);
        const std::size_t rounds = std::stoul(argv[3]);
        const auto frame = frames(16, 1);
        std::printf("ready\n");
        std::fflush(stdout);
        std::uint8_t buffer[256];
        const auto exchange = [&] {
            writeAll(fd, frame.data(), frame.size());
            for (bool answered = false; !answered;) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 1000) <= 0) std::exit(1);
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                for (ssize_t k = 0; k < n; ++k) answered = answered || SevenBitEncoding::isLastByte(buffer[k]);
            }
        };
        for (std::size_t i = 0; i < bench::warmUpRounds; ++i) exchange();  // the device has started
        const double began = bench::now(), cpu = bench::cpuSeconds();
        for (std::size_t i = 0; i < rounds; ++i) exchange();
        std::printf("%.6f %.6f\n", bench::now() - began, bench::cpuSeconds() - cpu);
        return 0;
    }
    if (mode == "chatty-tracer" && argc == 4) {
        const int report = reportApart();
        Tracer tracer(argv[2], B115200);
        if (!tracer.start()) return 1;
        const std::size_t rounds = std::stoul(argv[3]);
        const std::vector<std::uint8_t> message(16, 7);
        ::dprintf(report, "ready\n");
        const auto exchange = [&] {
            tracer.writeMessage(message);
            while (tracer.wait(std::chrono::steady_clock::now() + std::chrono::seconds(1)) != Tracer::Waited::queued ||
                   tracer.takeMessages().empty()) {
            }
        };
        for (std::size_t i = 0; i < bench::warmUpRounds; ++i) exchange();
        const double began = bench::now(), cpu = bench::cpuSeconds();
        for (std::size_t i = 0; i < rounds; ++i) exchange();
        ::dprintf(report, "%.6f %.6f\n", bench::now() - began, bench::cpuSeconds() - cpu);
        return 0;
    }
    if (mode == "drain" && argc == 3) {
        std::uint8_t buffer[65536];
        while (::read(std::stoi(argv[2]), buffer, sizeof buffer) > 0) {
        }
        return 0;
    }
    if (mode == "read" && argc == 4) {
        const int fd = bench::openRaw(argv[2]);
        const std::size_t total = std::stoul(argv[3]);
        std::printf("ready\n");
        std::fflush(stdout);
        std::uint8_t buffer[256];
        std::size_t got = 0;
        double began = 0, cpu = 0;
        while (got < total) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return 1;
            if (got == 0) began = bench::now(), cpu = bench::cpuSeconds();
            got += static_cast<std::size_t>(n);
        }
        std::printf("%.6f %.6f\n", bench::now() - began, bench::cpuSeconds() - cpu);
        return 0;
    }
    if (mode == "consume" && argc == 4) {
        const std::size_t count = std::stoul(argv[3]);
        const int report = reportApart();
        Tracer tracer(argv[2], B115200);
        if (!tracer.start()) return 1;
        ::dprintf(report, "ready\n");
        const auto take = [&] {
            const std::size_t got = tracer.takeMessages().size();
            if (got == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
            return got;
        };
        std::size_t got = 0;
        while (got == 0) got = take();
        const double began = bench::now(), cpu = bench::cpuSeconds();
        std::size_t counted = 0;
        while (got + counted < count) counted += take();
        ::dprintf(report, "%.6f %.6f %zu\n", bench::now() - began, bench::cpuSeconds() - cpu, counted);
        return 0;
    }
    if (mode == "write" && argc == 5) {
        const int fd = bench::openRaw(argv[2]);
        const std::size_t size = std::stoul(argv[3]), count = std::stoul(argv[4]);
        const auto data = frames(size, count);
        const std::size_t frameSize = data.size() / count;
        std::printf("ready\n");
        std::fflush(stdout);
        const double began = bench::now(), cpu = bench::cpuSeconds();
        for (std::size_t i = 0; i < count; ++i) writeAll(fd, data.data() + i * frameSize, frameSize);
        std::printf("%.6f %.6f\n", bench::now() - began, bench::cpuSeconds() - cpu);
        return 0;
    }
    if (mode == "latency-blocked" && argc == 6) {
        // One thread: writes the frame on the device side, then blocks in poll() on the line
        // and reads until the frame's end has come, as a thread blocked waiting for it does.
        const int master = std::stoi(argv[2]);
        const int fd = bench::openRaw(argv[3]);
        const std::size_t rounds = std::stoul(argv[4]);
        const auto pause = std::chrono::microseconds(std::stoul(argv[5]));
        const auto frame = frames(16, 1);
        std::uint8_t buffer[256];
        std::vector<double> samples;
        for (std::size_t i = 0; i < rounds; ++i) {
            std::this_thread::sleep_for(pause);
            const double began = bench::now();
            writeAll(master, frame.data(), frame.size());
            for (bool ended = false; !ended;) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 1000) <= 0) return 1;
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                for (ssize_t k = 0; k < n; ++k) ended = ended || SevenBitEncoding::isLastByte(buffer[k]);
            }
            samples.push_back((bench::now() - began) * 1e6);
        }
        std::sort(samples.begin(), samples.end());
        std::printf("%.3f %.3f\n", samples[samples.size() / 2], samples[samples.size() * 99 / 100]);
        return 0;
    }
    if (mode == "latency" && argc == 6) {
        const int master = std::stoi(argv[2]);
        const int fd = bench::openRaw(argv[3]);
        const std::size_t rounds = std::stoul(argv[4]);
        const auto pause = std::chrono::microseconds(std::stoul(argv[5]));
        const auto frame = frames(16, 1);
        // Mirrors the tracer: a reader thread that waits with poll() and reads, and a consumer
        // that spins until the message is there.
        std::atomic<std::size_t> frameEnds{0};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            std::uint8_t buffer[256];
            while (!done) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                for (ssize_t i = 0; i < n; ++i) frameEnds += SevenBitEncoding::isLastByte(buffer[i]);
            }
        });
        std::vector<double> samples;
        for (std::size_t i = 0; i < rounds; ++i) {
            std::this_thread::sleep_for(pause);
            const double began = bench::now();
            writeAll(master, frame.data(), frame.size());
            while (frameEnds.load() <= i) {
            }
            samples.push_back((bench::now() - began) * 1e6);
        }
        done = true;
        reader.join();
        std::sort(samples.begin(), samples.end());
        std::printf("%.3f %.3f\n", samples[samples.size() / 2], samples[samples.size() * 99 / 100]);
        return 0;
    }
    std::fprintf(stderr, "usage: line_tools feed FD SIZE COUNT | read PATH BYTES | write PATH SIZE COUNT | drain FD | "
                         "echo FD | chatty PATH ROUNDS | consume PATH COUNT | latency FD PATH ROUNDS PAUSE_US\n");
    return 2;
}
