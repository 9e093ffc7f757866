/*
 * Turns a record into bytes at the end of the caller's packet, never clearing it, so repeated
 * calls build up one packet.
 */
#include "watch/watch_wire.h"

#include <algorithm>

namespace watch_wire {

namespace {

template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
    // Low byte first whatever the host's byte order: a 16-bit 0x1234 goes out as 0x34, 0x12.
    for (std::size_t i = 0; i < sizeof value; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

void append(std::vector<std::uint8_t>& packet, std::uint8_t kind, std::int64_t time, std::span<const std::uint8_t> data,
            std::string_view detail, std::uint32_t spare) {
    const std::size_t kept = std::min(data.size(), maxData);
    // The length field has 16 bits; longer text would wrap it and misplace the data for the
    // reader.
    detail = detail.substr(0, 0xFFFF);
    packet.reserve(packet.size() + headSize + detail.size() + kept);
    packet.push_back(kind);
    packet.push_back(kept < data.size() ? cut : 0);
    put(packet, static_cast<std::uint16_t>(detail.size()));
    put(packet, static_cast<std::uint32_t>(kept));
    // The length before the cut: 70000 bytes send 65536 but still report 70000. Saturates instead
    // of wrapping.
    put(packet, static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), UINT32_MAX)));
    put(packet, spare);
    put(packet, static_cast<std::uint64_t>(time));
    packet.insert(packet.end(), detail.begin(), detail.end());
    packet.insert(packet.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kept));
}

}  // namespace watch_wire
