#include "device_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "line_settings.h"

std::unique_ptr<Line> DeviceLine::open(const std::string& path, std::uint32_t baud, std::string& error) {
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
        error = std::strerror(errno);
        return nullptr;
    }
    // A line has one reader: two would each get part of the bytes and garble both streams. The
    // lock holds between processes and for root too; a forked child's copy of the descriptor
    // shares it, and closing that copy does not release it.
    if (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
        ::close(handle);
        error = std::strerror(EBUSY);
        return nullptr;
    }
    const bool terminal = ::isatty(handle);
    // Programs that take no lock cannot open a terminal either (root still can). Not so on a
    // pseudo-terminal, which keeps that mode after its owner dies while its other side stays
    // open (a simulator's): ordinary users would be locked out. The lock dies with its owner.
    if (terminal && !isPtySlave(handle)) ::ioctl(handle, TIOCEXCL);
    configureLine(handle, baud);
    return std::make_unique<DeviceLine>(handle, terminal);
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
