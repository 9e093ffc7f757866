// Writers blocked on a line that stopped draining, and every member called from many threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "pty_pair.h"
#include "codec/seven_bit_encoding.h"
#include "tracer.h"

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

constexpr std::uint32_t b115200 = B115200;

class StuckLine : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tracer.start()); }
    PtyPair pty;
    Tracer tracer{pty.path, b115200};
};

}  // namespace

TEST_F(StuckLine, StopCancelsAWriterAndTheTracerStartsAgain) {
    // Nobody reads the master: the line fills and the writer blocks in the middle of its frame.
    CaptureStderr();
    std::atomic<bool> returned{false};
    std::thread stuck([&] {
        tracer.writeMessage(Message(1 << 20, 0x55));
        returned = true;
    });
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(returned);
    const auto began = std::chrono::steady_clock::now();
    tracer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    // The writer has given up (stop() held the write lock); it returns as soon as it runs.
    for (int i = 0; i < 100 && !returned; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(returned);
    stuck.join();
    EXPECT_EQ(GetCapturedStderr(), "Tracer write failed: Operation canceled\n");

    pty.receive(std::size_t{1} << 21, 300ms);  // the line drains
    ASSERT_TRUE(tracer.start());
    tracer.writeMessage({'a', 'b', 'c'});
    EXPECT_EQ(pty.receive(4), (std::vector<std::uint8_t>{0xB0, 0xD8, 0xCC, 0x30}));
}

TEST_F(StuckLine, DestructorCancelsAWriterToo) {
    CaptureStderr();
    std::thread stuck([&] { tracer.writeMessage(Message(1 << 20, 0x55)); });
    std::this_thread::sleep_for(200ms);
    const auto began = std::chrono::steady_clock::now();
    tracer.~Tracer();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    stuck.join();
    std::construct_at(&tracer, pty.path, b115200);  // for the fixture's own destruction
    EXPECT_EQ(GetCapturedStderr(), "Tracer write failed: Operation canceled\n");
}

TEST_F(StuckLine, AWriterOnADrainingLineFinishesItsFrame) {
    // A line that drains slowly but steadily: a stop during the frame lets the frame end.
    std::atomic<bool> done{false};
    std::vector<std::uint8_t> line;
    std::thread device([&] {
        while (!done) {
            auto got = pty.receive(4096, 5ms);
            line.insert(line.end(), got.begin(), got.end());
        }
        auto rest = pty.receive(std::size_t{1} << 20, 200ms);
        line.insert(line.end(), rest.begin(), rest.end());
    });
    CaptureStderr();
    std::thread writer([&] { tracer.writeMessage(Message(64 << 10, 0x55)); });
    std::this_thread::sleep_for(2ms);
    tracer.stop();
    writer.join();
    done = true;
    device.join();
    EXPECT_EQ(GetCapturedStderr(), "");
    // Either the frame went whole or the writer found the device closed and sent nothing.
    if (!line.empty()) {
        EXPECT_EQ(line.size(), SevenBitEncoding::getEncodedBufferSize(64 << 10));
        EXPECT_TRUE(SevenBitEncoding::isLastByte(line.back()));
    }
}

// Writers that never stop writing to a line that drains must not keep stop() from the write
// lock: each stop returns within a second.
TEST_F(StuckLine, BusyWritersDoNotHoldOffStop) {
    // The line drains until the writers are done, or one mid-frame would wait for it for good.
    std::atomic<bool> writing{true}, draining{true};
    std::thread device([&] {
        while (draining) pty.receive(1 << 16, 5ms);
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&] {
            while (writing) tracer.writeMessage(Message(64, 0x42));
        });
    }
    CaptureStderr();
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(5ms);
        const auto began = std::chrono::steady_clock::now();
        tracer.stop();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
        ASSERT_TRUE(tracer.start());
    }
    writing = false;
    for (auto& w : writers) w.join();
    draining = false;
    device.join();
    GetCapturedStderr();
    EXPECT_LT(slowest, 1s);
}

namespace {

// Plays a device that sends every frame back.
class Echo {
public:
    explicit Echo(const PtyPair& pty) : thread([this, &pty] {
        while (!done) {
            pollfd p{pty.master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            std::uint8_t buffer[4096];
            const ssize_t n = ::read(pty.master, buffer, sizeof buffer);
            if (n <= 0) continue;
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t w = ::write(pty.master, buffer + sent, static_cast<std::size_t>(n - sent));
                if (w > 0) sent += w;
            }
        }
    }) {}
    ~Echo() {
        done = true;
        thread.join();
    }

private:
    std::atomic<bool> done{false};
    std::thread thread;
};

// A message that names its sender and sequence number and carries bytes derived from both.
Message tagged(std::uint8_t sender, std::uint32_t sequence) {
    std::mt19937 rng(sender * 1'000'003u + sequence);
    Message m{sender, static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
              static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
    m.resize(5 + rng() % 200);
    for (std::size_t i = 5; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(rng());
    return m;
}

bool intact(const Message& m) {
    if (m.size() < 5) return false;
    const std::uint32_t sequence = std::uint32_t{m[1]} << 24 | std::uint32_t{m[2]} << 16 | std::uint32_t{m[3]} << 8 | m[4];
    return m == tagged(m[0], sequence);
}

}  // namespace

// Every member from eight threads at once, at random, over a line that echoes: no crash,
// deadlock or data race (under ThreadSanitizer), and whatever comes back is whole.
TEST(TracerThreads, AnyMemberFromManyThreads) {
    PtyPair pty;
    Echo echo(pty);
    Tracer tracer(pty.path, b115200);
    CaptureStdout();
    CaptureStderr();
    std::atomic<std::size_t> received{0}, broken{0}, sent{0}, stops{0};
    std::vector<std::thread> threads;
    const auto until = std::chrono::steady_clock::now() + 3s;
    for (std::uint8_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::uint32_t sequence = 0;
            while (std::chrono::steady_clock::now() < until) {
                switch (rng() % 10) {
                    case 0: tracer.start(); break;
                    case 1:
                        tracer.stop();
                        ++stops;
                        break;
                    case 2: case 3: case 4:
                        for (auto& m : tracer.getMessages()) {
                            ++received;
                            broken += !intact(m);
                        }
                        break;
                    default:
                        tracer.writeMessage(tagged(t, sequence++));
                        ++sent;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    tracer.stop();
    GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_GT(sent, 0u);
    EXPECT_GT(received, 0u);
    // A stop may cut a frame on its way out (a writer that gave up) or in (the reader keeps a
    // partial frame across stop and start, and opening the device again discards what the
    // line held), so that one frame after each stop may come out garbled; nothing else may.
    EXPECT_LE(broken, 2 * stops) << "of " << received;
    // A write never goes to a closed or reused descriptor.
    EXPECT_THAT(err, testing::Not(testing::HasSubstr("Bad file descriptor")));
}

// With no stop in the mix, every message written by any thread comes back whole.
TEST(TracerThreads, NothingLostWithoutStop) {
    PtyPair pty;
    Echo echo(pty);
    Tracer tracer(pty.path, b115200);
    CaptureStdout();
    CaptureStderr();
    std::atomic<std::size_t> sent{0};
    std::mutex gotMutex;
    std::vector<Message> got;
    std::vector<std::thread> threads;
    for (std::uint8_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (std::uint32_t sequence = 0; sequence < 300;) {
                if (rng() % 4 == 0) {
                    tracer.start();
                    auto messages = tracer.getMessages();
                    std::lock_guard lock(gotMutex);
                    for (auto& m : messages) got.push_back(std::move(m));
                } else {
                    tracer.start();
                    tracer.writeMessage(tagged(t, sequence++));
                    ++sent;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < sent && std::chrono::steady_clock::now() < deadline) {
        for (auto& m : tracer.getMessages()) got.push_back(std::move(m));
        std::this_thread::sleep_for(5ms);
    }
    tracer.stop();
    GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    std::map<std::pair<int, std::uint32_t>, int> seen;
    for (const auto& m : got) {
        ASSERT_TRUE(intact(m));
        ++seen[{m[0], std::uint32_t{m[1]} << 24 | std::uint32_t{m[2]} << 16 | std::uint32_t{m[3]} << 8 | m[4]}];
    }
    const auto busy = static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n'));
    EXPECT_EQ(err.find("failed"), std::string::npos) << err;
    EXPECT_EQ(seen.size() + busy, sent.load()) << "every message came back once, or was dropped as busy";
    EXPECT_EQ(got.size(), seen.size()) << "no duplicates";
}
