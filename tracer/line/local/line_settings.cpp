#include "line/local/line_settings.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

#include "os/diagnostics.h"
#include "line/local/line_rate.h"
#include "line/local/speed_codes.h"
#include "line/local/terminal_driver.h"

namespace {

void report(const char* what, int error) {
    say(Said::settingsFailed, what + std::string(std::strerror(error)));
}

// Linux's device numbers of UNIX 98 pty slaves (/dev/pts/N): majors 136 to 143.
constexpr unsigned firstPtySlaveMajor = 136;
constexpr unsigned lastPtySlaveMajor = 143;

}  // namespace

void configureLine(int handle, std::uint32_t baud, bool keepModemLines) {
    TerminalDriver& driver = terminalDriver();
    termios tty{};
    const int unread = driver.getAttributes(handle, tty);
    const bool terminal = unread == 0;
    if (!terminal) report("Tracer: tcgetattr failed: ", unread);
    ::cfmakeraw(&tty);
    const std::optional<speed_t> code = classicSpeed(baud);
    if (code) {
        ::cfsetospeed(&tty, *code);
        ::cfsetispeed(&tty, *code);
        // The input speed follows the output speed: an earlier rate may have set it apart, and
        // these setters leave it.
        tty.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
    }
    tty.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    tty.c_cflag |= CLOCAL | CREAD;
    if (keepModemLines) tty.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 1;
    if (const int error = driver.setAttributes(handle, tty); error != 0) report("Tracer: tcsetattr failed: ", error);
    // Not a terminal: the two lines above say so already, a speed line would only repeat them.
    if (terminal && !code) {
        if (const int error = setLineRate(handle, baud); error != 0)
            say(Said::speedRefused, "Tracer: cannot set speed " + std::to_string(baud) + ": " + std::strerror(error));
    }
    // Last: what came in before, at whatever speed the line had, is noise.
    driver.flush(handle);
}

bool isPtySlaveDevice(dev_t device) {
    return major(device) >= firstPtySlaveMajor && major(device) <= lastPtySlaveMajor;
}

bool isPtySlave(int handle) {
    struct stat status {};
    return ::fstat(handle, &status) == 0 && S_ISCHR(status.st_mode) && isPtySlaveDevice(status.st_rdev);
}
