#pragma once

#include <cstdint>

// The seven-bit frame: each byte carries seven message bits in bits 6..0; bit 7 is set in every
// byte of a frame but the last. Beside it, a base-128 (LEB128) form of 32-bit values.
// All operations are stateless; output buffers are sized and owned by the caller.
namespace SevenBitEncoding {

// Frame length for a message of n bytes: n + ceil(n / 7); 1 when n is 0.
std::uint64_t getEncodedBufferSize(std::uint64_t n);

// Packs n message bytes into `out`, which must hold getEncodedBufferSize(n) bytes.
// Returns the frame length, or 0 for an empty message (nothing written).
std::uint64_t encodeBuffer(const std::uint8_t* in, std::uint64_t n, std::uint8_t* out);

// Unpacks m frame bytes into at most `capacity` message bytes; bit 7 and leftover bits are
// ignored. Returns min(capacity, floor(7m / 8)).
std::uint64_t decodeBuffer(const std::uint8_t* in, std::uint64_t m, std::uint8_t* out,
                           std::uint64_t capacity);

// True for the byte that ends a frame (bit 7 clear).
constexpr bool isLastByte(std::uint8_t byte) { return (byte & 0x80) == 0; }

// Number of bytes (1 to 5) of the base-128 form of v.
std::uint64_t getEncodedSize(std::uint32_t v);

// Writes the base-128 form of v, getEncodedSize(v) bytes.
void encodeValue(std::uint32_t v, std::uint8_t* out);

// Reads a base-128 value from at most `available` bytes (and at most five); `consumed`
// receives the number of bytes read. A value cut short is returned as far as it goes.
std::uint32_t decodeValue(const std::uint8_t* in, std::uint64_t available, std::uint64_t& consumed);

}  // namespace SevenBitEncoding

namespace SevenBitEncoding::detail {

// The frame operations with the choice of block kernel exposed, so that tests can check the
// portable kernel on machines where the fast ones are used. `fast` asks for the bit-deposit
// kernels, and for the vector encoder on long messages, where the processor has them.
std::uint64_t encodeBuffer(const std::uint8_t* in, std::uint64_t n, std::uint8_t* out, bool fast);
std::uint64_t decodeBuffer(const std::uint8_t* in, std::uint64_t m, std::uint8_t* out, std::uint64_t capacity,
                           bool fast);

}  // namespace SevenBitEncoding::detail
