#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <sys/file.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "fake_sysfs.h"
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

// Standard error into a file while it lives, readable meanwhile: what the reader says in a gap.
class StderrFile {
public:
    StderrFile() : file(std::tmpfile()), saved(::dup(2)) {
        std::fflush(stderr);
        ::dup2(::fileno(file), 2);
    }
    ~StderrFile() {
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        std::fclose(file);
    }
    std::string text() const {
        std::ifstream in("/proc/self/fd/" + std::to_string(::fileno(file)));
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    std::size_t count(const std::string& line) const {
        const std::string all = text();
        std::size_t n = 0;
        for (std::size_t at = 0; (at = all.find(line, at)) != std::string::npos; at += line.size()) ++n;
        return n;
    }

private:
    std::FILE* file;
    int saved;
};

termios settingsOf(const std::string& path) {
    const int line = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios settings{};
    ::tcgetattr(line, &settings);
    ::close(line);
    return settings;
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

// An adapter pulled out and another plugged in under the same name: the pty plays the line, the
// tree says whose it is. The other one is said once and left as it was; the tracer's own, plugged
// back (the same serial number), is taken.
TEST(Gaps, AnotherAdapterUnderThePathIsLeftAloneAndItsOwnIsTakenBack) {
    PtyPair pty;
    struct stat status {};
    ASSERT_EQ(::fstat(pty.slaveFd, &status), 0);
    FakeSysfs tree;
    tree.usbAdapter(status.st_rdev, "2", "A50285BI");
    StderrFile said;
    Tracer tracer(pty.path, B115200, {}, true, tree.root.string());
    ASSERT_TRUE(tracer.start());
    // The other adapter: its own serial number. The hang-up leaves its line as the driver sets
    // it up, echoing and in lines, as a terminal's user has it.
    tree.usbAdapter(status.st_rdev, "2", "FT9ZZ1");
    hangUp(pty.path);
    const termios before = settingsOf(pty.path);
    ASSERT_TRUE((before.c_lflag & ICANON) && (before.c_lflag & ECHO));
    const std::string another = "Tracer: \u201C" + pty.path + "\u201D is now another device; not taking it\n";
    ASSERT_TRUE(until([&] { return said.count(another) > 0; })) << said.text();
    tracer.writeMessage({1, 2, 3});  // dropped in the gap, never on the other device
    std::this_thread::sleep_for(500ms);  // several tries of the path meanwhile: said once
    EXPECT_EQ(said.count(another), 1u) << said.text();
    EXPECT_EQ(said.count("Tracer: device back"), 0u) << said.text();
    EXPECT_FALSE(tracer.isConnected());
    const termios after = settingsOf(pty.path);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_TRUE(pty.receive(1, 200ms).empty()) << "written to another device";
    const int probe = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0) << "another device locked";
    ::close(probe);
    // Its own adapter plugged back, in another socket: the serial number tells it.
    tree.usbAdapter(status.st_rdev, "3", "A50285BI");
    ASSERT_TRUE(until([&] { return tracer.isConnected(); })) << said.text();
    pty.send(frameOf({0x42}));
    EXPECT_TRUE(until([&] { return tracer.wait(Clock::now() + 100ms) == Tracer::Waited::queued; }));
    EXPECT_EQ(tracer.getMessages(), std::vector<Message>{{0x42}});
    tracer.stop();
    EXPECT_EQ(said.count("Tracer: device back\n"), 1u) << said.text();
    EXPECT_EQ(said.count(another), 1u) << said.text();
}
