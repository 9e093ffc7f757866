#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "trace/trace_record.h"

// What a watcher of a held line reads: packets (one a read of the line, a message sent, an event),
// each holding whole records laid end to end. A record is a 24-byte head, little-endian, then its
// detail text and its data:
//
//   u8 kind   a TraceRecord::Kind, or `hello` (the first record: detail = the port as the holder
//             named it, `version` in the spare field) or `refused` (detail: why; the last)
//   u8 flags  bit 0: the data is cut (only its first maxData bytes are here)
//   u16 detail length   u32 data length   u32 the message's whole length   u32 spare   i64 time (ns)
namespace watch_wire {

constexpr std::uint8_t hello = 100;
constexpr std::uint8_t refused = 101;
constexpr std::uint32_t version = 1;
constexpr std::size_t headSize = 24;
// A message longer than this is cut: a packet must fit the socket's buffer whole.
constexpr std::size_t maxData = 64 * 1024;
constexpr std::uint8_t cut = 1;

// Appends one record to `packet`.
void append(std::vector<std::uint8_t>& packet, std::uint8_t kind, std::int64_t time, std::span<const std::uint8_t> data,
            std::string_view detail, std::uint32_t spare = 0);

}  // namespace watch_wire
