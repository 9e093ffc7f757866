#pragma once

// Bit-by-bit reference codecs written straight from the frame and base-128 definitions,
// deliberately unlike the optimised ones under test.
#include <cstdint>
#include <vector>

namespace reference {

inline std::vector<bool> payloadBits(const std::uint8_t* frame, std::size_t m) {
    std::vector<bool> bits;
    for (std::size_t i = 0; i < m; ++i)
        for (int b = 6; b >= 0; --b) bits.push_back((frame[i] >> b) & 1);
    return bits;
}

// The first floor(7m / 8) bytes of the payload bits, at most `capacity` of them.
inline std::vector<std::uint8_t> decode(const std::uint8_t* frame, std::size_t m, std::size_t capacity) {
    const std::vector<bool> bits = payloadBits(frame, m);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 8 <= bits.size() && out.size() < capacity; i += 8) {
        std::uint8_t byte = 0;
        for (std::size_t b = 0; b < 8; ++b) byte = static_cast<std::uint8_t>(byte << 1 | bits[i + b]);
        out.push_back(byte);
    }
    return out;
}

inline std::vector<std::uint8_t> encode(const std::uint8_t* message, std::size_t n) {
    if (n == 0) return {};
    std::vector<bool> bits;
    for (std::size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) bits.push_back((message[i] >> b) & 1);
    while (bits.size() % 7 != 0) bits.push_back(false);
    std::vector<std::uint8_t> frame;
    for (std::size_t i = 0; i < bits.size(); i += 7) {
        std::uint8_t byte = 0x80;
        for (std::size_t b = 0; b < 7; ++b) byte = static_cast<std::uint8_t>(byte | bits[i + b] << (6 - b));
        frame.push_back(byte);
    }
    frame.back() &= 0x7F;
    return frame;
}

// Base-128: seven bits per byte, least significant group first; bits above 31 are dropped,
// and the value ends at a byte with bit 7 clear, at the fifth byte or at the end of input.
inline std::uint32_t decodeValue(const std::uint8_t* in, std::size_t available, std::size_t& consumed) {
    std::uint64_t value = 0;
    consumed = 0;
    while (consumed < available && consumed < 5) {
        const std::uint8_t byte = in[consumed];
        for (int b = 0; b < 7; ++b)
            if ((byte >> b) & 1) value |= std::uint64_t{1} << (7 * consumed + b);
        ++consumed;
        if (!(byte & 0x80)) break;
    }
    return static_cast<std::uint32_t>(value & 0xFFFFFFFF);
}

}  // namespace reference
