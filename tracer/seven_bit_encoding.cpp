#include "seven_bit_encoding.h"

namespace SevenBitEncoding {

std::uint64_t getEncodedBufferSize(std::uint64_t n) {
    return n == 0 ? 1 : n + (n - 1) / 7 + 1;
}

std::uint64_t encodeBuffer(const std::uint8_t* in, std::uint64_t n, std::uint8_t* out) {
    if (n == 0) return 0;
    std::uint8_t* const begin = out;
    // Whole blocks: seven message bytes become eight frame bytes, independent of each other.
    for (; n >= 7; n -= 7, in += 7, out += 8) {
        std::uint64_t block = 0;
        for (int i = 0; i < 7; ++i) block = block << 8 | in[i];
        for (int i = 0; i < 8; ++i) out[i] = 0x80 | static_cast<std::uint8_t>(block >> (49 - 7 * i) & 0x7F);
    }
    // A short last block of k bytes becomes k + 1 frame bytes, zero-padded.
    std::uint8_t pending = 0;
    for (std::uint64_t s = 1; s <= n; ++s, ++in) {
        *out++ = 0x80 | pending | static_cast<std::uint8_t>(*in >> s);
        pending = static_cast<std::uint8_t>(*in << (7 - s)) & 0x7F;
    }
    if (n != 0) *out++ = pending;
    out[-1] &= 0x7F;
    return static_cast<std::uint64_t>(out - begin);
}

std::uint64_t decodeBuffer(const std::uint8_t* in, std::uint64_t m, std::uint8_t* out,
                           std::uint64_t capacity) {
    std::uint64_t j = 0;
    // Whole groups: eight frame bytes give seven message bytes.
    for (; m >= 8 && capacity - j >= 7; m -= 8, in += 8, j += 7) {
        std::uint64_t group = 0;
        for (int i = 0; i < 8; ++i) group = group << 7 | (in[i] & 0x7F);
        for (int i = 0; i < 7; ++i) out[j + i] = static_cast<std::uint8_t>(group >> (48 - 8 * i));
    }
    // The rest, byte by byte: output byte t takes 7 - t bits of byte t and t + 1 bits of byte t + 1.
    for (std::uint64_t t = 0; t + 1 < m && j < capacity && t < 7; ++t, ++j) {
        out[j] = static_cast<std::uint8_t>(in[t] << (t + 1)) | static_cast<std::uint8_t>((in[t + 1] & 0x7F) >> (6 - t));
    }
    return j;
}

std::uint64_t getEncodedSize(std::uint32_t v) {
    std::uint64_t count = 0;
    do {
        ++count;
        v >>= 7;
    } while (v != 0);
    return count;
}

void encodeValue(std::uint32_t v, std::uint8_t* out) {
    for (; v >= 0x80; v >>= 7) *out++ = static_cast<std::uint8_t>(v & 0x7F) | 0x80;
    *out = static_cast<std::uint8_t>(v);
}

std::uint32_t decodeValue(const std::uint8_t* in, std::uint64_t available, std::uint64_t& consumed) {
    consumed = 0;
    std::uint32_t value = 0;
    for (std::uint64_t i = 0; i < 5 && i < available; ++i) {
        value |= static_cast<std::uint32_t>(in[i] & 0x7F) << (7 * i);
        consumed = i + 1;
        if (isLastByte(in[i])) break;
    }
    return value;
}

}  // namespace SevenBitEncoding
