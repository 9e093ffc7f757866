#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "trace/trace_record.h"

// Received messages laid end to end in one buffer, oldest first, each with the time it arrived. The
// reader appends without an allocation per message, and a consumer takes whole batches: a message
// is never allocated on its own.
class MessageBatch {
public:
    // Makes room for a message of `size` bytes that arrived at `time` (ns since the epoch) at the
    // end, and returns where its bytes go.
    std::uint8_t* append(std::size_t size, std::int64_t time) {
        ends.push_back(bytes.size() + size);
        try {
            times.push_back(time);
            bytes.resize(ends.back());
        } catch (...) {
            if (times.size() > ends.size() - 1) times.pop_back();
            ends.pop_back();
            throw;
        }
        return bytes.data() + ends.back() - size;
    }

    void reserve(std::size_t messages, std::size_t byteCount) {
        ends.reserve(messages);
        times.reserve(messages);
        bytes.reserve(byteCount);
    }

    // Empties it and keeps its storage, for the next messages.
    void clear() {
        bytes.clear();
        ends.clear();
        times.clear();
    }
    std::size_t capacity() const { return ends.capacity(); }
    std::size_t byteCapacity() const { return bytes.capacity(); }

    std::size_t size() const { return ends.size(); }
    std::size_t byteCount() const { return bytes.size(); }
    std::span<const std::uint8_t> operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return {bytes.data() + begin, ends[i] - begin};
    }
    std::int64_t time(std::size_t i) const { return times[i]; }

private:
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> ends;     // where each message ends in `bytes`
    std::vector<std::int64_t> times;   // when each arrived
};
