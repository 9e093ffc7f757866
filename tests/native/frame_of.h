/*
 * Sizes a buffer for the encoder, lets it write there, then trims the buffer to the byte count the
 * encoder returned.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "trace/message_batch.h"
#include "codec/seven_bit_encoding.h"

// The frame a device sends for `message`.
inline std::vector<std::uint8_t> frameOf(const Message& message) {
    std::vector<std::uint8_t> frame(SevenBitEncoding::getEncodedBufferSize(message.size()));
    frame.resize(SevenBitEncoding::encodeBuffer(message.data(), message.size(), frame.data()));
    return frame;
}
