#include "message_queue.h"

#include <algorithm>
#include <utility>

namespace {
constexpr std::size_t blocksPerBound = 8;
}

MessageQueue::MessageQueue(std::size_t maxMessages, std::size_t maxBytes)
    : maxMessages(std::max<std::size_t>(maxMessages, blocksPerBound)),
      maxBytes(std::max<std::size_t>(maxBytes, blocksPerBound)),
      blockMessages(this->maxMessages / blocksPerBound),
      blockBytes(this->maxBytes / blocksPerBound) {}

std::uint8_t* MessageQueue::append(std::size_t size) {
    if (current.size() > 0 && (current.size() >= blockMessages || current.byteCount() + size > blockBytes)) {
        closed.push_back(std::move(current));
        current = MessageBatch();
        // A block closes only while the consumer is behind, so the next one will most likely
        // fill too: sized once, it never holds twice its bytes, as a vector that grows would.
        current.reserve(blockMessages, blockBytes);
    }
    // The current block holds less than an eighth of each bound, so while a bound is passed
    // there is a closed block to drop.
    while (!closed.empty() && (count + 1 > maxMessages || bytes + size > maxBytes)) dropOldest();
    std::uint8_t* at = current.append(size);
    ++count;
    bytes += size;
    return at;
}

void MessageQueue::dropOldest() {
    const MessageBatch& oldest = closed.front();
    count -= oldest.size();
    bytes -= oldest.byteCount();
    droppedCount += oldest.size();
    closed.erase(closed.begin());
}

MessageQueue MessageQueue::take() {
    MessageQueue taken(maxMessages, maxBytes);
    taken.closed.swap(closed);
    std::swap(taken.current, current);
    taken.count = std::exchange(count, 0);
    taken.bytes = std::exchange(bytes, 0);
    taken.droppedCount = std::exchange(droppedCount, 0);
    return taken;
}

std::vector<Message> MessageQueue::toMessages() const {
    std::vector<Message> out;
    out.reserve(count);
    forEach([&](std::span<const std::uint8_t> message) { out.emplace_back(message.begin(), message.end()); });
    return out;
}
