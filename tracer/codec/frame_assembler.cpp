#include "codec/frame_assembler.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "codec/seven_bit_encoding.h"

namespace {

// Long frames are scanned eight bytes at a time: a word whose bytes all have bit 7 set holds no
// frame end. Byte order does not matter for the test, only for finding which byte ended it.
const std::uint8_t* findLastByte(const std::uint8_t* it, const std::uint8_t* end) {
    constexpr std::uint64_t topBits = 0x8080808080808080u;
    for (; end - it >= 8; it += 8) {
        std::uint64_t word;
        std::memcpy(&word, it, sizeof word);
        if (const std::uint64_t ends = ~word & topBits; ends != 0) {
            if constexpr (std::endian::native == std::endian::little) return it + std::countr_zero(ends) / 8;
            return it + std::countl_zero(ends) / 8;
        }
    }
    return std::find_if(it, end, SevenBitEncoding::isLastByte);
}

}  // namespace

void FrameAssembler::complete(const std::uint8_t* frame, std::size_t size, MessageQueue& queue, std::int64_t time) {
    // Decode straight into the queue, sized exactly: m frame bytes carry floor(7m / 8) bytes.
    const std::size_t length = size * 7 / 8;
    SevenBitEncoding::decodeBuffer(frame, size, queue.append(length, time), length);
}

void FrameAssembler::drop() {
    rxBuffer.clear();
    discarding = true;
}

FrameAssembler::Dropped FrameAssembler::feed(const std::uint8_t* data, std::size_t size, MessageQueue& queue,
                                             std::int64_t time) {
    Dropped dropped;
    const std::uint8_t* const end = data + size;
    for (const std::uint8_t* it = data; it != end;) {
        const std::uint8_t* last = findLastByte(it, end);
        const bool ends = last != end;
        const std::uint8_t* stop = ends ? last + 1 : end;
        if (discarding) {
            discarding = !ends;
        } else if (rxBuffer.size() + static_cast<std::size_t>(stop - it) > maxFrame) {
            ++dropped.tooLong;
            drop();
            discarding = !ends;
        } else {
            try {
                if (!ends) {
                    rxBuffer.insert(rxBuffer.end(), it, stop);
                } else if (rxBuffer.empty()) {
                    complete(it, static_cast<std::size_t>(stop - it), queue, time);
                } else {
                    rxBuffer.insert(rxBuffer.end(), it, stop);
                    complete(rxBuffer.data(), rxBuffer.size(), queue, time);
                    rxBuffer.clear();
                }
            } catch (const std::bad_alloc&) {
                ++dropped.outOfMemory;
                drop();
                discarding = !ends;
            }
        }
        it = stop;
    }
    return dropped;
}
