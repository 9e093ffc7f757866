#include "codec/seven_bit_encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace SevenBitEncoding;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes encode(const Bytes& message) {
    Bytes frame(getEncodedBufferSize(message.size()) + 4, 0xEE);  // guard bytes after the frame
    frame.resize(encodeBuffer(message.data(), message.size(), frame.data()) + 4);
    return frame;
}

Bytes decode(const Bytes& frame, std::size_t capacity) {
    Bytes out(capacity + 4, 0xEE);
    const auto n = decodeBuffer(frame.data(), frame.size(), out.data(), capacity);
    for (std::size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "written past capacity";
    out.resize(n);
    return out;
}

Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct FrameCase {
    Bytes message;
    Bytes frame;
};

const std::vector<FrameCase> frameCases = {
    {{0x00}, {0x80, 0x00}},
    {{0xFF}, {0xFF, 0x40}},
    {{0x7F}, {0xBF, 0x40}},
    {{0x80}, {0xC0, 0x00}},
    {{'a', 'b', 'c'}, {0xB0, 0xD8, 0xCC, 0x30}},
    {{1, 2, 3, 4, 5, 6, 7}, {0x80, 0xC0, 0xC0, 0xB0, 0xA0, 0x94, 0x8C, 0x07}},
    {{1, 2, 3, 4, 5, 6, 7, 8}, {0x80, 0xC0, 0xC0, 0xB0, 0xA0, 0x94, 0x8C, 0x87, 0x84, 0x00}},
    {repeat(0xFF, 7), concat(repeat(0xFF, 7), {0x7F})},
    {repeat(0xFF, 8), concat(repeat(0xFF, 9), {0x40})},
    {repeat(0x00, 7), concat(repeat(0x80, 7), {0x00})},
    {repeat(0x00, 14), concat(repeat(0x80, 15), {0x00})},
};

}  // namespace

TEST(SevenBitEncoding, EncodesKnownFrames) {
    for (const auto& c : frameCases) {
        Bytes frame = encode(c.message);
        EXPECT_EQ(Bytes(frame.end() - 4, frame.end()), Bytes(4, 0xEE)) << "written past the frame";
        frame.resize(frame.size() - 4);
        EXPECT_EQ(frame, c.frame);
    }
}

TEST(SevenBitEncoding, DecodesKnownFrames) {
    for (const auto& c : frameCases) {
        EXPECT_EQ(decode(c.frame, c.frame.size()), c.message);
        EXPECT_EQ(decode(c.frame, c.message.size()), c.message);
    }
}

TEST(SevenBitEncoding, FrameSizes) {
    const std::pair<std::uint64_t, std::uint64_t> sizes[] = {
        {0, 1}, {1, 2}, {6, 7}, {7, 8}, {8, 10}, {14, 16}, {15, 18}, {100, 115}, {256, 293}};
    for (auto [n, size] : sizes) EXPECT_EQ(getEncodedBufferSize(n), size) << n;
}

TEST(SevenBitEncoding, EmptyMessageTouchesNothing) {
    EXPECT_EQ(encodeBuffer(nullptr, 0, nullptr), 0u);
    EXPECT_EQ(decodeBuffer(nullptr, 0, nullptr, 10), 0u);
    const Bytes frame = {0xB0, 0xD8, 0xCC, 0x30};
    EXPECT_EQ(decodeBuffer(frame.data(), frame.size(), nullptr, 0), 0u);
}

TEST(SevenBitEncoding, RoundTripsEveryLength) {
    std::mt19937 random(7);
    for (std::size_t n = 1; n <= 400; ++n) {
        Bytes message(n);
        for (auto& b : message) b = static_cast<std::uint8_t>(random());
        Bytes frame = encode(message);
        frame.resize(frame.size() - 4);
        ASSERT_EQ(frame.size(), getEncodedBufferSize(n));
        for (std::size_t i = 0; i + 1 < frame.size(); ++i) ASSERT_FALSE(isLastByte(frame[i])) << n << " at " << i;
        ASSERT_TRUE(isLastByte(frame.back()));
        ASSERT_EQ(decode(frame, frame.size()), message) << n;
    }
}

TEST(SevenBitEncoding, DecodeStopsAtCapacity) {
    Bytes message(50);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 37 + 1);
    Bytes frame = encode(message);
    frame.resize(frame.size() - 4);
    for (std::size_t capacity = 0; capacity <= message.size(); ++capacity)
        EXPECT_EQ(decode(frame, capacity), Bytes(message.begin(), message.begin() + capacity));
}

TEST(SevenBitEncoding, DecodeIgnoresTopBitsAndLeftoverBits) {
    const std::vector<FrameCase> cases = {
        {{}, {}},
        {{}, {0x00}},
        {{}, {0x7F}},
        {{}, {0x80}},
        {{0xFF}, {0x7F, 0x7F}},
        {{0x01}, {0x00, 0x7F}},
        {{0x00, 0x00}, {0x00, 0x00, 0x00}},
        {{0xFF}, {0xFF, 0x7F}},
        {repeat(0xFF, 7), concat(repeat(0xFF, 8), {0x7F})},
        {repeat(0xFF, 6), repeat(0xFF, 7)},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.frame, 64), c.message);
    EXPECT_EQ(decode({0xB0, 0xD8, 0xCC, 0x30}, 2), (Bytes{'a', 'b'}));
}

TEST(SevenBitEncoding, LastByte) {
    EXPECT_TRUE(isLastByte(0x00));
    EXPECT_TRUE(isLastByte(0x7F));
    EXPECT_FALSE(isLastByte(0x80));
    EXPECT_FALSE(isLastByte(0xFF));
}

TEST(SevenBitEncoding, Base128Values) {
    const struct {
        std::uint32_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {(1u << 14) - 1, {0xFF, 0x7F}},
        {1u << 14, {0x80, 0x80, 0x01}},
        {1u << 28, {0x80, 0x80, 0x80, 0x80, 0x01}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getEncodedSize(c.value), c.bytes.size()) << c.value;
        Bytes out(8, 0xEE);
        encodeValue(c.value, out.data());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.bytes.size()), c.bytes) << c.value;
        EXPECT_EQ(out[c.bytes.size()], 0xEE) << "written past the value";
        std::uint64_t consumed = 99;
        EXPECT_EQ(decodeValue(c.bytes.data(), c.bytes.size(), consumed), c.value);
        EXPECT_EQ(consumed, c.bytes.size());
    }
}

TEST(SevenBitEncoding, DecodeValueCorners) {
    const struct {
        Bytes input;
        std::uint32_t value;
        std::uint64_t consumed;
    } cases[] = {
        {{0xAC, 0x02}, 300, 2},
        {{0x2A, 0x7F}, 42, 1},
        {{0x80}, 0, 1},
        {{0x80, 0x00}, 0, 2},
        {{}, 0, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFF, 5},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0xFFFFFFFF, 5},
        {{0x80, 0x80, 0x80, 0x80, 0x10}, 0, 5},
    };
    for (const auto& c : cases) {
        std::uint64_t consumed = 99;
        EXPECT_EQ(decodeValue(c.input.empty() ? nullptr : c.input.data(), c.input.size(), consumed), c.value);
        EXPECT_EQ(consumed, c.consumed);
    }
}

TEST(SevenBitEncoding, PortableAndFastKernelsAgree) {
    std::mt19937 random(11);
    for (std::size_t n = 0; n <= 200; ++n) {
        Bytes message(n);
        for (auto& b : message) b = static_cast<std::uint8_t>(random());
        Bytes portable(getEncodedBufferSize(n)), fast(portable.size());
        ASSERT_EQ(detail::encodeBuffer(message.data(), n, portable.data(), false),
                  detail::encodeBuffer(message.data(), n, fast.data(), true));
        ASSERT_EQ(portable, fast) << n;
        for (std::size_t capacity : {n, n / 2, n + 3}) {
            Bytes slow(capacity + 1, 0xEE), quick(capacity + 1, 0xEE);
            ASSERT_EQ(detail::decodeBuffer(message.data(), n, slow.data(), capacity, false),
                      detail::decodeBuffer(message.data(), n, quick.data(), capacity, true));
            ASSERT_EQ(slow, quick) << n << " " << capacity;
        }
    }
}
