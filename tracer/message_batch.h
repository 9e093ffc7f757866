#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using Message = std::vector<std::uint8_t>;

// Received messages laid end to end in one buffer, oldest first. The reader appends without an
// allocation per message, and a consumer takes the whole batch by swapping it out: a message's
// bytes are never allocated on one thread and freed on another.
class MessageBatch {
public:
    // Makes room for a message of `size` bytes at the end and returns where its bytes go.
    std::uint8_t* append(std::size_t size) {
        ends.push_back(bytes.size() + size);
        try {
            bytes.resize(ends.back());
        } catch (...) {
            ends.pop_back();
            throw;
        }
        return bytes.data() + ends.back() - size;
    }

    std::size_t size() const { return ends.size(); }
    std::span<const std::uint8_t> operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return {bytes.data() + begin, ends[i] - begin};
    }
    void swap(MessageBatch& other) noexcept {
        bytes.swap(other.bytes);
        ends.swap(other.ends);
    }
    std::vector<Message> toMessages() const {
        std::vector<Message> out;
        out.reserve(size());
        for (std::size_t i = 0; i < size(); ++i) {
            const auto message = (*this)[i];
            out.emplace_back(message.begin(), message.end());
        }
        return out;
    }

private:
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> ends;  // where each message ends in `bytes`
};
