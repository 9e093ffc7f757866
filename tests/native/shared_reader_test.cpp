#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "frame_of.h"
#include "pty_pair.h"
#include "shared_rig.h"
#include "tracer.h"
#include "trace/wall_clock.h"
#include "until.h"

// Many tracers on one shared reader: healthy lines lose nothing, in order, with the times of
// their reads, beside a line that is at fault in each of the ways a rig meets.

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

void hangUp(const std::string& path) {
    const int line = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0);
    ::ioctl(line, TIOCVHANGUP);
    ::close(line);
}

}  // namespace

TEST(SharedReader, HealthyLinesBesideAFlood) {
    CaptureStdout();
    Rig rig;
    for (auto& tracer : rig.tracers) ASSERT_TRUE(tracer->start());
    ::fcntl(rig.faulty().master, F_SETFL, ::fcntl(rig.faulty().master, F_GETFL) | O_NONBLOCK);
    std::vector<std::uint8_t> flood;
    for (int i = 0; i < 64; ++i) for (auto byte : frameOf(numbered(7))) flood.push_back(byte);
    std::atomic<std::size_t> floodGot{0};
    rig.healthyLoseNothing([&](const std::atomic<bool>& done) {
        while (!done) {
            if (::write(rig.faulty().master, flood.data(), flood.size()) < 0) std::this_thread::yield();
            floodGot += rig.faultyTracer().takeMessages().size();
        }
    });
    EXPECT_GT(floodGot.load(), 0u);
    GetCapturedStdout();
}

TEST(SharedReader, HealthyLinesBesideAConsumerThatNeverTakes) {
    CaptureStdout();
    CaptureStderr();
    Rig rig;
    for (auto& tracer : rig.tracers) ASSERT_TRUE(tracer->start());
    ::fcntl(rig.faulty().master, F_SETFL, ::fcntl(rig.faulty().master, F_GETFL) | O_NONBLOCK);
    std::vector<std::uint8_t> flood;
    constexpr std::size_t framesPerWrite = 1024;
    for (std::size_t i = 0; i < framesPerWrite; ++i) for (auto byte : frameOf(numbered(7))) flood.push_back(byte);
    rig.healthyLoseNothing([&](const std::atomic<bool>&) {
        // More than the queue's bound, while the healthy lines stream.
        for (std::size_t sent = 0; sent < MessageQueue::defaultMaxMessages * 5 / 4;) {
            const ssize_t wrote = ::write(rig.faulty().master, flood.data(), flood.size());
            if (wrote > 0) sent += static_cast<std::size_t>(wrote) / 5;
            else std::this_thread::sleep_for(100us);
        }
    });
    EXPECT_GT(rig.faultyTracer().takeMessages().dropped(), 0u);  // its bound dropped, as on a reader of its own
    GetCapturedStdout();
    GetCapturedStderr();
}

TEST(SharedReader, HealthyLinesBesideALineHungUpAgainAndAgain) {
    CaptureStdout();
    CaptureStderr();
    Rig rig;
    for (auto& tracer : rig.tracers) ASSERT_TRUE(tracer->start());
    int gaps = 0;
    rig.healthyLoseNothing([&](const std::atomic<bool>&) {
        for (; gaps < 50; ++gaps) {
            if (!until([&] { return rig.faultyTracer().isConnected(); })) return;
            hangUp(rig.faulty().path);
            if (!until([&] { return !rig.faultyTracer().isConnected(); })) return;
        }
    });
    EXPECT_EQ(gaps, 50);
    // Back after the last one, and read.
    ASSERT_TRUE(until([&] { return rig.faultyTracer().isConnected(); }));
    rig.faultyTracer().takeMessages();
    rig.faulty().send(frameOf(numbered(9)));
    ASSERT_TRUE(until([&] { return !rig.faultyTracer().getMessages().empty(); }));
    GetCapturedStdout();
    GetCapturedStderr();
}

TEST(SharedReader, HealthyLinesBesideATracerStoppedAndStartedAgain) {
    CaptureStdout();
    Rig rig;
    for (auto& tracer : rig.tracers) ASSERT_TRUE(tracer->start());
    int rounds = 0;
    rig.healthyLoseNothing([&](const std::atomic<bool>& done) {
        for (; !done || rounds < 20; ++rounds) {
            rig.faultyTracer().stop();
            EXPECT_FALSE(rig.faultyTracer().isRunning());
            if (!rig.faultyTracer().start()) return;
        }
    });
    rig.faultyTracer().takeMessages();
    rig.faulty().send(frameOf(numbered(3)));
    ASSERT_TRUE(until([&] { return !rig.faultyTracer().getMessages().empty(); }));
    GetCapturedStdout();
}

TEST(SharedReader, AWaiterWaitsForItsMessages) {
    CaptureStdout();
    Rig rig;
    for (auto& tracer : rig.tracers) ASSERT_TRUE(tracer->start());
    std::thread device([&] {
        std::this_thread::sleep_for(20ms);
        rig.ptys[0]->send(frameOf(numbered(1)));
    });
    EXPECT_EQ(rig.tracers[0]->wait(std::chrono::steady_clock::now() + 10s), Tracer::Waited::queued);
    device.join();
    EXPECT_EQ(rig.tracers[0]->getMessages().size(), 1u);
    // A stop ends a wait on a line of the shared reader too.
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        rig.tracers[1]->stop();
    });
    EXPECT_EQ(rig.tracers[1]->wait(std::chrono::steady_clock::now() + 10s), Tracer::Waited::nothing);
    stopper.join();
    GetCapturedStdout();
}

// The loop's bell rung while the loop looks at what it was rung for: a tracer that joins the
// reader, and the reader's end, are seen however the rings fall. (A ring taken back after the
// look was lost: the loop then slept on with nothing else to wake it.)
TEST(SharedReader, NoRingIsLostWhileTheLoopLooks) {
    testing::internal::CaptureStdout();
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE(round);
        PtyPair pty;
        auto reader = std::make_shared<SharedReader>();
        auto tracer = std::make_unique<Tracer>(pty.path, B115200, LineOptions{}, true, "/sys", reader);
        // Rings that keep the loop looking, as waiters' tells do, while the tracer joins.
        std::atomic<bool> ringing{true};
        std::thread ringer([&] {
            while (ringing) reader->bell().signal();
        });
        ASSERT_TRUE(tracer->start());
        ringing = false;
        ringer.join();
        pty.send(frameOf(Message{1, 2, 3}));
        const bool read = until([&] { return !tracer->getMessages().empty(); }, std::chrono::seconds(5));
        // Ended off this thread, so that a reader that never ends fails the test rather than hang it.
        std::atomic<bool> ended{false};
        std::thread ender([&, owned = std::move(reader), last = std::move(tracer)]() mutable {
            last.reset();
            owned.reset();
            ended = true;
        });
        const bool over = until([&] { return ended.load(); }, std::chrono::seconds(5));
        if (!over) ender.detach();
        if (!over || !read) {
            testing::internal::GetCapturedStdout();
            ASSERT_TRUE(over) << "the reader's end was never seen";
            FAIL() << "the joined tracer's line was never read";
        }
        ender.join();
    }
    testing::internal::GetCapturedStdout();
}
