// Any message: the frame matches the reference encoder, has the promised length, ends only at
// its last byte, and decodes back to the message. Any 32-bit value survives base-128 likewise.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "reference.h"
#include "codec/seven_bit_encoding.h"

using namespace SevenBitEncoding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> frame(getEncodedBufferSize(size));
    const auto length = encodeBuffer(size ? data : nullptr, size, frame.data());
    if (size == 0) return length == 0 ? 0 : (std::abort(), 0);
    if (length != frame.size()) std::abort();
    if (frame != reference::encode(data, size)) std::abort();
    std::vector<std::uint8_t> portable(frame.size());
    if (detail::encodeBuffer(data, size, portable.data(), false) != length || portable != frame) std::abort();
    for (std::size_t i = 0; i + 1 < frame.size(); ++i)
        if (isLastByte(frame[i])) std::abort();
    if (!isLastByte(frame.back())) std::abort();
    std::vector<std::uint8_t> message(frame.size());
    message.resize(decodeBuffer(frame.data(), frame.size(), message.data(), message.size()));
    if (message != std::vector<std::uint8_t>(data, data + size)) std::abort();

    if (size >= 4) {
        std::uint32_t v;
        std::memcpy(&v, data, 4);
        std::uint8_t bytes[5];
        encodeValue(v, bytes);
        std::uint64_t consumed = 0;
        if (decodeValue(bytes, sizeof bytes, consumed) != v || consumed != getEncodedSize(v)) std::abort();
    }
    return 0;
}
