// Devices that refuse a rate, played by interposing ioctl: a pseudo-terminal takes any rate. Built
// without the sanitizers, whose own ioctl interceptor this would clash with. The kernel's terminal
// header is used here, so the C library's (and the pty helper built on it) stays out.
#include <asm/termbits.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>

#include "line/local/line_rate.h"
#include "tracer.h"

namespace {

// What the device does when asked for `refusedRate`; every other rate it takes.
enum class Refusal { none, fails, fallsBackTo9600, goesOnePercentFaster, goesFourPercentFaster };
std::atomic<Refusal> refusal{Refusal::none};
std::atomic<std::uint32_t> refusedRate{0};
std::atomic<int> failure{0};

}  // namespace

extern "C" int ioctl(int handle, unsigned long request, ...) noexcept {
    using Ioctl = int (*)(int, unsigned long, ...);
    static const auto real = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "ioctl"));
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request != TCSETS2 || static_cast<const termios2*>(argument)->c_ospeed != refusedRate)
        return real(handle, request, argument);
    termios2 line = *static_cast<const termios2*>(argument);
    const std::uint32_t rate = line.c_ospeed;
    switch (refusal.load()) {
    case Refusal::none: break;
    case Refusal::fails: errno = failure; return -1;
    case Refusal::fallsBackTo9600: line.c_ospeed = line.c_ispeed = 9600; break;
    case Refusal::goesOnePercentFaster: line.c_ospeed = line.c_ispeed = rate + rate / 100; break;
    case Refusal::goesFourPercentFaster: line.c_ospeed = line.c_ispeed = rate + rate / 25; break;
    }
    return real(handle, request, &line);
}

namespace {

// The slave side of a new pseudo-terminal, at its first speed (38400).
class Pty {
public:
    Pty() : master(::posix_openpt(O_RDWR | O_NOCTTY)) {
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
        path = ::ptsname(master);
        slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        ::close(slave);
        ::close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    int master;
    std::string path;
    int slave;
};

}  // namespace

void PrintTo(const LineRates& rates, std::ostream* out) {
    *out << rates.input << " in, " << rates.output << " out";
}

TEST(TracerSpeed, RefusedRateGivesOneLineAndKeepsTheSpeed) {
    const struct {
        Refusal refusal;
        int error;
        std::uint32_t rate;
        std::string diagnostic;
        LineRates after;
    } cases[] = {
        {Refusal::fails, EINVAL, 250000, "Tracer: cannot set speed 250000: Invalid argument\n", {38400, 38400}},
        {Refusal::fails, EIO, 74880, "Tracer: cannot set speed 74880: Input/output error\n", {38400, 38400}},
        {Refusal::fallsBackTo9600, 0, 250000, "Tracer: cannot set speed 250000: Invalid argument\n", {38400, 38400}},
        {Refusal::goesFourPercentFaster, 0, 74880, "Tracer: cannot set speed 74880: Invalid argument\n",
         {38400, 38400}},
        // What a receiver follows counts as set: the line runs at the device's nearest rate.
        {Refusal::goesOnePercentFaster, 0, 74880, "", {75628, 75628}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.diagnostic);
        Pty pty;
        ASSERT_EQ(lineRates(pty.slave), (LineRates{38400, 38400}));
        refusal = c.refusal;
        failure = c.error;
        refusedRate = c.rate;
        Tracer tracer(pty.path, c.rate);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_TRUE(tracer.start()) << "the device is open and read";
        tracer.stop();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.diagnostic);
        EXPECT_EQ(lineRates(pty.slave), c.after);
        refusal = Refusal::none;
    }
}
