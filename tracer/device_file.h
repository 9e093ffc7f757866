#pragma once

#include <cstdint>
#include <string>

// The device behind a path: opened raw and for one owner, closed with everything it held.

// Opens `path` for reading and writing, non-blocking, close-on-exec, locked against any other
// opener and configured as configureLine() does; -1 with `error` set when it cannot be had
// (EBUSY when another owns it). `terminal` tells whether it is a terminal, whose hang-up is a gap.
int openDevice(const std::string& path, std::uint32_t baud, int& error, bool& terminal);

// Gives up the lock and the terminal's exclusive mode, then closes: the next opener is free at
// once, even where a copy of the descriptor lives on.
void closeDevice(int handle);

// Whether a terminal's read failed because the device is no more (unplugged, hung up, its
// pseudo-terminal's master closed), rather than for a moment.
bool isGoneError(int error);
