#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "message_batch.h"

// Received messages not yet taken, oldest first, within a bound on their number and on their
// bytes: a consumer that stalls for hours must not let memory follow the backlog. When a new
// message would pass either bound, the oldest block of messages (at most an eighth of each
// bound) is dropped, so the newest are kept in order at a constant cost per message.
class MessageQueue {
public:
    static constexpr std::size_t defaultMaxMessages = std::size_t{1} << 20;
    static constexpr std::size_t defaultMaxBytes = std::size_t{64} << 20;

    explicit MessageQueue(std::size_t maxMessages = defaultMaxMessages, std::size_t maxBytes = defaultMaxBytes);

    // Makes room for a message of `size` bytes at the end, dropping the oldest block first when
    // the bounds call for it, and returns where its bytes go.
    std::uint8_t* append(std::size_t size);

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    std::size_t byteCount() const { return bytes; }
    // Past half of either bound: messages are handed over without delay from here on.
    bool nearlyFull() const { return count > maxMessages / 2 || bytes > maxBytes / 2; }
    // Messages dropped for the bounds since the last take().
    std::size_t dropped() const { return droppedCount; }

    // Moves every message out, the dropped count with them, and leaves this queue empty.
    MessageQueue take();

    // Calls `visit` with each message's bytes, oldest first.
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (const MessageBatch& block : closed)
            for (std::size_t i = 0; i < block.size(); ++i) visit(block[i]);
        for (std::size_t i = 0; i < current.size(); ++i) visit(current[i]);
    }
    std::vector<Message> toMessages() const;

private:
    void dropOldest();

    std::size_t maxMessages;
    std::size_t maxBytes;
    std::size_t blockMessages;
    std::size_t blockBytes;
    std::vector<MessageBatch> closed;  // full blocks, oldest first
    MessageBatch current;              // the block being filled
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::size_t droppedCount = 0;
};
