#pragma once

#include <termios.h>

// The requests a local line makes of its terminal's driver, behind one seam, so that a test can
// put its own in place and see the exact requests, which a pseudo-terminal (no modem lines, no
// break, no serial flags) cannot show. Each returns 0 or the error (an errno value).
class TerminalDriver {
public:
    virtual ~TerminalDriver() = default;

    virtual int getAttributes(int handle, termios& settings);        // tcgetattr()
    virtual int setAttributes(int handle, const termios& settings);  // tcsetattr(), at once
    virtual int flush(int handle);                                   // both directions' pending bytes
    // The modem lines (TIOCM_* bits): read them, or change some in one request, which sets (or
    // clears) `bits` alone, or sets the whole word.
    virtual int modemBits(int handle, int& bits);
    virtual int raiseModemBits(int handle, int bits);
    virtual int lowerModemBits(int handle, int bits);
    virtual int setModemBits(int handle, int bits);
    virtual int setBreak(int handle, bool on);
    // Bytes written that have not yet left the line.
    virtual int unsent(int handle, int& bytes);
    // The driver's low-latency flag (ASYNC_LOW_LATENCY): a USB adapter hands over what it received
    // within a millisecond instead of at its latency timer.
    virtual int lowLatency(int handle, bool& on);
    virtual int setLowLatency(int handle, bool on);
};

// The driver requests go to: the system's, unless a test put its own in place (null puts the
// system's back).
TerminalDriver& terminalDriver();
void useTerminalDriver(TerminalDriver* driver);
