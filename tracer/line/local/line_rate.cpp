#include "line/local/line_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace {

// Within 2%: what the kernel itself counts as the same rate, and what a receiver follows.
bool sameRate(std::uint32_t reported, std::uint32_t rate) {
    const std::uint64_t gap = reported > rate ? reported - rate : rate - reported;
    return gap * 50 <= rate;
}

}  // namespace

std::optional<LineRates> lineRates(int handle) {
    termios2 line{};
    if (::ioctl(handle, TCGETS2, &line) != 0) return std::nullopt;
    return LineRates{line.c_ispeed, line.c_ospeed};
}

int setLineRate(int handle, std::uint32_t rate) {
    termios2 before{};
    if (::ioctl(handle, TCGETS2, &before) != 0) return errno;
    termios2 line = before;
    // BOTHER in both directions: the rate is taken from c_ospeed and c_ispeed, not from a code.
    line.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CBAUD << IBSHIFT);
    line.c_cflag |= BOTHER | BOTHER << IBSHIFT;
    line.c_ospeed = line.c_ispeed = rate;
    int error = 0;
    if (::ioctl(handle, TCSETS2, &line) != 0) {
        error = errno;
    } else if (::ioctl(handle, TCGETS2, &line) != 0) {
        error = errno;
    } else if (!sameRate(line.c_ospeed, rate) || !sameRate(line.c_ispeed, rate)) {
        // A driver that cannot run at the rate falls back to another one and says so only here.
        error = EINVAL;
    }
    if (error != 0) ::ioctl(handle, TCSETS2, &before);
    return error;
}
