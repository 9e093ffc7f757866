/*
 * Drives FrameAssembler with byte streams cut into chunks and checks which messages come out,
 * which bytes stay pending and how many frames are dropped as too long. A frame is a run of bytes
 * with bit 7 set, ended by one with it clear, and each byte carries seven bits of the message. The
 * tests share the helper feed(), which passes the chunks in order to one assembler, so a frame
 * begun in one chunk can end in a later one.
 */
#include "codec/frame_assembler.h"

#include "codec/seven_bit_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using Bytes = std::vector<std::uint8_t>;

namespace {

struct Fed {
    std::vector<Message> messages;
    std::size_t tooLong = 0;
};

// Feeds each chunk in turn and collects what comes out.
Fed feed(FrameAssembler& assembler, const std::vector<Bytes>& chunks) {
    // One queue takes the messages of all the chunks, so their order across chunks is checked too.
    MessageQueue queue;
    Fed fed;
    for (const auto& chunk : chunks) fed.tooLong += assembler.feed(chunk.data(), chunk.size(), queue).tooLong;
    fed.messages = queue.toMessages();
    return fed;
}

// The bits of 61 62 63 in sevens, high bits first: 30 58 4C, then the last three bits padded with
// four zeros to 30. Bit 7 is set on all but the last byte.
const Bytes abc = {0xB0, 0xD8, 0xCC, 0x30};
const Bytes zero = {0x80, 0x00};

}  // namespace

TEST(FrameAssembler, CutsFramesAnywhereInTheStream) {
    const struct {
        const char* name;
        std::vector<Bytes> chunks;
        std::vector<Message> messages;
        Bytes pending;
    } cases[] = {
        {"whole frame", {abc}, {{'a', 'b', 'c'}}, {}},
        {"split frame", {{0xB0, 0xD8}, {0xCC, 0x30}}, {{'a', 'b', 'c'}}, {}},
        {"byte by byte", {{0xB0}, {0xD8}, {0xCC}, {0x30}}, {{'a', 'b', 'c'}}, {}},
        {"three in one chunk", {{0xB0, 0xD8, 0xCC, 0x30, 0x80, 0x00, 0xFF, 0x40}}, {{'a', 'b', 'c'}, {0x00}, {0xFF}}, {}},
        {"frames across chunks", {{0xB0, 0xD8, 0xCC, 0x30, 0x80}, {0x00, 0xFF}, {0x40}}, {{'a', 'b', 'c'}, {0x00}, {0xFF}}, {}},
        {"one-byte frame", {{0x05}}, {{}}, {}},
        {"no last byte yet", {{0xB0, 0xD8}, {0xCC}}, {}, {0xB0, 0xD8, 0xCC}},
        {"complete then partial", {{0x80, 0x00, 0xB0}}, {{0x00}}, {0xB0}},
    };
    for (const auto& c : cases) {
        FrameAssembler assembler;
        const Fed fed = feed(assembler, c.chunks);
        EXPECT_EQ(fed.messages, c.messages) << c.name;
        // Pending bytes are compared as they came in, bit 7 included, not decoded.
        EXPECT_EQ(assembler.pending(), c.pending) << c.name;
        EXPECT_EQ(fed.tooLong, 0u) << c.name;
    }
}

TEST(FrameAssembler, DropsOversizedFrameAndKeepsTheNext) {
    constexpr std::size_t limit = FrameAssembler::maxFrameBytes;
    const Bytes body(limit - 1, 0x80);
    const struct {
        const char* name;
        std::vector<Bytes> chunks;
        std::size_t tooLong;
        std::size_t firstSize;  // size of the first message, when the long frame is kept
    } cases[] = {
        // limit - 1 bytes with bit 7 set then the last byte: exactly at the limit, kept.
        {"at the limit", {body, {0x00}, abc}, 0, limit * 7 / 8},
        {"one over, found in one chunk", {body, {0x80, 0x00}, abc}, 1, 0},
        {"one over, end in a later chunk", {body, {0x80}, {0x80, 0x80}, {0x00}, abc}, 1, 0},
        {"over in a single chunk", {Bytes(limit + 10, 0xFF), {0x7F}, abc}, 1, 0},
    };
    for (const auto& c : cases) {
        FrameAssembler assembler;
        const Fed fed = feed(assembler, c.chunks);
        EXPECT_EQ(fed.tooLong, c.tooLong) << c.name;
        // The closing abc frame arrives in every case, so a dropped long frame leaves one message
        // and a kept one leaves two.
        ASSERT_EQ(fed.messages.size(), c.tooLong ? 1u : 2u) << c.name;
        if (c.tooLong == 0) {
            EXPECT_EQ(fed.messages.front().size(), c.firstSize) << c.name;
        }
        EXPECT_EQ(fed.messages.back(), (Message{'a', 'b', 'c'})) << c.name;
        EXPECT_TRUE(assembler.pending().empty()) << c.name;
    }
}

// Frames of every length from 1 to 40 back to back, so that frame ends fall at every offset of
// the word-at-a-time scan, fed whole and in chunks of every size from 1 to 17.
TEST(FrameAssembler, FindsEveryFrameEndWhateverItsOffset) {
    Bytes stream;
    std::vector<Message> expected;
    for (std::size_t length = 1; length <= 40; ++length) {
        const std::size_t begin = stream.size();
        // The 0x80 keeps these bytes from ending the frame, whatever the sum gives; a length of 1
        // adds none.
        for (std::size_t i = 0; i + 1 < length; ++i) stream.push_back(static_cast<std::uint8_t>(0x80 | (i * 37 + length)));
        stream.push_back(static_cast<std::uint8_t>(length & 0x7F));
        // Whole bytes only, the spare bits being padding: length 1 gives an empty message, 9 gives
        // 7 bytes and 40 gives 35.
        Message message(length * 7 / 8);
        // Decoded straight from the known bounds, so a mismatch below points at where the
        // assembler cut.
        SevenBitEncoding::decodeBuffer(stream.data() + begin, length, message.data(), message.size());
        expected.push_back(message);
    }
    for (std::size_t chunk = 1; chunk <= 17; ++chunk) {
        std::vector<Bytes> chunks;
        for (std::size_t at = 0; at < stream.size(); at += chunk)
            chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + chunk, stream.size())));
        FrameAssembler assembler;
        EXPECT_EQ(feed(assembler, chunks).messages, expected) << "chunks of " << chunk;
        EXPECT_TRUE(assembler.pending().empty()) << "chunks of " << chunk;
    }
    // The 820 bytes in a single call, so no frame is split between chunks.
    FrameAssembler whole;
    EXPECT_EQ(feed(whole, {stream}).messages, expected);
}
