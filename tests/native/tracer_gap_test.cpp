#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "frame_of.h"
#include "tracer.h"
#include "until.h"

// A line hung up again and again while threads write, wait and take, and stop() racing the
// reopen: the sanitizer builds watch every path of a gap.

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// What the kernel does to a USB adapter's terminal when it is unplugged: every open descriptor of
// the line is hung up, the path stays.
void hangUp(const std::string& path) {
    const int line = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0);
    ::ioctl(line, TIOCVHANGUP);
    ::close(line);
}

Message numbered(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n), 0x55, 0xAA, static_cast<std::uint8_t>(n)};
}

std::uint32_t numberOf(const Message& m) {
    return static_cast<std::uint32_t>(m[0]) << 24 | static_cast<std::uint32_t>(m[1]) << 16 |
           static_cast<std::uint32_t>(m[2]) << 8 | m[3];
}

}  // namespace

TEST(Gaps, HangUpsUnderWritersWaitersAndTakers) {
    PtyPair pty;
    ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    Tracer tracer(pty.path, B115200);
    CaptureStdout();
    CaptureStderr();
    ASSERT_TRUE(tracer.start());
    std::atomic<bool> done{false};
    std::vector<Message> got;
    std::mutex gotMutex;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // the device: numbered messages, whatever the line does
        for (std::uint32_t n = 0; !done; ++n) {
            const auto frame = frameOf(numbered(n));
            for (std::size_t sent = 0; sent < frame.size() && !done;) {
                const ssize_t k = ::write(pty.master, frame.data() + sent, frame.size() - sent);
                if (k > 0) sent += static_cast<std::size_t>(k);
                else std::this_thread::sleep_for(100us);
            }
            std::this_thread::sleep_for(300us);
        }
    });
    threads.emplace_back([&] {  // what the tracer sends: read and thrown away
        std::uint8_t sink[4096];
        while (!done)
            if (::read(pty.master, sink, sizeof sink) <= 0) std::this_thread::sleep_for(1ms);
    });
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            while (!done) {
                tracer.writeMessage({1, 2, 3, 4});
                std::this_thread::sleep_for(1ms);
            }
        });
        threads.emplace_back([&] {
            while (!done) {
                if (tracer.wait(Clock::now() + 20ms) != Tracer::Waited::queued) continue;
                // Taken under the lock, so that the batches of both waiters stay in order.
                std::lock_guard lock(gotMutex);
                for (Message& m : tracer.getMessages()) got.push_back(std::move(m));
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(50ms);
        hangUp(pty.path);
    }
    EXPECT_TRUE(until([&] { return tracer.isConnected(); }));
    done = true;
    for (auto& t : threads) t.join();
    tracer.stop();
    for (Message& m : tracer.getMessages()) got.push_back(std::move(m));
    GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("Tracer: device gone: hung up\n"), std::string::npos);
    ASSERT_GT(got.size(), 100u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Message& m = got[i];
        ASSERT_EQ(m, numbered(numberOf(m))) << "message " << i << " is garbled";
        if (i > 0) {
            ASSERT_GT(numberOf(m), numberOf(got[i - 1])) << "message " << i << " is repeated or out of order";
        }
    }
}

TEST(Gaps, StopRacesTheReopen) {
    PtyPair pty;
    Tracer tracer(pty.path, B115200);
    std::mt19937 random(7);
    for (int round = 0; round < 30; ++round) {
        ASSERT_TRUE(tracer.start()) << "round " << round;
        std::thread waiter([&] { tracer.wait(std::nullopt); });
        hangUp(pty.path);
        // Stop in the gap, in the reopen or after it: the reader tries again every 100 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
        const auto began = Clock::now();
        tracer.stop();
        EXPECT_LT(Clock::now() - began, 1s);
        waiter.join();
        EXPECT_FALSE(tracer.isConnected());
        EXPECT_FALSE(tracer.isOpen()) << "round " << round;
    }
    ASSERT_TRUE(tracer.start());
    pty.send({0x61 | 0x80, 0x31 | 0x80, 0x08});  // a whole frame on the line after all of that
    EXPECT_TRUE(until([&] { return tracer.wait(Clock::now() + 100ms) == Tracer::Waited::queued; }));
    tracer.stop();
}
