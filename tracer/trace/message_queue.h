#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "trace/message_batch.h"
#include "trace/trace_record.h"

// Received messages not yet taken, oldest first, within a bound on their number and on their
// bytes: a consumer that stalls for hours must not let memory follow the backlog. When a new
// message would pass either bound, the oldest block of messages (at most an eighth of each
// bound) is dropped, so the newest are kept in order at a constant cost per message.
//
// Beside the messages, in order with them, the queue keeps what else the trace holds for its
// consumer (noted records: the line's events, messages sent), within bounds of their own.
class MessageQueue {
public:
    static constexpr std::size_t defaultMaxMessages = std::size_t{1} << 20;
    static constexpr std::size_t defaultMaxBytes = std::size_t{64} << 20;
    // Noted records are few (a gap, a change of the lines) unless they are messages sent by a
    // consumer that never takes the trace: the oldest go past these.
    static constexpr std::size_t maxNoted = 4096;
    static constexpr std::size_t maxNotedBytes = std::size_t{4} << 20;

    explicit MessageQueue(std::size_t maxMessages = defaultMaxMessages, std::size_t maxBytes = defaultMaxBytes);

    // Makes room for a message of `size` bytes that arrived at `time` at the end, dropping the
    // oldest block first when the bounds call for it, and returns where its bytes go.
    std::uint8_t* append(std::size_t size, std::int64_t time = 0);
    // Keeps `record` after the messages queued that came before it (by their times), in practice
    // after all of them, or before an answer that came while its send was being noted.
    void note(TraceRecord record);

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    std::size_t byteCount() const { return bytes; }
    // Past half of either bound: messages are handed over without delay from here on.
    bool nearlyFull() const { return count > maxMessages / 2 || bytes > maxBytes / 2; }
    // Messages dropped for the bounds since the last take().
    std::size_t dropped() const { return droppedCount; }
    // Noted records that are events (what happened on the line), not messages sent.
    std::size_t noted() const { return notes.size(); }
    std::size_t notedEvents() const { return events; }

    // Moves every message and noted record out, the dropped count with them, and leaves this
    // queue empty. Messages the bound dropped, and noted records dropped for theirs, are told by a
    // `dropped` record before the rest.
    MessageQueue take();
    // Moves the messages out, the dropped count with them; noted records stay, before whatever
    // comes next.
    MessageQueue takeMessages();
    // Keeps the storage of a block taken before, emptied, for the next take to leave in its place:
    // a busy line's messages are then stored without an allocation per batch, and the consumer's
    // thread never frees what the reader's allocated (which costs both the allocator's lock).
    void recycle(MessageQueue&& spent);

    // Calls `visit` with each message's bytes, oldest first.
    template <class Visit>
    void forEach(Visit&& visit) const {
        forEachTimed([&](std::span<const std::uint8_t> message, std::int64_t) { visit(message); });
    }
    // Calls `visit` with each message's bytes and time, oldest first.
    template <class Visit>
    void forEachTimed(Visit&& visit) const {
        for (const MessageBatch& block : closed)
            for (std::size_t i = 0; i < block.size(); ++i) visit(block[i], block.time(i));
        for (std::size_t i = 0; i < current.size(); ++i) visit(current[i], current.time(i));
    }
    // Calls `visit` with the bytes and time of each of the last `n` messages, oldest first.
    template <class Visit>
    void forEachLast(std::size_t n, Visit&& visit) const {
        n = n < count ? n : count;
        const std::size_t fromCurrent = n < current.size() ? n : current.size();
        std::size_t fromClosed = n - fromCurrent;
        std::size_t first = closed.size(), skip = 0;  // the last ones begin in closed[first], past `skip`
        while (fromClosed > 0) {
            const std::size_t size = closed[--first].size();
            skip = size > fromClosed ? size - fromClosed : 0;
            fromClosed -= size - skip;
        }
        for (std::size_t b = first; b < closed.size(); ++b)
            for (std::size_t i = b == first ? skip : 0; i < closed[b].size(); ++i) visit(closed[b][i], closed[b].time(i));
        for (std::size_t i = current.size() - fromCurrent; i < current.size(); ++i) visit(current[i], current.time(i));
    }
    // Calls `message(bytes, time)` for each message and `record(noted)` for each noted record, in
    // the order they came.
    template <class Visit, class VisitNoted>
    void forEachInOrder(Visit&& message, VisitNoted&& record) const {
        std::size_t at = 0, next = 0;
        const auto upTo = [&](std::size_t position) {
            while (next < notes.size() && notes[next].position <= position) record(notes[next++].record);
        };
        forEachTimed([&](std::span<const std::uint8_t> bytes, std::int64_t time) {
            upTo(at++);
            message(bytes, time);
        });
        upTo(count);
    }
    std::vector<Message> toMessages() const;

private:
    struct Noted {
        std::size_t position;  // how many of the queue's messages came before it
        TraceRecord record;
    };

    MessageQueue moveMessages();
    // The time of the queued message at `index` (0: the oldest), found from the newest end.
    std::int64_t timeOf(std::size_t index) const;
    void dropOldest(std::int64_t time);
    void dropOldestNoted();

    std::size_t maxMessages;
    std::size_t maxBytes;
    std::size_t blockMessages;
    std::size_t blockBytes;
    std::vector<MessageBatch> closed;  // full blocks, oldest first
    MessageBatch current;              // the block being filled
    MessageBatch spare;                // emptied storage for the next current block, if any
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::size_t droppedCount = 0;
    std::int64_t firstDrop = 0;  // when the first of them was dropped
    std::vector<Noted> notes;    // in order, positions never decreasing
    std::size_t notedBytes = 0;
    std::size_t events = 0;      // notes that are not messages sent
    std::size_t notesDropped = 0;
    std::int64_t firstNoteDrop = 0;
};
