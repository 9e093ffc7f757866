#pragma once

// Any rate in bits per second, through Linux's arbitrary-rate interface. Kept apart from the C
// library's terminal interface: the kernel's terminal header and the C library's cannot meet in
// one source file.
#include <cstdint>
#include <optional>

struct LineRates {
    std::uint32_t input;
    std::uint32_t output;
    bool operator==(const LineRates&) const = default;
};

// The terminal's input and output rates in bits per second; nothing when it is not a terminal.
std::optional<LineRates> lineRates(int handle);

// Sets both directions of a terminal to `rate`, changing nothing else. Refused (a failed call, or
// a device that reports back a rate more than 2% away: further than a receiver can follow), the
// terminal gets its previous settings back. Returns 0, or the error of a refusal.
int setLineRate(int handle, std::uint32_t rate);
