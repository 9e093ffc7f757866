#include "codec/seven_bit_encoding.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace SevenBitEncoding {

std::uint64_t getEncodedBufferSize(std::uint64_t n) {
    return n == 0 ? 1 : n + (n - 1) / 7 + 1;
}

namespace {

constexpr std::uint64_t payloadMask = 0x7F7F7F7F7F7F7F7F;

// Whole blocks: seven message bytes become eight frame bytes, independent of each other.
void encodeBlocksPortable(const std::uint8_t* in, std::uint64_t blocks, std::uint8_t* out) {
    for (; blocks > 0; --blocks, in += 7, out += 8) {
        std::uint64_t block = 0;
        for (int i = 0; i < 7; ++i) block = block << 8 | in[i];
        for (int i = 0; i < 8; ++i) out[i] = 0x80 | static_cast<std::uint8_t>(block >> (49 - 7 * i) & 0x7F);
    }
}

// Whole groups: eight frame bytes give seven message bytes.
void decodeGroupsPortable(const std::uint8_t* in, std::uint64_t groups, std::uint8_t* out) {
    for (; groups > 0; --groups, in += 8, out += 7) {
        std::uint64_t group = 0;
        for (int i = 0; i < 8; ++i) group = group << 7 | (in[i] & 0x7F);
        for (int i = 0; i < 7; ++i) out[i] = static_cast<std::uint8_t>(group >> (48 - 8 * i));
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same with one bit deposit (or extract) per block, where the processor has them.
__attribute__((target("bmi2"))) void encodeBlocksBmi2(const std::uint8_t* in, std::uint64_t blocks, std::uint8_t* out) {
    for (; blocks > 0; --blocks, in += 7, out += 8) {
        // Seven bytes in two overlapping loads; a 7-byte copy through memory would stall.
        std::uint32_t low, high;
        std::memcpy(&low, in, 4);
        std::memcpy(&high, in + 3, 4);
        const std::uint64_t block = __builtin_bswap64(low | std::uint64_t{high} << 24) >> 8;  // b0 in bits 55..48
        const std::uint64_t frame = __builtin_bswap64(_pdep_u64(block, payloadMask)) | ~payloadMask;
        std::memcpy(out, &frame, 8);
    }
}

__attribute__((target("bmi2"))) void decodeGroupsBmi2(const std::uint8_t* in, std::uint64_t groups, std::uint8_t* out) {
    for (; groups > 0; --groups, in += 8, out += 7) {
        std::uint64_t frame;
        std::memcpy(&frame, in, 8);
        const std::uint64_t block = __builtin_bswap64(_pext_u64(__builtin_bswap64(frame), payloadMask) << 8);
        std::memcpy(out, &block, 7);
    }
}

// One halving step: in every 64-bit lane, the bits under `high` move up by `shift`.
__attribute__((target("avx2"), always_inline)) inline __m256i halve(__m256i x, std::int64_t low, std::int64_t high,
                                                                    int shift) {
    return _mm256_or_si256(_mm256_and_si256(x, _mm256_set1_epi64x(low)),
                           _mm256_slli_epi64(_mm256_and_si256(x, _mm256_set1_epi64x(high)), shift));
}

// Four blocks at a time, where the processor has 256-bit integer vectors: each 64-bit lane takes
// one block, first byte highest as above, and spreads its 56 bits into eight 7-bit groups by
// halving (28, 14, then 7 bits), which is the bit deposit done in three steps. Returns the
// number of blocks done.
__attribute__((target("avx2"))) std::uint64_t encodeBlocksAvx2(const std::uint8_t* in, std::uint64_t blocks,
                                                               std::uint8_t* out) {
    const __m256i gather = _mm256_setr_epi8(6, 5, 4, 3, 2, 1, 0, -1, 13, 12, 11, 10, 9, 8, 7, -1,  //
                                            6, 5, 4, 3, 2, 1, 0, -1, 13, 12, 11, 10, 9, 8, 7, -1);
    const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                                             7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    std::uint64_t done = 0;
    // Each round reads 30 bytes: a fifth block left over keeps the reads inside the message.
    for (; blocks - done >= 5; done += 4, in += 28, out += 32) {
        const __m256i loaded = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 14)), 1);
        __m256i x = _mm256_shuffle_epi8(loaded, gather);
        x = halve(x, 0x000000000FFFFFFF, 0x00FFFFFFF0000000, 4);
        x = halve(x, 0x00003FFF00003FFF, 0x0FFFC0000FFFC000, 2);
        x = halve(x, 0x007F007F007F007F, 0x3F803F803F803F80, 1);
        x = _mm256_or_si256(_mm256_shuffle_epi8(x, reverse), _mm256_set1_epi8(static_cast<char>(0x80)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), x);
    }
    return done;
}

bool useAvx2() {
    static const bool use = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    }();
    return use;
}

// Bit deposit and extract are microcoded, and slower than the portable kernels, on the first
// two Zen generations.
bool useBmi2() {
    static const bool use = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("bmi2") && !__builtin_cpu_is("znver1") && !__builtin_cpu_is("znver2");
    }();
    return use;
}
#define TRACER_X86_KERNELS 1
#endif

void encodeBlocks(const std::uint8_t* in, std::uint64_t blocks, std::uint8_t* out, [[maybe_unused]] bool fast) {
#ifdef TRACER_X86_KERNELS
    if (fast && blocks >= 5 && useAvx2()) {
        const std::uint64_t done = encodeBlocksAvx2(in, blocks, out);
        in += 7 * done;
        out += 8 * done;
        blocks -= done;
    }
    if (fast && useBmi2()) return encodeBlocksBmi2(in, blocks, out);
#endif
    encodeBlocksPortable(in, blocks, out);
}

void decodeGroups(const std::uint8_t* in, std::uint64_t groups, std::uint8_t* out, [[maybe_unused]] bool fast) {
#ifdef TRACER_X86_KERNELS
    if (fast && useBmi2()) return decodeGroupsBmi2(in, groups, out);
#endif
    decodeGroupsPortable(in, groups, out);
}

}  // namespace

namespace detail {

std::uint64_t encodeBuffer(const std::uint8_t* in, std::uint64_t n, std::uint8_t* out, bool fast) {
    if (n == 0) return 0;
    std::uint8_t* const begin = out;
    const std::uint64_t blocks = n / 7;
    encodeBlocks(in, blocks, out, fast);
    in += 7 * blocks;
    out += 8 * blocks;
    n -= 7 * blocks;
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

std::uint64_t decodeBuffer(const std::uint8_t* in, std::uint64_t m, std::uint8_t* out, std::uint64_t capacity,
                           bool fast) {
    const std::uint64_t groups = std::min(m / 8, capacity / 7);
    decodeGroups(in, groups, out, fast);
    in += 8 * groups;
    m -= 8 * groups;
    std::uint64_t j = 7 * groups;
    // The rest, byte by byte: output byte t takes 7 - t bits of byte t and t + 1 bits of byte t + 1.
    for (std::uint64_t t = 0; t + 1 < m && j < capacity && t < 7; ++t, ++j) {
        out[j] = static_cast<std::uint8_t>(in[t] << (t + 1)) | static_cast<std::uint8_t>((in[t + 1] & 0x7F) >> (6 - t));
    }
    return j;
}

}  // namespace detail

std::uint64_t encodeBuffer(const std::uint8_t* in, std::uint64_t n, std::uint8_t* out) {
    return detail::encodeBuffer(in, n, out, true);
}

std::uint64_t decodeBuffer(const std::uint8_t* in, std::uint64_t m, std::uint8_t* out, std::uint64_t capacity) {
    return detail::decodeBuffer(in, m, out, capacity, true);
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
