#include "trace/message_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// Message number n: its number in the first bytes, then filler, `size` bytes in all (at least 4).
Message numbered(std::uint32_t n, std::size_t size) {
    Message m(size, static_cast<std::uint8_t>(n));
    std::memcpy(m.data(), &n, sizeof n);
    return m;
}

void push(MessageQueue& queue, const Message& m) { std::memcpy(queue.append(m.size()), m.data(), m.size()); }

}  // namespace

// Whatever the sizes, the queue stays within both bounds, keeps exactly the newest messages in
// order, counts every message it dropped, and never drops more than an eighth of a bound at once.
TEST(MessageQueue, KeepsTheNewestWithinBothBounds) {
    const struct {
        const char* name;
        std::size_t maxMessages, maxBytes, minSize, maxSize;
    } cases[] = {
        {"count bound, small messages", 64, 1 << 20, 4, 8},
        {"byte bound, large messages", 1 << 20, 4096, 40, 200},
        {"both bounds, mixed sizes", 100, 2000, 4, 60},
        {"one-message blocks", 8, 1 << 20, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageQueue queue(c.maxMessages, c.maxBytes);
        std::mt19937 random(7);
        std::vector<Message> sent;
        for (std::uint32_t n = 0; n < 5000; ++n) {
            sent.push_back(numbered(n, c.minSize + random() % (c.maxSize - c.minSize + 1)));
            const std::size_t droppedBefore = queue.dropped(), bytesBefore = queue.byteCount();
            push(queue, sent.back());
            ASSERT_LE(queue.size(), c.maxMessages);
            ASSERT_LE(queue.byteCount(), c.maxBytes);
            ASSERT_EQ(queue.dropped() + queue.size(), sent.size());
            // What one message makes room for: an eighth of the bound it passed, give or take
            // the block that makes up the difference.
            const std::size_t droppedMessages = queue.dropped() - droppedBefore;
            const std::size_t droppedBytes = bytesBefore + sent.back().size() - queue.byteCount();
            ASSERT_TRUE(droppedMessages <= c.maxMessages / 8 || droppedBytes <= c.maxBytes / 8 + c.maxSize)
                << droppedMessages << " messages, " << droppedBytes << " bytes at once";
        }
        EXPECT_GT(queue.dropped(), 0u);
        EXPECT_GE(queue.size() + c.maxMessages / 4, std::min(c.maxMessages, c.maxBytes / c.maxSize))
            << "room is made a block at a time, not by emptying the queue";
        const std::vector<Message> kept = queue.toMessages();
        EXPECT_EQ(kept, std::vector<Message>(sent.end() - static_cast<std::ptrdiff_t>(kept.size()), sent.end()));
    }
}

TEST(MessageQueue, TakeEmptiesTheQueueAndStartsTheDroppedCountAfresh) {
    MessageQueue queue(16, 1 << 20);
    for (std::uint32_t n = 0; n < 40; ++n) push(queue, numbered(n, 4));
    MessageQueue taken = queue.take();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.dropped(), 0u);
    EXPECT_EQ(queue.byteCount(), 0u);
    EXPECT_EQ(taken.dropped() + taken.size(), 40u);
    EXPECT_EQ(taken.toMessages().back(), numbered(39, 4));

    for (std::uint32_t n = 0; n < 16; ++n) push(queue, numbered(n, 4));
    EXPECT_EQ(queue.dropped(), 0u) << "a full bound drops nothing yet";
    EXPECT_EQ(queue.toMessages().front(), numbered(0, 4));
    push(queue, numbered(16, 4));
    EXPECT_EQ(queue.dropped(), 2u) << "one block: an eighth of 16";
    EXPECT_EQ(queue.toMessages().front(), numbered(2, 4));
}

// A take handed back lends its storage to the messages after it: they come whole, with their own
// times, and nothing of the batch before them, whether the storage was kept or too large to keep.
TEST(MessageQueue, StorageHandedBackHoldsOnlyTheNextMessages) {
    const struct {
        const char* name;
        std::size_t before, size;
    } cases[] = {
        {"a batch's worth, kept", 40, 16},
        {"a backlog's worth, freed", 5000, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageQueue queue;
        std::uint32_t n = 0;
        for (; n < c.before; ++n) std::memcpy(queue.append(c.size, n), numbered(n, c.size).data(), c.size);
        for (int round = 0; round < 3; ++round) {
            MessageQueue taken = queue.takeMessages();
            const std::size_t first = n;
            queue.recycle(std::move(taken));
            for (; n < first + 3; ++n) std::memcpy(queue.append(8, n), numbered(n, 8).data(), 8);
            std::vector<std::int64_t> times;
            queue.forEachTimed([&](std::span<const std::uint8_t>, std::int64_t time) { times.push_back(time); });
            EXPECT_EQ(queue.toMessages(), (std::vector<Message>{numbered(first, 8), numbered(first + 1, 8), numbered(first + 2, 8)}));
            EXPECT_EQ(times, (std::vector<std::int64_t>{first, first + 1, first + 2}));
        }
    }
}
