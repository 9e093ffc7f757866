// A hang-up that lands while the tracer opens its device, between the open and its first look at
// what it opened: the descriptor it holds is dead before the tracer knew it for a terminal's.
// Played by interposing flock(), which the open makes between the two. Built without the
// sanitizers, whose own interceptors this would clash with.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "frame_of.h"
#include "pty_pair.h"
#include "said.h"
#include "tracer.h"
#include "until.h"

namespace {

// The next exclusive lock taken hangs its line up once it holds it.
std::atomic<bool> hangUpAtLock{false};

}  // namespace

extern "C" int flock(int handle, int operation) noexcept {
    using Flock = int (*)(int, int);
    static const auto real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
    const int result = real(handle, operation);
    if (result == 0 && (operation & LOCK_EX) != 0 && hangUpAtLock.exchange(false)) ::ioctl(handle, TIOCVHANGUP);
    return result;
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Whether a frame the device sends now reaches the tracer's consumer.
bool reads(Tracer& tracer, PtyPair& pty, const Message& message) {
    pty.send(frameOf(message));
    bool got = false;
    until([&] {
        if (tracer.wait(Clock::now() + 100ms) != Tracer::Waited::queued) return false;
        for (const Message& m : tracer.getMessages()) got = got || m == message;
        return got;
    });
    return got;
}

}  // namespace

// The device hangs up (an adapter unplugged and plugged back at once), and hangs up again as the
// tracer reopens it: the descriptor that reopen got is dead, yet the device is there. The tracer
// tries again rather than take the dead one for a file at its end, and reads the device again.
TEST(LineOpenRace, AReopenThatGetsAHungUpLineTriesAgain) {
    PtyPair pty;
    Tracer tracer(pty.path, B115200);
    // What is found is said once the capture of the tracer's output (and of failures) ends.
    CaptureStdout();
    CaptureStderr();
    const bool started = tracer.start();
    const bool before = started && reads(tracer, pty, {'b', 'e', 'f', 'o', 'r', 'e'});
    hangUpAtLock = true;
    const int line = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ::ioctl(line, TIOCVHANGUP);
    ::close(line);
    const bool back = until([&] { return !hangUpAtLock && tracer.isConnected(); });
    const bool after = back && reads(tracer, pty, {'a', 'f', 't', 'e', 'r'});
    tracer.stop();
    GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(before) << err;
    ASSERT_TRUE(back) << "the reopen never came\n" << err;
    EXPECT_TRUE(after) << "the tracer holds a dead line\n" << err;
    EXPECT_EQ(count(err, "Tracer: device gone: hung up\n"), 1u) << err;
    EXPECT_EQ(count(err, "Tracer: device back\n"), 1u) << err;
}

// At start(): the open fails and says why, as any open that finds no device does; the next one
// reads the device.
TEST(LineOpenRace, AStartThatGetsAHungUpLineFails) {
    PtyPair pty;
    Tracer tracer(pty.path, B115200);
    CaptureStdout();
    CaptureStderr();
    hangUpAtLock = true;
    const bool started = tracer.start();
    const bool hungUp = !hangUpAtLock;
    const bool dead = started && !reads(tracer, pty, {'f', 'i', 'r', 's', 't'});
    tracer.stop();
    const bool next = tracer.start() && reads(tracer, pty, {'n', 'e', 'x', 't'});
    tracer.stop();
    GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(hungUp);
    EXPECT_FALSE(dead) << "the tracer holds a dead line\n" << err;
    EXPECT_FALSE(started) << err;
    EXPECT_NE(err.find("Tracer: failed to open port \u201C" + pty.path + "\u201D: Input/output error\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(next) << err;
}
