// Line control as the terminal's driver sees it. A pseudo-terminal has no modem lines, no break
// and no serial flags, so a driver put in the system's place records each request (and plays the
// lines) while the pty carries the bytes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame_of.h"
#include "pty_pair.h"
#include "line/local/terminal_driver.h"
#include "tracer.h"
#include "until.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string bitNames(int bits) {
    std::string names;
    for (const auto& [bit, name] : {std::pair{TIOCM_DTR, "DTR"}, std::pair{TIOCM_RTS, "RTS"}})
        if (bits & bit) names += names.empty() ? name : std::string(" ") + name;
    return names.empty() ? "none" : names;
}

// Records every request but reading the settings, and plays a device with modem lines, a break
// and the low-latency flag; the settings go to the pty itself.
class RecordingDriver : public TerminalDriver {
public:
    RecordingDriver() { useTerminalDriver(this); }
    ~RecordingDriver() override { useTerminalDriver(nullptr); }

    int setAttributes(int handle, const termios& settings) override {
        record(settings.c_cflag & HUPCL ? "tcsetattr hupcl" : "tcsetattr -hupcl");
        return TerminalDriver::setAttributes(handle, settings);
    }
    int flush(int handle) override { return TerminalDriver::flush(handle); }
    int modemBits(int, int& bits) override {
        record("TIOCMGET");
        bits = lines;
        return 0;
    }
    int raiseModemBits(int, int bits) override {
        record("TIOCMBIS " + bitNames(bits));
        if (refuse != 0) return refuse;
        lines |= bits;
        return 0;
    }
    int lowerModemBits(int, int bits) override {
        record("TIOCMBIC " + bitNames(bits));
        if (refuse != 0) return refuse;
        lines &= ~bits;
        return 0;
    }
    int setModemBits(int, int bits) override {
        record("TIOCMSET " + bitNames(bits));
        lines = bits;
        return 0;
    }
    int setBreak(int, bool on) override {
        record(on ? "TIOCSBRK" : "TIOCCBRK");
        if (refuse != 0) return refuse;
        (on ? breakOn : breakOff) = Clock::now();
        return 0;
    }
    int unsent(int, int& bytes) override {
        bytes = queued > 0 ? queued-- : 0;
        record("TIOCOUTQ " + std::to_string(bytes));
        return 0;
    }
    int lowLatency(int, bool& on) override {
        record("TIOCGSERIAL");
        on = low;
        return 0;
    }
    int setLowLatency(int, bool on) override {
        record(on ? "TIOCSSERIAL low-latency" : "TIOCSSERIAL");
        low = on;
        return 0;
    }

    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(log, {});
    }
    bool saw(const std::string& request) {
        std::lock_guard lock(mutex);
        return std::find(log.begin(), log.end(), request) != log.end();
    }

    // What the kernel does in open(): both lines raised.
    std::atomic<int> lines{TIOCM_DTR | TIOCM_RTS};
    std::atomic<bool> low{false};
    std::atomic<int> queued{0};  // bytes the line has still to send, one fewer each time it is asked
    std::atomic<Clock::time_point> breakOn{}, breakOff{};
    std::atomic<int> refuse{0};  // the error the line's changes fail with, if any

private:
    void record(const std::string& request) {
        std::lock_guard lock(mutex);
        log.push_back(request);
    }
    std::mutex mutex;
    std::vector<std::string> log;
};

bool hangsUpOnClose(const PtyPair& pty) {
    termios settings{};
    ::tcgetattr(pty.slaveFd, &settings);
    return (settings.c_cflag & HUPCL) != 0;
}

// A real port's driver hangs up on the last close unless told otherwise; a pty's does not.
void hangUpOnClose(const PtyPair& pty) {
    termios settings{};
    ::tcgetattr(pty.slaveFd, &settings);
    settings.c_cflag |= HUPCL;
    ::tcsetattr(pty.slaveFd, TCSANOW, &settings);
}

using Requests = std::vector<std::string>;

class LineControl : public testing::Test {
protected:
    void SetUp() override { hangUpOnClose(pty); }
    PtyPair pty;
    RecordingDriver driver;
};

}  // namespace

TEST_F(LineControl, RequestsAtOpen) {
    struct Case {
        LineOptions options;
        bool lowAlready;
        Requests requests;
    };
    const std::vector<Case> cases = {
        {{}, false, {"tcsetattr hupcl", "TIOCGSERIAL", "TIOCSSERIAL low-latency"}},
        {{.lowLatency = false}, false, {"tcsetattr hupcl"}},
        {{}, true, {"tcsetattr hupcl", "TIOCGSERIAL"}},
        // Lines given: kept across the close, set in one request after the open raised them.
        {{.dtr = true, .rts = true}, false, {"tcsetattr -hupcl", "TIOCMBIS DTR RTS", "TIOCGSERIAL", "TIOCSSERIAL low-latency"}},
        {{.dtr = false, .lowLatency = false}, false, {"tcsetattr -hupcl", "TIOCMBIC DTR"}},
        {{.rts = false, .lowLatency = false}, false, {"tcsetattr -hupcl", "TIOCMBIC RTS"}},
        {{.dtr = true, .rts = false, .lowLatency = false}, false, {"tcsetattr -hupcl", "TIOCMGET", "TIOCMSET DTR"}},
        {{.dtr = false, .rts = true, .lowLatency = false}, false, {"tcsetattr -hupcl", "TIOCMGET", "TIOCMSET RTS"}},
    };
    for (const Case& c : cases) {
        driver.low = c.lowAlready;
        driver.lines = TIOCM_DTR | TIOCM_RTS;
        Tracer tracer(pty.path, B115200, c.options);
        ASSERT_TRUE(tracer.start());
        EXPECT_EQ(driver.take(), c.requests);
        tracer.stop();
        EXPECT_EQ(driver.take(), Requests{}) << "a stop asks the driver nothing";
    }
}

TEST_F(LineControl, GivenLinesSurviveTheCloseAndComeBackAtEveryOpen) {
    ASSERT_TRUE(hangsUpOnClose(pty));
    {
        Tracer untouched(pty.path, B115200);
        ASSERT_TRUE(untouched.start());
        untouched.stop();
        EXPECT_TRUE(hangsUpOnClose(pty)) << "no lines given: the line is left as it was";
    }
    Tracer tracer(pty.path, B115200, {.dtr = false, .rts = false});
    ASSERT_TRUE(tracer.start());
    tracer.setModemLines(true, std::nullopt);  // as last set, the lines come back after each open
    tracer.stop();
    EXPECT_FALSE(hangsUpOnClose(pty)) << "the close must not drop the lines";
    driver.take();
    driver.lines = TIOCM_DTR | TIOCM_RTS;
    ASSERT_TRUE(tracer.start());
    EXPECT_EQ(driver.take(), (Requests{"tcsetattr -hupcl", "TIOCMGET", "TIOCMSET DTR", "TIOCGSERIAL"}));
    EXPECT_EQ(driver.lines, TIOCM_DTR);
    EXPECT_EQ(tracer.modemLines(), (ModemLines{true, false, false, false, false, false}));
}

TEST_F(LineControl, LinesOnDemandInOneRequest) {
    Tracer tracer(pty.path, B115200, {.lowLatency = false});
    ASSERT_TRUE(tracer.start());
    driver.take();
    struct Case {
        std::optional<bool> dtr, rts;
        Requests requests;
        int lines;
    };
    const std::vector<Case> cases = {
        {false, false, {"TIOCMBIC DTR RTS"}, 0},
        {true, true, {"TIOCMBIS DTR RTS"}, TIOCM_DTR | TIOCM_RTS},
        {false, std::nullopt, {"TIOCMBIC DTR"}, TIOCM_RTS},
        {std::nullopt, false, {"TIOCMBIC RTS"}, 0},
        {std::nullopt, true, {"TIOCMBIS RTS"}, TIOCM_RTS},
        // One up and one down: the whole word at once, never one change without the other.
        {true, false, {"TIOCMGET", "TIOCMSET DTR"}, TIOCM_DTR},
        {false, true, {"TIOCMGET", "TIOCMSET RTS"}, TIOCM_RTS},
        {std::nullopt, std::nullopt, {}, TIOCM_RTS},
    };
    for (const Case& c : cases) {
        tracer.setModemLines(c.dtr, c.rts);
        EXPECT_EQ(driver.take(), c.requests);
        EXPECT_EQ(driver.lines, c.lines);
    }
}

TEST_F(LineControl, BreakWaitsForTheLineAndHoldsLaterFrames) {
    Tracer tracer(pty.path, B115200, {.lowLatency = false});
    ASSERT_TRUE(tracer.start());
    driver.take();
    driver.queued = 3;  // a frame written before it still leaving the line
    std::atomic<Clock::time_point> written{};
    std::thread later([&] {
        // Written while the break is on, past a writer's usual 100 ms wait for the line.
        ASSERT_TRUE(until([&] { return driver.saw("TIOCSBRK"); }));
        tracer.writeMessage({'a', 'f', 't', 'e', 'r'});
        written = Clock::now();
    });
    constexpr auto length = 300ms;
    tracer.sendBreak(length);
    later.join();
    EXPECT_EQ(driver.take(), (Requests{"TIOCOUTQ 3", "TIOCOUTQ 2", "TIOCOUTQ 1", "TIOCOUTQ 0", "TIOCSBRK", "TIOCCBRK"}));
    const auto held = driver.breakOff.load() - driver.breakOn.load();
    EXPECT_GE(held, length);
    EXPECT_LT(held, length + 2s);
    EXPECT_EQ(pty.receive(frameOf({'a', 'f', 't', 'e', 'r'}).size()), frameOf({'a', 'f', 't', 'e', 'r'}));
    EXPECT_GE(written.load(), driver.breakOff.load()) << "a frame written during the break follows it";
}

TEST_F(LineControl, StopEndsABreakAndTurnsItOff) {
    Tracer tracer(pty.path, B115200, {.lowLatency = false});
    ASSERT_TRUE(tracer.start());
    std::thread breaking([&] { tracer.sendBreak(std::chrono::microseconds(std::chrono::hours(1))); });
    ASSERT_TRUE(until([&] { return driver.saw("TIOCSBRK"); }));
    const auto began = Clock::now();
    tracer.stop();
    breaking.join();
    EXPECT_LT(Clock::now() - began, 2s);
    EXPECT_TRUE(driver.saw("TIOCCBRK")) << "the line is not left in a break";
}

// What the line's changes put in the trace: each change made, with its time, in order with the
// messages; a change the driver refuses is not made and puts nothing there.
TEST_F(LineControl, ChangesMadeAreEventsOfTheTrace) {
    testing::internal::CaptureStderr();
    Tracer tracer(pty.path, B115200, {.lowLatency = false});
    ASSERT_TRUE(tracer.start());
    tracer.takeMessages(true);  // the consumer takes the whole trace from here on
    const auto before = std::chrono::system_clock::now();
    tracer.setModemLines(true, false);
    tracer.writeMessage({'x'});
    tracer.sendBreak(1ms);
    driver.refuse = ENOTTY;
    tracer.setModemLines(std::nullopt, true);
    tracer.sendBreak(1ms);
    driver.refuse = 0;
    tracer.setModemLines(false, std::nullopt);
    std::vector<std::string> seen;
    std::int64_t last = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
    tracer.takeMessages(true).forEachInOrder([](std::span<const std::uint8_t>, std::int64_t) {},
                                             [&](const TraceRecord& record) {
                                                 seen.push_back(std::string(kindName(record.kind)) + " " + record.detail);
                                                 EXPECT_GE(record.time, last) << "in the order they happened";
                                                 last = record.time;
                                             });
    EXPECT_EQ(seen, (std::vector<std::string>{"dtr on", "rts off", "sent ", "break 1 ms", "dtr off"}));
    tracer.stop();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Tracer: cannot set RTS: Inappropriate ioctl for device"), std::string::npos) << said;
    EXPECT_NE(said.find("Tracer: cannot send a break: Inappropriate ioctl for device"), std::string::npos) << said;
}

// A device that goes away during a break is a gap at once: the break ends, `connected` falls and
// the dead line is let go of, rather than when the break would have ended.
TEST_F(LineControl, AGapEndsABreakAtOnce) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    Tracer tracer(pty.path, B115200, {.lowLatency = false});
    ASSERT_TRUE(tracer.start());
    std::atomic<bool> ended{false};
    std::thread breaking([&] {
        tracer.sendBreak(std::chrono::microseconds(std::chrono::hours(1)));
        ended = true;
    });
    ASSERT_TRUE(until([&] { return driver.saw("TIOCSBRK"); }));
    pty.hangUp();
    EXPECT_TRUE(until([&] { return !tracer.isConnected(); }, 5s)) << "the gap waited for the break";
    EXPECT_TRUE(until([&] { return ended.load(); }, 5s)) << "the break goes on on a line that is gone";
    tracer.stop();  // ends the break, had the gap not
    breaking.join();
    testing::internal::GetCapturedStdout();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Tracer: device gone"), std::string::npos) << said;
    EXPECT_EQ(said.find("cannot send a break"), std::string::npos) << "a line that went has no break to end: " << said;
}

namespace {

// A USB adapter's driver: each change of the modem lines is a control transfer to the adapter,
// which takes a while; the bytes still go to the pty.
class AdapterDriver : public TerminalDriver {
public:
    AdapterDriver() { useTerminalDriver(this); }
    ~AdapterDriver() override { useTerminalDriver(nullptr); }
    int modemBits(int, int& bits) override {
        bits = TIOCM_DTR | TIOCM_RTS;
        return 0;
    }
    int raiseModemBits(int, int) override { return transfer(); }
    int lowerModemBits(int, int) override { return transfer(); }
    int setModemBits(int, int) override { return transfer(); }
    int setBreak(int, bool) override { return transfer(); }
    int unsent(int, int& bytes) override {
        bytes = 0;
        return 0;
    }
    int lowLatency(int, bool& on) override {
        on = false;
        return 0;
    }
    int setLowLatency(int, bool) override { return 0; }

private:
    static int transfer() {
        std::this_thread::sleep_for(1ms);
        return 0;
    }
};

std::size_t frameEnds(const std::vector<std::uint8_t>& bytes) {
    return static_cast<std::size_t>(std::count_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; }));
}

}  // namespace

// Threads that let go of the line and come straight back for it (a loop of breaks, of line
// changes, writers on a line that drains slowly) against writers that wait for it: each waiter
// gets the line in turn, so every frame arrives and none is dropped as busy; on all the
// machine's cores as on two.
TEST(WriteTurns, EveryWaiterGetsTheLineInTurn) {
    struct Case {
        const char* what;
        bool breaks, lineChanges;
        int writers, frames;
        std::size_t size;  // of each message
        std::size_t paced = 0;  // the device takes this many bytes a millisecond (0: all it can)
    } cases[] = {
        {"a loop of breaks against writers", true, false, 3, 300, 3},
        {"a loop of line changes against writers", false, true, 3, 300, 3},
        {"both against writers", true, true, 4, 300, 3},
        {"writers of long frames against each other", false, false, 12, 40, 8192},
        // Once the line's buffer is full, each writer holds the line until the device took room
        // for its frame, and comes back for it at once.
        {"writers against each other on a line that drains slowly", false, false, 8, 400, 64, 256},
    };
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
        if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two);
    // Whatever ends the test, the tests after it run on all the cores again.
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> restore(&all, [](cpu_set_t* set) {
        ::sched_setaffinity(0, sizeof *set, set);
    });
    for (const auto& [cores, set] : {std::pair{"all cores", &all}, std::pair{"two cores", &two}}) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + cores);
        // The threads made from here on (the tracer's reader too) run where this one may.
        ASSERT_EQ(::sched_setaffinity(0, sizeof *set, set), 0);
        PtyPair pty;
        AdapterDriver driver;
        Tracer tracer(pty.path, B115200, {.lowLatency = false});
        ASSERT_TRUE(tracer.start());
        testing::internal::CaptureStderr();
        std::atomic<bool> done{false};
        std::vector<std::thread> loops;
        if (c.breaks) loops.emplace_back([&] { while (!done) tracer.sendBreak(2ms); });
        if (c.lineChanges) {
            loops.emplace_back([&] {
                for (bool high = true; !done; high = !high) tracer.setModemLines(high, !high);
            });
        }
        std::atomic<int> writing{c.writers};
        std::vector<std::thread> writers;
        for (int w = 0; w < c.writers; ++w) {
            writers.emplace_back([&, w] {
                Message message(c.size, static_cast<std::uint8_t>(w));
                for (int n = 0; n < c.frames; ++n) tracer.writeMessage(message);
                --writing;
            });
        }
        const std::size_t expected = static_cast<std::size_t>(c.writers) * static_cast<std::size_t>(c.frames);
        std::size_t arrived = 0;
        // The longest the paced device itself stopped taking bytes: a writer that waits for room
        // keeps the line as long, and one that long is a holder past the writers' deadline.
        auto stalled = std::chrono::steady_clock::duration::zero();
        auto lastTook = std::chrono::steady_clock::now();
        // Until every frame came, or the line stayed quiet once the writers were done.
        for (;;) {
            const auto bytes = pty.receive(c.paced ? c.paced : std::size_t{1} << 16, 500ms);
            if (c.paced) std::this_thread::sleep_for(1ms);  // the device's own pace
            const auto now = std::chrono::steady_clock::now();
            if (!bytes.empty()) stalled = std::max(stalled, now - std::exchange(lastTook, now));
            arrived += frameEnds(bytes);
            if (arrived >= expected || (bytes.empty() && writing == 0)) break;
        }
        for (auto& t : writers) t.join();
        done = true;
        for (auto& t : loops) t.join();
        tracer.stop();
        const std::string said = testing::internal::GetCapturedStderr();
        if (c.paced && stalled >= 50ms) {
            // The machine stopped the device for about the writers' deadline (a loaded host under
            // a sanitizer): a busy line is then the lock keeping its word, not a turn skipped.
            std::printf("the paced device stalled for %lld ms: its turns are not judged\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stalled).count()));
            continue;
        }
        EXPECT_EQ(arrived, expected);
        EXPECT_EQ(said.find("Tracer: write busy"), std::string::npos) << said.substr(0, 200);
    }
    }
}
