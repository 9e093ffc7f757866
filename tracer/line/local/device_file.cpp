#include "line/local/device_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/diagnostics.h"
#include "line/local/line_settings.h"
#include "line/local/terminal_driver.h"

std::unique_ptr<Line> DeviceLine::open(const std::string& path, std::uint32_t baud, const LineOptions& options,
                                       OpenError& error, const std::function<bool(int)>& take) {
    // open() would stop at an embedded NUL and open a different, shorter path. Close-on-exec:
    // a program the user starts must not inherit the line, nor keep it locked. Non-blocking from
    // the open on: a terminal without CLOCAL would otherwise hold open() until its carrier
    // comes, and the reader reopens a device that came back while stop() may be waiting for it.
    // Later the reader and the writers wait with poll(), beside the doorbell that stop() rings,
    // so that neither a silent line nor one that stopped draining can hold them.
    const int handle = path.find('\0') == std::string::npos
                           ? ::open(path.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_NONBLOCK | O_CLOEXEC)
                           : (errno = EINVAL, -1);
    if (handle < 0) {
        error = OpenError::of(errno);
        return nullptr;
    }
    if (take && !take(handle)) {
        ::close(handle);
        error = {};
        return nullptr;
    }
    // A line has one reader: two would each get part of the bytes and garble both streams. The
    // lock holds between processes and for root too; a forked child's copy of the descriptor
    // shares it, and closing that copy does not release it.
    if (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
        ::close(handle);
        error = OpenError::of(EBUSY);
        return nullptr;
    }
    const bool terminal = ::isatty(handle);
    // EIO: a terminal that hung up since the open (a device unplugged as it was opened). Its
    // descriptor is dead, and taken for a file's it would read as one at its end for good: no
    // device opened, and a gap tries again.
    if (!terminal && errno == EIO) {
        ::close(handle);
        error = OpenError::of(EIO);
        return nullptr;
    }
    // Programs that take no lock cannot open a terminal either (root still can). Not so on a
    // pseudo-terminal, which keeps that mode after its owner dies while its other side stays
    // open (a simulator's): ordinary users would be locked out. The lock dies with its owner.
    if (terminal && !isPtySlave(handle)) ::ioctl(handle, TIOCEXCL);
    configureLine(handle, baud, options.dtr || options.rts);
    auto line = std::make_unique<DeviceLine>(handle, terminal);
    if (!terminal) return line;
    if (options.dtr || options.rts) {
        std::vector<std::uint8_t> none;
        if (const std::string why = line->setModemLines(options.dtr, options.rts, none); !why.empty())
            say(Said::linesRefused, "Tracer: cannot set " + modemLineNames(options.dtr, options.rts) + ": " + why);
    }
    // A driver that has no such flag (a pseudo-terminal, most on-board UARTs) is not worth a line.
    bool low = false;
    if (options.lowLatency && terminalDriver().lowLatency(handle, low) == 0 && !low)
        terminalDriver().setLowLatency(handle, true);
    return line;
}

DeviceLine::~DeviceLine() {
    if (fd < 0) return;  // a forked child's copy, already dropped
    ::ioctl(fd, TIOCNXCL);  // ENOTTY on a FIFO or a file, which has no such mode
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

ssize_t DeviceLine::read(std::uint8_t* buffer, std::size_t size) { return ::read(fd, buffer, size); }

ssize_t DeviceLine::write(const std::uint8_t* bytes, std::size_t size) { return ::write(fd, bytes, size); }

const char* DeviceLine::gone(ssize_t count, int error, bool hungUp) const {
    if (!terminal) return nullptr;
    // EIO: a hung-up line or a pseudo-terminal without its master; ENXIO and ENODEV: a device
    // whose driver let go of it (a USB adapter unplugged).
    if (count < 0 && (error == EIO || error == ENXIO || error == ENODEV)) return std::strerror(error);
    // A terminal ends only when it hangs up: ready, yet nothing to read.
    if (count == 0 || (count < 0 && hungUp)) return "hung up";
    return nullptr;
}

std::string DeviceLine::setModemLines(std::optional<bool> dtr, std::optional<bool> rts,
                                      std::vector<std::uint8_t>& commands) {
    if (!terminal) return Line::setModemLines(dtr, rts, commands);
    TerminalDriver& driver = terminalDriver();
    const int both = TIOCM_DTR | TIOCM_RTS;
    int error = 0;
    if (dtr && rts && *dtr != *rts) {
        // One up, one down: the whole word in one request, so that the board never sees the one
        // change without the other (an ESP32's reset circuit would take that as a reset).
        int bits = 0;
        error = driver.modemBits(fd, bits);
        if (error == 0) error = driver.setModemBits(fd, (bits & ~both) | (*dtr ? TIOCM_DTR : 0) | (*rts ? TIOCM_RTS : 0));
    } else if (dtr || rts) {
        const int bits = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
        error = (dtr ? *dtr : *rts) ? driver.raiseModemBits(fd, bits) : driver.lowerModemBits(fd, bits);
    }
    return error == 0 ? std::string() : std::strerror(error);
}

std::string DeviceLine::setBreak(bool on, std::vector<std::uint8_t>& commands) {
    if (!terminal) return Line::setBreak(on, commands);
    const int error = terminalDriver().setBreak(fd, on);
    return error == 0 ? std::string() : std::strerror(error);
}

std::size_t DeviceLine::unsent() const {
    int bytes = 0;
    if (!terminal || terminalDriver().unsent(fd, bytes) != 0 || bytes < 0) return 0;
    return static_cast<std::size_t>(bytes);
}

ModemLines DeviceLine::modemLines() const {
    int bits = 0;
    if (!terminal || terminalDriver().modemBits(fd, bits) != 0) return {};
    return {(bits & TIOCM_DTR) != 0, (bits & TIOCM_RTS) != 0, (bits & TIOCM_CTS) != 0,
            (bits & TIOCM_DSR) != 0, (bits & TIOCM_RI) != 0,  (bits & TIOCM_CD) != 0};
}
