#pragma once

#include <sys/types.h>

#include <cstdint>

// Puts an open device into the tracer's line settings: raw, 8 data bits, no flow control, the
// modem lines ignored, reads that return after 0.1 s without data, nothing pending. `baud` is a
// speed code of the C library (B115200) or, when it is none, a rate in bits per second. A standard
// rate is set as its code, any other through the arbitrary-rate interface; a rate the device
// refuses leaves the line at its speed. Each failure is a line on standard error.
// `keepModemLines`: the last close leaves DTR and RTS as they are (no hang-up on close), so that
// the next open does not see them change. The requests go through terminalDriver().
void configureLine(int handle, std::uint32_t baud, bool keepModemLines);

// Whether the device is a pseudo-terminal's slave side (UNIX 98 ptys), which unlike a real
// terminal keeps its exclusive mode after its last user closes it while the master stays open.
bool isPtySlaveDevice(dev_t device);
bool isPtySlave(int handle);
