#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "frame_of.h"
#include "pty_pair.h"
#include "tracer.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Waited = Tracer::Waited;

namespace {

bool readable(int handle) {
    pollfd p{handle, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class Waiting : public testing::Test {
protected:
    void SetUp() override {
        testing::internal::CaptureStdout();  // each reader's own line
        ASSERT_TRUE(tracer.start());
    }
    void TearDown() override { testing::internal::GetCapturedStdout(); }
    PtyPair pty;
    Tracer tracer{pty.path, B115200};
};

}  // namespace

TEST(WaitIdle, ReturnsAtOnceWhenNothingCanArrive) {
    PtyPair pty;
    Tracer tracer(pty.path, B115200);
    const auto began = Clock::now();
    EXPECT_EQ(tracer.wait(std::nullopt), Waited::nothing) << "never started";
    EXPECT_FALSE(readable(tracer.readyDescriptor())) << "a tracer that never ran is not at its end";
    EXPECT_LT(Clock::now() - began, 1s);
}

TEST_F(Waiting, ReadinessFollowsTheQueue) {
    const int ready = tracer.readyDescriptor();
    ASSERT_GE(ready, 0);
    EXPECT_EQ(tracer.readyDescriptor(), ready) << "one descriptor for the tracer's life";
    EXPECT_FALSE(readable(ready));
    EXPECT_EQ(tracer.wait(Clock::now()), Waited::nothing) << "a deadline already passed only checks";

    pty.send(frameOf({'a', 'b', 'c'}));
    EXPECT_EQ(tracer.wait(Clock::now() + 5s), Waited::queued);
    EXPECT_TRUE(readable(ready));
    EXPECT_EQ(tracer.wait(std::nullopt), Waited::queued) << "the message stays queued";
    EXPECT_EQ(tracer.getMessages(), (std::vector<Message>{{'a', 'b', 'c'}}));
    EXPECT_FALSE(readable(ready)) << "taken: nothing left to tell";

    tracer.stop();
    EXPECT_TRUE(readable(ready)) << "stopped: readable, as a socket at its end";
    EXPECT_EQ(tracer.wait(std::nullopt), Waited::nothing);
    EXPECT_TRUE(tracer.getMessages().empty());
    EXPECT_TRUE(readable(ready)) << "until the next start";
    ASSERT_TRUE(tracer.start());
    EXPECT_FALSE(readable(ready));
    EXPECT_EQ(tracer.readyDescriptor(), ready) << "the same number across stop and start";
}

// A consumer woken by the descriptor runs at once where it outranks the reader that woke it, on
// the reader's own core: its take must find the message then, not after the reader has had the
// core back (until then it would take nothing, and find the descriptor readable, again and again).
TEST(WaitReady, AConsumerWokenByTheDescriptorFindsTheMessage) {
    cpu_set_t was;
    ASSERT_EQ(::sched_getaffinity(0, sizeof was, &was), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &was)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    PtyPair pty;
    Tracer tracer(pty.path, B115200);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(tracer.start());  // its reader keeps to this core too
    const int ready = tracer.readyDescriptor();
    sched_param urgent{};
    urgent.sched_priority = 1;
    const bool outranks = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &urgent) == 0;
    int emptyTakes = 0;
    bool allCame = true;
    if (outranks) {
        for (int round = 0; round < 200 && allCame; ++round) {
            // A take that finds nothing first, as a request's answer is first looked for: the
            // tracer learns that the line is quiet.
            EXPECT_TRUE(tracer.getMessages().empty());
            pty.send(frameOf({static_cast<std::uint8_t>(round & 0x7f)}));
            for (;;) {
                pollfd p{ready, POLLIN, 0};
                if (::poll(&p, 1, 5000) != 1) {
                    allCame = false;
                    break;
                }
                if (!tracer.getMessages().empty()) break;
                ++emptyTakes;
                std::this_thread::sleep_for(1ms);  // lets the reader have the core
            }
        }
    }
    sched_param usual{};
    ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &usual);
    tracer.stop();
    testing::internal::GetCapturedStdout();
    ::sched_setaffinity(0, sizeof was, &was);
    if (!outranks) GTEST_SKIP() << "no real-time priority here";
    EXPECT_TRUE(allCame);
    EXPECT_EQ(emptyTakes, 0) << "the descriptor said readable before the take could see the message";
}

TEST_F(Waiting, TimeoutIsKept) {
    for (const auto timeout : {20ms, 150ms}) {
        const auto began = Clock::now();
        EXPECT_EQ(tracer.wait(began + timeout), Waited::nothing);
        const auto took = Clock::now() - began;
        EXPECT_GE(took, timeout);
        EXPECT_LT(took, timeout + 2s);
    }
}

TEST_F(Waiting, StopWakesEveryWaiterAndClosesTheDevice) {
    std::vector<std::thread> waiters;
    std::atomic<int> woken{0};
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            EXPECT_EQ(tracer.wait(std::nullopt), Waited::nothing);
            ++woken;
        });
    // One of them reads the line itself; the line's bytes still reach the queue whole.
    std::this_thread::sleep_for(100ms);
    pty.send({0xB0, 0xD8});  // half a frame: no message, so nobody returns
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(woken, 0);
    const auto began = Clock::now();
    tracer.stop();
    EXPECT_LT(Clock::now() - began, 1s);
    EXPECT_FALSE(tracer.isOpen());
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(woken, 4);
    ASSERT_TRUE(tracer.start());
    pty.send({0xCC, 0x30});  // the frame's other half, after the restart
    EXPECT_EQ(tracer.wait(Clock::now() + 5s), Waited::queued);
    EXPECT_EQ(tracer.getMessages(), (std::vector<Message>{{'a', 'b', 'c'}}));
}

// Waiters read the device themselves while the reader rests, and hand it back: whichever reads,
// the bytes are decoded in the order they came, whatever the chunks.
TEST_F(Waiting, StreamStaysWholeAcrossWaitersAndTheReader) {
    constexpr std::uint32_t count = 3000;
    std::thread feeder([&] {
        std::mt19937 random(7);
        std::vector<std::uint8_t> line;
        for (std::uint32_t n = 0; n < count; ++n) {
            const Message message = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0x55, 0xAA};
            const auto frame = frameOf(message);
            line.insert(line.end(), frame.begin(), frame.end());
        }
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t size = std::min<std::size_t>(line.size() - at, 1 + random() % 120);
            pty.send({line.begin() + static_cast<std::ptrdiff_t>(at), line.begin() + static_cast<std::ptrdiff_t>(at + size)});
            at += size;
            if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        }
    });
    std::vector<Message> got;
    std::mutex gotMutex;
    // Two consumers: one waits before each take, one sometimes takes without waiting, or after
    // a look with no time to wait (which reads the line itself).
    const auto consume = [&](bool alwaysWait) {
        std::mt19937 random(alwaysWait ? 1 : 2);
        const auto deadline = Clock::now() + 30s;
        for (;;) {
            {
                std::lock_guard lock(gotMutex);
                if (got.size() >= count || Clock::now() > deadline) return;
            }
            if (const auto how = random() % 3; alwaysWait || how == 0) {
                tracer.wait(Clock::now() + 50ms);
            } else if (how == 1) {
                tracer.wait(Clock::now());
            }
            std::lock_guard lock(gotMutex);  // takes in order: each batch follows the previous
            for (auto& message : tracer.getMessages()) got.push_back(std::move(message));
        }
    };
    std::thread first(consume, true), second(consume, false);
    feeder.join();
    first.join();
    second.join();
    ASSERT_EQ(got.size(), count);
    for (std::uint32_t n = 0; n < count; ++n) {
        const Message expected = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0x55, 0xAA};
        ASSERT_EQ(got[n], expected) << "message " << n;
    }
}

TEST_F(Waiting, DeviceGoneDoesNotMakeAWaiterSpin) {
    std::thread waiter([&] { EXPECT_EQ(tracer.wait(std::nullopt), Waited::nothing); });
    std::this_thread::sleep_for(100ms);
    pty.hangUp();
    const double cpu = cpuSeconds();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(cpuSeconds() - cpu, 0.25) << "the waiter and the reader pause on a failing device";
    tracer.stop();
    waiter.join();
}
