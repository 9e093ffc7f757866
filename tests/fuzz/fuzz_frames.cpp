// One byte stream, fed whole or cut into arbitrary chunks, yields the same messages and drops
// the same oversized frames; both agree with a byte-at-a-time model of frame cutting.
#include <cstdlib>
#include <vector>

#include "codec/frame_assembler.h"
#include "reference.h"

namespace {

struct Model {
    std::vector<Message> messages;
    std::size_t tooLong = 0;
};

Model model(const std::uint8_t* data, std::size_t size, std::size_t limit) {
    Model out;
    std::vector<std::uint8_t> frame;
    bool discarding = false;
    for (std::size_t i = 0; i < size; ++i) {
        const bool last = !(data[i] & 0x80);
        if (!discarding) {
            frame.push_back(data[i]);
            if (frame.size() > limit) {
                ++out.tooLong;
                frame.clear();
                discarding = true;
            } else if (last) {
                out.messages.push_back(reference::decode(frame.data(), frame.size(), frame.size()));
                frame.clear();
            }
        }
        if (last && discarding) {
            discarding = false;
            frame.clear();
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t limit = 1 + data[0] % 64;
    const std::uint8_t cutSeed = data[1];
    data += 2;
    size -= 2;

    FrameAssembler whole(limit);
    MessageQueue wholeQueue;
    const auto wholeDropped = whole.feed(data, size, wholeQueue);

    FrameAssembler pieces(limit);
    MessageQueue piecesQueue;
    std::size_t piecesDropped = 0;
    std::uint32_t state = cutSeed * 2654435761u + 1;
    for (std::size_t at = 0; at < size;) {
        state = state * 1103515245u + 12345u;
        const std::size_t chunk = std::min<std::size_t>(size - at, 1 + (state >> 16) % 9);
        piecesDropped += pieces.feed(data + at, chunk, piecesQueue).tooLong;
        at += chunk;
    }

    const Model expected = model(data, size, limit);
    if (wholeQueue.toMessages() != expected.messages) std::abort();
    if (piecesQueue.toMessages() != expected.messages) std::abort();
    if (wholeDropped.tooLong != expected.tooLong || piecesDropped != expected.tooLong) std::abort();
    if (whole.pending() != pieces.pending()) std::abort();
    return 0;
}
