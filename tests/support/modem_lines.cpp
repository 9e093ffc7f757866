// Modem lines for a pseudo-terminal, for ser2net: loaded into it with LD_PRELOAD by
// tests/support/ser2net.py. A pseudo-terminal has no modem lines (the driver refuses TIOCMGET),
// so ser2net can neither set nor report them and never answers a change of DTR or RTS. In their
// place this plays a UART's lines on every pseudo-terminal slave the process opens:
//
// - DTR and RTS as the process sets them (TIOCMSET, TIOCMBIS, TIOCMBIC), and the break
//   (TIOCSBRK, TIOCCBRK, then done on the terminal as well); each request is a line appended to
//   the file MODEM_LINES_LOG: "NANOSECONDS DTR RTS BREAK", the steady clock (CLOCK_MONOTONIC,
//   Python's time.monotonic_ns()) and 0 or 1 each, so that a test sees what reached the line
//   and when;
// - CTS, DSR, RI and CD as the file MODEM_LINES_INPUTS says (a number of TIOCM_* bits, read at
//   every look; none while it is missing or empty).
//
// DTR and RTS start raised, as a UART's open raises them. One set of lines for the process: the
// tests export one device from each ser2net.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

using Ioctl = int (*)(int, unsigned long, ...);

// UNIX 98 pseudo-terminal slaves (/dev/pts/N): majors 136 to 143.
bool isPtySlave(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && major(status.st_rdev) >= 136 &&
           major(status.st_rdev) <= 143;
}

struct Lines {
    std::mutex mutex;
    int bits = TIOCM_DTR | TIOCM_RTS;
    bool inBreak = false;

    void log() const {
        const char* path = std::getenv("MODEM_LINES_LOG");
        if (!path) return;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        char line[96];
        const int length = std::snprintf(line, sizeof line, "%lld %d %d %d\n",
                                         static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec,
                                         (bits & TIOCM_DTR) != 0, (bits & TIOCM_RTS) != 0, inBreak ? 1 : 0);
        // One write with O_APPEND: a reader never sees half a line.
        const int file = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (file < 0) return;
        [[maybe_unused]] const ssize_t written = ::write(file, line, static_cast<std::size_t>(length));
        ::close(file);
    }

    static int inputs() {
        const char* path = std::getenv("MODEM_LINES_INPUTS");
        if (!path) return 0;
        std::FILE* file = std::fopen(path, "re");
        if (!file) return 0;
        int value = 0;
        if (std::fscanf(file, "%i", &value) != 1) value = 0;
        std::fclose(file);
        return value & (TIOCM_CTS | TIOCM_DSR | TIOCM_RI | TIOCM_CD);
    }
};

Lines& lines() {
    static Lines shared;
    return shared;
}

Ioctl realIoctl() {
    static const auto real = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "ioctl"));
    return real;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    const bool modem = request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
    const bool breaking = request == TIOCSBRK || request == TIOCCBRK;
    if ((!modem && !breaking) || !isPtySlave(fd)) return realIoctl()(fd, request, argument);
    Lines& line = lines();
    std::lock_guard lock(line.mutex);
    if (breaking) {
        line.inBreak = request == TIOCSBRK;
        line.log();
        return realIoctl()(fd, request, argument);
    }
    int* bits = static_cast<int*>(argument);
    if (!bits) {
        errno = EFAULT;
        return -1;
    }
    const int outputs = TIOCM_DTR | TIOCM_RTS;
    switch (request) {
    case TIOCMGET:
        *bits = line.bits | Lines::inputs();
        return 0;
    case TIOCMSET:
        line.bits = *bits & outputs;
        break;
    case TIOCMBIS:
        line.bits |= *bits & outputs;
        break;
    default:  // TIOCMBIC
        line.bits &= ~(*bits & outputs);
        break;
    }
    line.log();
    return 0;
}
