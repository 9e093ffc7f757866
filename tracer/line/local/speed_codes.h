#pragma once

// The speed codes of the C library the project is built with, each beside the rate it stands
// for. Taken from its own constants: older libraries number them 0..15 and 4097..4111, newer
// ones use the rates themselves.
#include <termios.h>

#include <algorithm>
#include <cstdint>
#include <optional>

struct SpeedCode {
    std::uint32_t rate;  // bits per second; 0 hangs the line up
    speed_t code;
};

#define TRACER_SPEED(rate) SpeedCode{rate, B##rate},

inline constexpr SpeedCode speedCodes[] = {
    TRACER_SPEED(0) TRACER_SPEED(50) TRACER_SPEED(75) TRACER_SPEED(110) TRACER_SPEED(134) TRACER_SPEED(150)
    TRACER_SPEED(200) TRACER_SPEED(300) TRACER_SPEED(600) TRACER_SPEED(1200) TRACER_SPEED(1800) TRACER_SPEED(2400)
    TRACER_SPEED(4800) TRACER_SPEED(9600) TRACER_SPEED(19200) TRACER_SPEED(38400) TRACER_SPEED(57600)
    TRACER_SPEED(115200) TRACER_SPEED(230400)
#ifdef B460800
    TRACER_SPEED(460800)
#endif
#ifdef B500000
    TRACER_SPEED(500000) TRACER_SPEED(576000)
#endif
#ifdef B921600
    TRACER_SPEED(921600)
#endif
#ifdef B1000000
    TRACER_SPEED(1000000) TRACER_SPEED(1152000) TRACER_SPEED(1500000) TRACER_SPEED(2000000)
#endif
#ifdef B2500000
    TRACER_SPEED(2500000) TRACER_SPEED(3000000) TRACER_SPEED(3500000) TRACER_SPEED(4000000)
#endif
};

#undef TRACER_SPEED

// Whether `value` is one of the codes above, to be handed to the classic speed setters as it is.
constexpr bool isSpeedCode(std::uint32_t value) {
    return std::ranges::any_of(speedCodes, [value](const SpeedCode& s) { return s.code == value; });
}

// The classic code that sets `baud`: the value itself when it is a code, else the code of a
// standard rate, so that both spellings of a standard speed leave the line in one state (programs
// that read the speed with cfgetospeed() see the code, not the arbitrary-rate marker). None for a
// rate without a code, which takes the arbitrary-rate interface.
constexpr std::optional<speed_t> classicSpeed(std::uint32_t baud) {
    if (isSpeedCode(baud)) return static_cast<speed_t>(baud);
    const auto* found = std::ranges::find(speedCodes, baud, &SpeedCode::rate);
    if (found == std::ranges::end(speedCodes)) return std::nullopt;
    return found->code;
}

// A rate in bits per second for `baud`, which may be a speed code.
constexpr std::uint32_t lineRate(std::uint32_t baud) {
    for (const SpeedCode& s : speedCodes)
        if (s.code == baud) return s.rate;
    return baud;
}
