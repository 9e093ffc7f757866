#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "trace/message_queue.h"

// Cuts an incoming byte stream into seven-bit frames and decodes each completed frame.
// Holds the bytes of the frame in progress across calls, so a frame may span any number of chunks.
class FrameAssembler {
public:
    // By default a frame longer than this is dropped whole: generous for any trace line, and it
    // keeps a stream that never ends a frame from growing memory without bound.
    static constexpr std::size_t maxFrameBytes = std::size_t{1} << 20;

    explicit FrameAssembler(std::size_t maxFrame = maxFrameBytes) : maxFrame(maxFrame) {}

    struct Dropped {
        std::size_t tooLong = 0;      // frames over the bound
        std::size_t outOfMemory = 0;  // frames that could not be stored
    };

    // Appends the message of every frame completed by these bytes to `queue`, in order, each with
    // `time`: when these bytes were read, the moment its last byte arrived.
    Dropped feed(const std::uint8_t* data, std::size_t size, MessageQueue& queue, std::int64_t time = 0);

    // Forgets the frame in progress, when the stream it came from was cut.
    void reset() {
        rxBuffer.clear();
        discarding = false;
    }

    // Bytes of the frame in progress.
    const std::vector<std::uint8_t>& pending() const { return rxBuffer; }

private:
    void drop();
    static void complete(const std::uint8_t* frame, std::size_t size, MessageQueue& queue, std::int64_t time);

    std::size_t maxFrame;
    std::vector<std::uint8_t> rxBuffer;
    bool discarding = false;  // inside a dropped frame: skip up to and including its last byte
};
