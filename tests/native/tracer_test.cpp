/*
 * Exercises Tracer against real kernel objects (pseudo-terminals, FIFOs, plain files) and judges
 * it by what can be seen from outside. Bytes sent through a PtyPair are picked up by the tracer's
 * reader, decoded and taken with getMessages; writeMessage is checked the other way round, by
 * reading the encoded bytes back from the pair. Diagnostics are compared through captured stdout
 * and stderr; googletest allows one open capture per stream, so a capture must be fetched before
 * the next begins. Idle behaviour is measured as process CPU time, and ownership and cleanup
 * through /proc/self.
 */
#include "tracer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "frame_of.h"
#include "line/local/line_rate.h"
#include "line/local/line_settings.h"
#include "pty_pair.h"
#include "codec/seven_bit_encoding.h"
#include "until.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// The classic speed codes of the C library the project is built with.
constexpr std::uint32_t b115200 = B115200;
constexpr std::uint32_t b9600 = B9600;

// "abc" is 24 bits, cut from the top into groups of seven: 0110000 1011000 1001100 011, the last
// padded with zeros to 0110000. The high bit marks a byte that is not the last, so the groups 30
// 58 4C 30 travel as B0 D8 CC 30.
const Bytes abcFrame = {0xB0, 0xD8, 0xCC, 0x30};

// Polls until `count` messages have arrived or a generous deadline passes.
std::vector<Message> waitForMessages(Tracer& tracer, std::size_t count, std::chrono::milliseconds timeout = 3s) {
    // getMessages hands over whatever is queued, so batches are added up here. The result can hold
    // more than `count` if the last batch was larger, and fewer after a timeout; callers therefore
    // compare the whole vector or its size.
    std::vector<Message> got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        for (auto& m : tracer.getMessages()) got.push_back(std::move(m));
        if (got.size() < count) std::this_thread::sleep_for(5ms);
    }
    return got;
}


// User plus system time of all threads in the process, so a reader that spins shows up even while
// the test thread sleeps.
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// This process's descriptors that name `path`.
std::set<int> descriptorsOf(const std::string& path) {
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // The error_code form keeps an entry that vanishes during the walk from throwing: it
        // yields an empty path, which does not match `path`.
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path)
            found.insert(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// Only makes up a name, with the process id in it so that parallel runs don't collide; the test
// creates the file or FIFO itself. Declare it before the Tracer that uses it, so that the tracer
// is destroyed first and the path removed afterwards.
class TempPath {
public:
    explicit TempPath(const char* name)
        : path((std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(::getpid()))).string()) {}
    ~TempPath() { std::filesystem::remove(path); }
    std::string path;
};

}  // namespace

// Lets googletest print both rates when a comparison fails. It is found by argument-dependent
// lookup, which would not see it inside the unnamed namespace.
void PrintTo(const LineRates& rates, std::ostream* out) {
    *out << rates.input << " in, " << rates.output << " out";
}

TEST(TracerPort, ConstructionTouchesNothing) {
    for (const char* path : {"", "/no/such/device", "/dev/null"}) {
        Tracer tracer(path, b115200);
        EXPECT_FALSE(tracer.isOpen()) << path;
    }
}

TEST(TracerPort, RefusedPathsGiveOneDiagnostic) {
    const struct {
        // A std::string, not a C string, because one case carries a NUL: "/dev/null\0x"s has 11
        // characters, of which a C string would keep only the first 9.
        std::string path;
        std::string diagnostic;
    } cases[] = {
        {"/no/such/device", "Tracer: failed to open port \u201C/no/such/device\u201D: No such file or directory\n"},
        // An embedded NUL would open the shorter path "/dev/null".
        {"/dev/null\0x"s, "Tracer: failed to open port \u201C/dev/null\0x\u201D: Invalid argument\n"s},
    };
    for (const auto& c : cases) {
        Tracer tracer(c.path, b115200);
        CaptureStderr();
        CaptureStdout();
        EXPECT_FALSE(tracer.start());
        EXPECT_FALSE(tracer.start()) << "a later start tries again";
        EXPECT_EQ(GetCapturedStdout(), "") << "no reader was started";
        // Two failed starts, two identical lines: a failure is neither remembered nor reported
        // only once.
        EXPECT_EQ(GetCapturedStderr(), c.diagnostic + c.diagnostic);
        EXPECT_FALSE(tracer.isOpen());
    }
}

TEST(TracerPort, PlainFileOpensWithBothDiagnosticsAndDoesNotSpin) {
    TempPath file("tracer-plain-");
    std::ofstream(file.path) << "x";
    Tracer tracer(file.path, b115200);
    CaptureStderr();
    EXPECT_TRUE(tracer.openPort());
    const std::string err = GetCapturedStderr();
    // The file is no terminal, so both termios calls fail with ENOTTY, yet the port counts as
    // open: failed line settings are reported but do not refuse the device.
    EXPECT_EQ(err, "Tracer: tcgetattr failed: Inappropriate ioctl for device\n"
                   "Tracer: tcsetattr failed: Inappropriate ioctl for device\n");
    EXPECT_TRUE(tracer.isOpen());
    CaptureStdout();
    ASSERT_TRUE(tracer.start());
    // At the end of the file every read returns 0 at once; the reader must pause, not spin.
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(1s);
    // A spinning thread would burn close to a full second of CPU here; 0.3 leaves room for a slow
    // or instrumented build.
    EXPECT_LT(processCpuSeconds() - before, 0.3);
    tracer.stop();
    GetCapturedStdout();
    EXPECT_FALSE(tracer.isOpen());
}

TEST(TracerPort, ConfiguresTheLineRaw) {
    PtyPair pty;
    termios cooked{};
    ::tcgetattr(pty.slaveFd, &cooked);
    // The line is first put into a state unlike the wanted one (hardware flow control on, 9600
    // baud), so the checks below can pass only if openPort really changed it. Settings belong to
    // the terminal, not to a descriptor, which is why the test can read them back through its own
    // slaveFd.
    cooked.c_cflag |= CRTSCTS;
    ::cfsetospeed(&cooked, B9600);
    ::cfsetispeed(&cooked, B9600);
    ::tcsetattr(pty.slaveFd, TCSANOW, &cooked);

    Tracer tracer(pty.path, b115200);
    ASSERT_TRUE(tracer.openPort());
    termios line{};
    ASSERT_EQ(::tcgetattr(pty.slaveFd, &line), 0);
    EXPECT_EQ(::cfgetospeed(&line), static_cast<speed_t>(B115200));
    EXPECT_EQ(::cfgetispeed(&line), static_cast<speed_t>(B115200));
    // With VMIN 0 and VTIME 1 a read returns as soon as a byte is there, or with 0 after a tenth
    // of a second.
    EXPECT_EQ(line.c_cc[VMIN], 0);
    EXPECT_EQ(line.c_cc[VTIME], 1);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(line.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    tracer.closePort();
    EXPECT_FALSE(tracer.isOpen());
    tracer.closePort();  // a second close does nothing
}

// A speed code keeps its meaning; any other value is a rate, standard or not, in both directions,
// whether the line was left at a code's speed or at another rate.
TEST(TracerPort, CodesAndRatesSetTheSpeed) {
    // The same constructor argument takes both kinds of value: b9600 must give 9600 baud although
    // the classic code is a different number, while 250000 and 74880 have no classic code and must
    // be taken literally.
    const struct {
        std::uint32_t baud;
        std::uint32_t rate;
    } cases[] = {
        {b115200, 115200}, {b9600, 9600}, {115200, 115200}, {250000, 250000}, {74880, 74880}, {3000000, 3000000},
    };
    for (const bool leftAtARate : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.baud) + (leftAtARate ? " after a rate" : " after a code"));
            PtyPair pty;
            if (leftAtARate) {
                // 31250 has no speed code, so the line starts out at a custom rate. Neither this
                // nor the 1200 of the other branch appears among the expected rates, so an
                // unchanged line cannot pass.
                ASSERT_EQ(setLineRate(pty.slaveFd, 31250), 0);
            } else {
                termios slow{};
                ::tcgetattr(pty.slaveFd, &slow);
                ::cfsetospeed(&slow, B1200);
                ::cfsetispeed(&slow, B1200);
                ::tcsetattr(pty.slaveFd, TCSANOW, &slow);
            }
            Tracer tracer(pty.path, c.baud);
            CaptureStderr();
            ASSERT_TRUE(tracer.openPort());
            EXPECT_EQ(GetCapturedStderr(), "");
            EXPECT_EQ(lineRates(pty.slaveFd), (LineRates{c.rate, c.rate}));
            termios line{};
            ::tcgetattr(pty.slaveFd, &line);
            EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw whichever way the speed is set";
            EXPECT_EQ(line.c_cc[VTIME], 1);
        }
    }
}

TEST(TracerPort, FifoStopsPromptly) {
    TempPath fifo("tracer-fifo-");
    ASSERT_EQ(::mkfifo(fifo.path.c_str(), 0600), 0);
    // Held by pointer so that the destructor can be run, and timed, at a chosen moment.
    auto tracer = std::make_unique<Tracer>(fifo.path, b115200);
    CaptureStderr();
    CaptureStdout();
    ASSERT_TRUE(tracer->start());
    std::this_thread::sleep_for(150ms);
    auto began = std::chrono::steady_clock::now();
    tracer->stop();
    // Nobody ever opens the FIFO for writing, so no data or end of file comes along to help the
    // reader out; stop has to end it by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    ASSERT_TRUE(tracer->start());
    std::this_thread::sleep_for(150ms);
    began = std::chrono::steady_clock::now();
    tracer.reset();  // the destructor stops too
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    GetCapturedStdout();
    GetCapturedStderr();
}

// One opener at a time, on a pseudo-terminal and on a FIFO (the lock alone in both); the
// descriptor is never inherited by a program the process starts.
TEST(TracerPort, OneOwnerAtATime) {
    PtyPair pty;
    TempPath fifo("tracer-owner-");
    ASSERT_EQ(::mkfifo(fifo.path.c_str(), 0600), 0);
    for (const std::string& path : {pty.path, fifo.path}) {
        SCOPED_TRACE(path);
        const bool terminal = path == pty.path;
        // Gives 1 or 0 for the terminal's exclusive mode and -1 if the query itself fails, so a
        // failed ioctl is not mistaken for "not exclusive".
        const auto exclusive = [&] {
            int on = -1;
            return ::ioctl(pty.slaveFd, TIOCGEXCL, &on) == 0 ? on : -1;
        };
        Tracer owner(path, b115200), second(path, b115200);
        // The test may already hold descriptors on this path through the pair. Comparing the sets
        // before and after the open singles out the tracer's own; std::set keeps them sorted, as
        // set_difference requires.
        const std::set<int> before = descriptorsOf(path);
        CaptureStderr();
        ASSERT_TRUE(owner.openPort());
        std::vector<int> opened;
        std::ranges::set_difference(descriptorsOf(path), before, std::back_inserter(opened));
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_NE(::fcntl(opened[0], F_GETFD) & FD_CLOEXEC, 0) << "inherited by programs the process starts";
        if (terminal) {
            EXPECT_EQ(exclusive(), 0) << "a pseudo-terminal is held by the lock alone";
        }
        // Drops whatever opening printed, since a FIFO is no terminal, so that the next capture
        // holds the refusal alone.
        GetCapturedStderr();
        CaptureStderr();
        EXPECT_FALSE(second.openPort());
        EXPECT_EQ(GetCapturedStderr(), "Tracer: failed to open port \u201C" + path + "\u201D: Device or resource busy\n");
        EXPECT_FALSE(second.isOpen());
        owner.closePort();
        if (terminal) {
            EXPECT_EQ(exclusive(), 0);
        }
        CaptureStderr();
        EXPECT_TRUE(second.openPort()) << "free at once when the owner closes";
        GetCapturedStderr();
        second.closePort();
    }
}

// The terminal's exclusive mode is taken where it ends with the last close: real terminals, not
// the slave side of a pseudo-terminal, whose master may outlive a killed owner.
TEST(TracerPort, ExclusiveModeOnlyOnRealTerminals) {
    // Only the numbers are tested, so none of these devices need exist. The true rows use majors
    // 136, 139 and 143, the false ones include 144, just past the range; minor 1048575 is the
    // largest that fits in 20 bits.
    const struct {
        const char* name;
        dev_t device;
        bool ptySlave;
    } devices[] = {
        {"/dev/pts/0", makedev(136, 0), true},     {"/dev/pts/5000", makedev(139, 904), true},
        {"/dev/pts/last", makedev(143, 1048575), true},
        {"/dev/ttyS0", makedev(4, 64), false},     {"/dev/tty1", makedev(4, 1), false},
        {"/dev/ttyUSB0", makedev(188, 0), false},  {"/dev/ttyACM0", makedev(166, 0), false},
        {"/dev/ttyAMA0", makedev(204, 64), false}, {"/dev/ptmx", makedev(5, 2), false},
        {"a pty master", makedev(128, 0), false},  {"/dev/ttyp0 (BSD pty)", makedev(3, 0), false},
        {"after the pty slaves", makedev(144, 0), false},
    };
    for (const auto& d : devices) EXPECT_EQ(isPtySlaveDevice(d.device), d.ptySlave) << d.name;

    PtyPair pty;
    TempPath file("tracer-plain-");
    std::ofstream(file.path) << "x";
    const int plain = ::open(file.path.c_str(), O_RDONLY);
    EXPECT_TRUE(isPtySlave(pty.slaveFd));
    EXPECT_FALSE(isPtySlave(pty.master));
    EXPECT_FALSE(isPtySlave(plain));
    ::close(plain);
}

// Gives each test a tracer already running on a fresh pseudo-terminal; a failed start in SetUp
// keeps the test body from running. The order of the members matters: `pty` comes first because
// its path initialises `tracer`, and it is destroyed last, after the tracer has let go of the
// line.
class TracerLine : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tracer.start()); }
    PtyPair pty;
    Tracer tracer{pty.path, b115200};
};

TEST_F(TracerLine, ReceivesFramesHoweverTheyArrive) {
    pty.send({0xB0, 0xD8});
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(tracer.getMessages().empty()) << "half a frame is no message";
    pty.send({0xCC, 0x30});
    EXPECT_EQ(waitForMessages(tracer, 1), (std::vector<Message>{{'a', 'b', 'c'}}));

    pty.send({0xB0, 0xD8, 0xCC, 0x30, 0x05, 0xFF, 0x40});  // three frames, one of them a lone last byte
    // The lone 0x05 carries seven bits, too few for a byte, and so decodes to an empty message
    // that still counts. FF 40 gives 1111111 1000000, whose first eight bits are 0xFF.
    EXPECT_EQ(waitForMessages(tracer, 3), (std::vector<Message>{{'a', 'b', 'c'}, {}, {0xFF}}));
    EXPECT_TRUE(tracer.getMessages().empty());
}

TEST(TracerStart, StartTwiceRunsOneReader) {
    PtyPair pty;
    Tracer tracer(pty.path, b115200);
    CaptureStdout();
    EXPECT_TRUE(tracer.start());
    EXPECT_TRUE(tracer.start());
    tracer.stop();
    EXPECT_TRUE(tracer.start());  // started again after stop: a new reader
    tracer.stop();
    // Each reader prints its line once, so the lines count the readers: one for the first two
    // starts together, one for the start after stop.
    EXPECT_EQ(GetCapturedStdout(), "Read loop\nRead loop\n");
}

TEST_F(TracerLine, PartialFrameAndQueueSurviveStop) {
    pty.send({0x80, 0x00, 0xFF, 0x40, 0xB0, 0xD8});  // two frames and the start of a third
    // Gives the reader time to take in all six bytes before stop; otherwise the last two might not
    // have reached the decoder, and the test would not show that a partial frame is kept.
    std::this_thread::sleep_for(200ms);
    tracer.stop();
    EXPECT_FALSE(tracer.isOpen());
    EXPECT_EQ(tracer.getMessages(), (std::vector<Message>{{0x00}, {0xFF}})) << "fetched after stop";

    ASSERT_TRUE(tracer.start());
    pty.send({0xCC, 0x30});
    EXPECT_EQ(waitForMessages(tracer, 1), (std::vector<Message>{{'a', 'b', 'c'}}));
}

TEST_F(TracerLine, StopsPromptlyWithNoData) {
    const auto began = std::chrono::steady_clock::now();
    tracer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

TEST_F(TracerLine, WritesExactFrames) {
    // The sizes sit around the point where padding vanishes: 7 bytes are 56 bits, exactly eight
    // groups, so the last byte 0x07 is all data. An eighth byte makes 64 bits and ten groups; 7 is
    // now sent as 0x87 because more follows, and the tail 0x84 0x00 holds the 8 and six padding
    // bits.
    const struct {
        Message message;
        Bytes frame;
    } cases[] = {
        {{0x00}, {0x80, 0x00}},
        {{'a', 'b', 'c'}, abcFrame},
        {{1, 2, 3, 4, 5, 6, 7}, {0x80, 0xC0, 0xC0, 0xB0, 0xA0, 0x94, 0x8C, 0x07}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, {0x80, 0xC0, 0xC0, 0xB0, 0xA0, 0x94, 0x8C, 0x87, 0x84, 0x00}},
    };
    CaptureStderr();
    for (const auto& c : cases) {
        tracer.writeMessage(c.message);
        EXPECT_EQ(pty.receive(c.frame.size()), c.frame);
    }
    tracer.writeMessage({});
    EXPECT_TRUE(pty.receive(1, 200ms).empty()) << "an empty message sends nothing";
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(TracerWrite, ClosedDeviceSendsNothingSilently) {
    PtyPair pty;
    Tracer tracer(pty.path, b115200);
    CaptureStderr();
    tracer.writeMessage({1, 2, 3});  // before start
    CaptureStdout();
    ASSERT_TRUE(tracer.start());
    tracer.stop();
    GetCapturedStdout();
    tracer.writeMessage({1, 2, 3});  // after stop
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(pty.receive(1, 200ms).empty());
}

TEST_F(TracerLine, SecondWriterGivesUpWhileTheLineIsBlocked) {
    // Nobody reads the master, so a large frame fills the line and blocks its writer.
    std::thread stuck([&] { tracer.writeMessage(Message(1 << 20, 0x55)); });
    // Time for the first writer to fill the line and block, so that the second call surely meets a
    // write in progress.
    std::this_thread::sleep_for(300ms);
    CaptureStderr();
    tracer.writeMessage({1, 2, 3});
    EXPECT_EQ(GetCapturedStderr(), "Tracer: write busy\n");
    const Bytes line = pty.receive(SevenBitEncoding::getEncodedBufferSize(1 << 20), 10s);
    // Joined before the ASSERT below, which returns from the test on failure; destroying a
    // joinable std::thread would end the whole process. Reading the line has by then unblocked the
    // writer.
    stuck.join();
    // Must be fatal: line.back() is undefined on an empty vector.
    ASSERT_EQ(line.size(), SevenBitEncoding::getEncodedBufferSize(1 << 20));
    EXPECT_TRUE(SevenBitEncoding::isLastByte(line.back()));
    EXPECT_TRUE(pty.receive(1, 200ms).empty()) << "the busy writer's message was dropped";
}

TEST_F(TracerLine, DeviceGoneFailsWritesAndDoesNotSpin) {
    pty.send({0xB0, 0xD8});  // the device vanishes in the middle of a frame
    std::this_thread::sleep_for(100ms);
    CaptureStderr();
    pty.hangUp();
    const auto noticed = std::chrono::steady_clock::now() + 10s;
    while (tracer.isConnected() && std::chrono::steady_clock::now() < noticed) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(tracer.isConnected());
    EXPECT_TRUE(tracer.isRunning()) << "a gap, not a stop";
    tracer.writeMessage({1, 2, 3});
    // The loop above waits until the reader has noticed the hang-up, which fixes the order of the
    // two lines. The exact match also shows that the loss is reported once, not at each new
    // attempt.
    EXPECT_EQ(GetCapturedStderr(), "Tracer: device gone: hung up\nTracer write failed: No such device\n");
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(processCpuSeconds() - before, 0.3);
    const auto began = std::chrono::steady_clock::now();
    tracer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

// A read that fills the buffer is followed by one at once, which may find nothing: the reader
// then waits for the line again instead of reading it in a loop.
TEST_F(TracerLine, AFullReadThenSilenceDoesNotSpin) {
    Bytes chunk;
    for (std::uint8_t n = 0; n < 32; ++n) {  // 32 frames of 8 bytes: the reader's buffer exactly
        // Seven bytes are 56 bits and encode to eight bytes without padding, so 32 such frames
        // make 256.
        const Message message = {n, n, n, n, n, n, n};
        const auto frame = frameOf(message);
        chunk.insert(chunk.end(), frame.begin(), frame.end());
    }
    ASSERT_EQ(chunk.size(), 256u);
    for (int round = 0; round < 5; ++round) {
        pty.send(chunk);
        EXPECT_EQ(waitForMessages(tracer, 32, 10s).size(), 32u);
    }
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(processCpuSeconds() - before, 0.3);
}

TEST_F(TracerLine, DropsOversizedFrameAndReceivesTheNext) {
    // 0x80 has the high bit set, so this run never ends a frame and grows past the limit; the 0x00
    // after it ends the oversized frame, and decoding can begin afresh with abcFrame.
    Bytes flood(FrameAssembler::maxFrameBytes + 100, 0x80);
    flood.push_back(0x00);
    flood.insert(flood.end(), abcFrame.begin(), abcFrame.end());
    CaptureStderr();
    // Sent from another thread because the flood may exceed what the line can hold, and send could
    // then wait for the reader.
    std::thread feeder([&] { pty.send(flood); });
    const auto got = waitForMessages(tracer, 1, 20s);
    feeder.join();
    EXPECT_EQ(got, (std::vector<Message>{{'a', 'b', 'c'}}));
    std::this_thread::sleep_for(200ms);
    // The pause gives a leftover of the flood time to turn up as a stray message.
    EXPECT_TRUE(tracer.getMessages().empty());
    EXPECT_EQ(GetCapturedStderr(), "Tracer: frame too long, dropped\n");
}

TEST_F(TracerLine, WritersSurviveStopAndStartOnAnotherThread) {
    // The line drains until the writers are done: a writer mid-frame on a line nobody drains
    // waits for it, as it should, until a stop.
    std::atomic<bool> writing{true}, draining{true};
    // Keeps emptying the master side; without it the line would fill and the writers would block.
    std::thread drain([&] {
        while (draining) pty.receive(1 << 16, 20ms);
    });
    CaptureStderr();
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&] {
            while (writing) tracer.writeMessage(Message(64, 0x42));
        });
    }
    for (int i = 0; i < 20; ++i) {
        tracer.stop();
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(tracer.start());
        std::this_thread::sleep_for(5ms);
    }
    // The writers are ended and joined while the drain still runs, since one caught in mid-frame
    // needs it to finish; only then is the drain told to stop.
    writing = false;
    for (auto& w : writers) w.join();
    draining = false;
    drain.join();
    // Only a stop's grace running out may cut a frame, when a loaded machine starves the drain.
    std::string err = GetCapturedStderr();
    for (const std::string canceled = "Tracer write failed: Operation canceled\n";
         err.find(canceled) != std::string::npos;)
        err.erase(err.find(canceled), canceled.size());
    EXPECT_THAT(err, testing::Not(HasSubstr("Bad file descriptor")));
    // With the cancellations removed, any other failed write is an error, above all one on a
    // descriptor closed by stop. "Tracer: write busy" may appear, as three writers compete for one
    // line.
    EXPECT_THAT(err, testing::Not(HasSubstr("write failed")));
}

namespace {

// Descriptors of this process that name `path`, and the threads of this process.
std::size_t openDescriptorsOf(const std::string& path) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path) ++n;
    }
    return n;
}

std::size_t threadCount() {
    // Each thread has one entry in /proc/self/task, and a default-constructed iterator marks the
    // end.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

}  // namespace

TEST(TracerLifetime, DestroyingARunningTracerStopsAndCloses) {
    PtyPair pty;
    const std::size_t descriptors = openDescriptorsOf(pty.path);
    {
        Tracer never(pty.path, b115200);  // never started: nothing to join or close
    }
    auto tracer = std::make_unique<Tracer>(pty.path, b115200);
    CaptureStdout();
    // One cycle first: a sanitizer runtime may start a thread of its own at the first thread.
    // A joined thread's task can stay listed for a moment after the join, so counts are waited for.
    const std::size_t before = threadCount();
    ASSERT_TRUE(tracer->start());
    tracer->stop();
    // The result is ignored on purpose: if a helper thread has appeared for good, the count never
    // returns to `before`, the wait runs out after 2 s, and `threads` below takes the new count as
    // the baseline.
    until([&] { return threadCount() == before; }, 2s);
    const std::size_t threads = threadCount();
    ASSERT_TRUE(tracer->start());
    // A running tracer costs exactly one descriptor on the device and one thread; after the reset
    // both must be back at their baselines, with no stop called beforehand.
    EXPECT_EQ(openDescriptorsOf(pty.path), descriptors + 1);
    EXPECT_EQ(threadCount(), threads + 1);
    tracer.reset();
    GetCapturedStdout();
    EXPECT_EQ(openDescriptorsOf(pty.path), descriptors);
    EXPECT_TRUE(until([&] { return threadCount() == threads; })) << threadCount() << " threads, not " << threads;
}
