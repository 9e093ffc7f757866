#include "trace/message_queue.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

namespace {
constexpr std::size_t blocksPerBound = 8;

std::size_t sizeOf(const TraceRecord& record) { return record.data.size() + record.detail.size(); }
}  // namespace

MessageQueue::MessageQueue(std::size_t maxMessages, std::size_t maxBytes)
    : maxMessages(std::max<std::size_t>(maxMessages, blocksPerBound)),
      maxBytes(std::max<std::size_t>(maxBytes, blocksPerBound)),
      blockMessages(this->maxMessages / blocksPerBound),
      blockBytes(this->maxBytes / blocksPerBound) {}

std::uint8_t* MessageQueue::append(std::size_t size, std::int64_t time) {
    if (current.size() > 0 && (current.size() >= blockMessages || current.byteCount() + size > blockBytes)) {
        closed.push_back(std::move(current));
        current = MessageBatch();
        // A block closes only while the consumer is behind, so the next one will most likely
        // fill too: sized once, it never holds twice its bytes, as a vector that grows would.
        current.reserve(blockMessages, blockBytes);
    }
    // The current block holds less than an eighth of each bound, so while a bound is passed
    // there is a closed block to drop.
    while (!closed.empty() && (count + 1 > maxMessages || bytes + size > maxBytes)) dropOldest(time);
    std::uint8_t* at = current.append(size, time);
    ++count;
    bytes += size;
    return at;
}

void MessageQueue::dropOldest(std::int64_t time) {
    const MessageBatch& oldest = closed.front();
    const std::size_t gone = oldest.size();
    count -= gone;
    bytes -= oldest.byteCount();
    if (droppedCount == 0) firstDrop = time;
    droppedCount += gone;
    closed.erase(closed.begin());
    // What was noted among the dropped messages now comes before the first one kept.
    for (Noted& noted : notes) noted.position = noted.position > gone ? noted.position - gone : 0;
}

void MessageQueue::note(TraceRecord record) {
    notedBytes += sizeOf(record);
    if (record.kind != TraceRecord::Kind::sent) ++events;
    // After the messages that came before it: a message sent is noted once its write returned,
    // by which time its answer may be queued already. (Only so far back: a clock set back meanwhile
    // must not move it before messages that came long before.)
    constexpr std::int64_t racing = 100'000'000;
    std::size_t position = count;
    if (record.kind == TraceRecord::Kind::sent)
        while (position > 0 && timeOf(position - 1) > record.time && timeOf(position - 1) - record.time < racing)
            --position;
    auto at = notes.end();
    while (at != notes.begin() && std::prev(at)->position > position) --at;
    notes.insert(at, {position, std::move(record)});
    while (notes.size() > maxNoted || (notedBytes > maxNotedBytes && notes.size() > 1)) dropOldestNoted();
}

std::int64_t MessageQueue::timeOf(std::size_t index) const {
    std::size_t fromEnd = count - index;
    if (fromEnd <= current.size()) return current.time(current.size() - fromEnd);
    fromEnd -= current.size();
    for (auto block = closed.rbegin(); block != closed.rend(); ++block) {
        if (fromEnd <= block->size()) return block->time(block->size() - fromEnd);
        fromEnd -= block->size();
    }
    return 0;
}

void MessageQueue::dropOldestNoted() {
    const TraceRecord& oldest = notes.front().record;
    notedBytes -= sizeOf(oldest);
    if (oldest.kind != TraceRecord::Kind::sent) --events;
    if (notesDropped++ == 0) firstNoteDrop = oldest.time;
    notes.erase(notes.begin());
}

MessageQueue MessageQueue::moveMessages() {
    MessageQueue taken(maxMessages, maxBytes);
    taken.closed.swap(closed);
    std::swap(taken.current, current);
    std::swap(current, spare);
    taken.count = std::exchange(count, 0);
    taken.bytes = std::exchange(bytes, 0);
    taken.droppedCount = std::exchange(droppedCount, 0);
    taken.firstDrop = firstDrop;
    return taken;
}

void MessageQueue::recycle(MessageQueue&& spent) {
    // A batch's worth; a block that held a backlog goes back to the allocator.
    constexpr std::size_t keptMessages = 4096, keptBytes = 64 * 1024;
    MessageBatch& storage = spent.current;
    if (spare.capacity() > 0 || storage.capacity() == 0 || storage.capacity() > keptMessages ||
        storage.byteCapacity() > keptBytes)
        return;
    storage.clear();
    spare = std::move(storage);
}

MessageQueue MessageQueue::takeMessages() {
    MessageQueue taken = moveMessages();
    for (Noted& noted : notes) noted.position = 0;  // before whatever comes next
    return taken;
}

MessageQueue MessageQueue::take() {
    MessageQueue taken = moveMessages();
    std::vector<Noted> told;
    const auto tell = [&](std::size_t howMany, const char* what, std::int64_t when) {
        if (howMany > 0)
            told.push_back({0, {TraceRecord::Kind::dropped, when, std::to_string(howMany) + " " + what, {}}});
    };
    tell(taken.droppedCount, "messages", taken.firstDrop);
    tell(std::exchange(notesDropped, 0), "records", firstNoteDrop);
    taken.events = told.size() + std::exchange(events, 0);
    taken.notedBytes = std::exchange(notedBytes, 0);
    std::move(notes.begin(), notes.end(), std::back_inserter(told));
    notes.clear();
    taken.notes = std::move(told);
    return taken;
}

std::vector<Message> MessageQueue::toMessages() const {
    std::vector<Message> out;
    out.reserve(count);
    forEach([&](std::span<const std::uint8_t> message) { out.emplace_back(message.begin(), message.end()); });
    return out;
}
