#pragma once

#include <cstdint>

// Puts an open device into the tracer's line settings: raw, 8 data bits, no flow control, the
// modem lines ignored, reads that return after 0.1 s without data, nothing pending. `baud` is a
// speed code of the C library (B115200) or, when it is none, a rate in bits per second; a rate
// the device refuses leaves the line at its speed. Each failure is a line on standard error.
void configureLine(int handle, std::uint32_t baud);
