/*
 * Passes terminal requests to the kernel or the C library and turns each outcome into 0 or an
 * errno value. Callers reach the methods through terminalDriver(), which reads one process-wide
 * pointer; useTerminalDriver() swaps that pointer, and null brings back the built-in object.
 */
#include "line/local/terminal_driver.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>

namespace {

// Takes the call's return value directly, so that nothing runs in between that could overwrite
// errno.
int result(int returned) { return returned == 0 ? 0 : errno; }

TerminalDriver systemDriver;
std::atomic<TerminalDriver*> inUse{&systemDriver};

}  // namespace

int TerminalDriver::getAttributes(int handle, termios& settings) { return result(::tcgetattr(handle, &settings)); }

int TerminalDriver::setAttributes(int handle, const termios& settings) {
    return result(::tcsetattr(handle, TCSANOW, &settings));
}

int TerminalDriver::flush(int handle) { return result(::tcflush(handle, TCIOFLUSH)); }

int TerminalDriver::modemBits(int handle, int& bits) { return result(::ioctl(handle, TIOCMGET, &bits)); }

int TerminalDriver::raiseModemBits(int handle, int bits) { return result(::ioctl(handle, TIOCMBIS, &bits)); }

int TerminalDriver::lowerModemBits(int handle, int bits) { return result(::ioctl(handle, TIOCMBIC, &bits)); }

int TerminalDriver::setModemBits(int handle, int bits) { return result(::ioctl(handle, TIOCMSET, &bits)); }

int TerminalDriver::setBreak(int handle, bool on) { return result(::ioctl(handle, on ? TIOCSBRK : TIOCCBRK)); }

int TerminalDriver::unsent(int handle, int& bytes) { return result(::ioctl(handle, TIOCOUTQ, &bytes)); }

int TerminalDriver::lowLatency(int handle, bool& on) {
    serial_struct serial{};
    if (::ioctl(handle, TIOCGSERIAL, &serial) != 0) return errno;
    on = (serial.flags & ASYNC_LOW_LATENCY) != 0;
    return 0;
}

int TerminalDriver::setLowLatency(int handle, bool on) {
    serial_struct serial{};
    // Read first because TIOCSSERIAL submits the whole structure: starting from zeros would ask
    // for the other serial settings to change too.
    if (::ioctl(handle, TIOCGSERIAL, &serial) != 0) return errno;
    if (on) {
        serial.flags |= ASYNC_LOW_LATENCY;
    } else {
        serial.flags &= ~ASYNC_LOW_LATENCY;
    }
    return result(::ioctl(handle, TIOCSSERIAL, &serial));
}

TerminalDriver& terminalDriver() { return *inUse.load(); }

// The pointer is kept, not owned: a replacement must outlive its use, and a reference obtained
// earlier still names the previous driver.
void useTerminalDriver(TerminalDriver* driver) { inUse = driver ? driver : &systemDriver; }
