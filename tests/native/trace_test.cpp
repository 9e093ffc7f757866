// The trace: the times messages carry through the queue, what is noted beside them, and a waiter's
// hold on the line when its read throws.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <new>
#include <string>
#include <vector>

#include "codec/frame_assembler.h"
#include "frame_of.h"
#include "trace/message_queue.h"
#include "pty_pair.h"
#include "receive/receiver.h"
#include "send/writer.h"
#include "tracer.h"
#include "until.h"
#include "trace/wall_clock.h"

using namespace std::chrono_literals;

namespace {

// The queue's contents as words, in order: "m<first byte>@<time>" for a message, "<kind>" for a
// noted record.
std::vector<std::string> inOrder(const MessageQueue& queue) {
    std::vector<std::string> seen;
    queue.forEachInOrder(
        [&](std::span<const std::uint8_t> message, std::int64_t time) {
            seen.push_back("m" + std::to_string(message[0]) + "@" + std::to_string(time));
        },
        [&](const TraceRecord& record) { seen.push_back(kindName(record.kind) + (record.detail.empty() ? "" : " " + record.detail)); });
    return seen;
}

void push(MessageQueue& queue, std::uint8_t first, std::int64_t time) { *queue.append(1, time) = first; }

TraceRecord event(TraceRecord::Kind kind, std::int64_t time, std::string detail = {}) {
    return {kind, time, std::move(detail), {}};
}

}  // namespace

TEST(Trace, NotedRecordsKeepTheirPlaceAmongTheMessages) {
    MessageQueue queue;
    queue.note(event(TraceRecord::Kind::dtr, 5, "on"));
    push(queue, 1, 10);
    push(queue, 2, 20);
    queue.note(event(TraceRecord::Kind::gone, 21, "hung up"));
    queue.note(event(TraceRecord::Kind::back, 25));
    push(queue, 3, 30);
    EXPECT_EQ(queue.noted(), 3u);
    EXPECT_EQ(inOrder(queue.take()), (std::vector<std::string>{"dtr on", "m1@10", "m2@20", "gone hung up", "back", "m3@30"}));
    EXPECT_EQ(queue.noted(), 0u);
    EXPECT_TRUE(queue.empty());
}

TEST(Trace, AMessageSentIsNotedBeforeAnAnswerThatCameWhileItWasNoted) {
    MessageQueue queue(16, 1 << 20);
    for (std::uint8_t n = 0; n < 5; ++n) push(queue, n, 10 * n);  // blocks of two
    queue.note(event(TraceRecord::Kind::dtr, 40, "on"));
    queue.note({TraceRecord::Kind::sent, 15, {}, {9}});  // handed before message 2 came
    queue.note({TraceRecord::Kind::sent, 45, {}, {9}});  // after them all
    EXPECT_EQ(inOrder(queue.take()), (std::vector<std::string>{"m0@0", "m1@10", "sent", "m2@20", "m3@30", "m4@40",
                                                               "dtr on", "sent"}))
        << "an event at the same time as a message comes after it";
}

TEST(Trace, ATakeOfMessagesAloneLeavesTheNotedBeforeWhatComesNext) {
    MessageQueue queue;
    push(queue, 1, 10);
    queue.note(event(TraceRecord::Kind::gone, 15, "hung up"));
    push(queue, 2, 20);
    EXPECT_EQ(inOrder(queue.takeMessages()), (std::vector<std::string>{"m1@10", "m2@20"}));
    push(queue, 3, 30);
    EXPECT_EQ(inOrder(queue.take()), (std::vector<std::string>{"gone hung up", "m3@30"}));
}

TEST(Trace, DroppedMessagesAreToldFirstAndNotedRecordsKeepTheirPlace) {
    MessageQueue queue(16, 1 << 20);  // blocks of two messages
    for (std::uint8_t n = 0; n < 6; ++n) push(queue, n, n);
    queue.note(event(TraceRecord::Kind::back, 5));
    for (std::uint8_t n = 6; n < 40; ++n) push(queue, n, n);
    const std::vector<std::string> seen = inOrder(queue.take());
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().rfind("dropped ", 0), 0u) << seen.front();
    // The event came after message 5: whatever of those was dropped, it stays right after them.
    const auto back = std::find(seen.begin(), seen.end(), "back");
    ASSERT_NE(back, seen.end());
    for (auto it = seen.begin() + 1; it != back; ++it) EXPECT_LT(std::stoi(it->substr(1)), 6) << *it;
    for (auto it = back + 1; it != seen.end(); ++it) EXPECT_GE(std::stoi(it->substr(1)), 6) << *it;
}

TEST(Trace, NotedRecordsAreBoundedOldestFirst) {
    MessageQueue queue;
    for (std::size_t n = 0; n < MessageQueue::maxNoted + 10; ++n)
        queue.note({TraceRecord::Kind::sent, static_cast<std::int64_t>(n), {}, {1, 2, 3}});
    EXPECT_EQ(queue.noted(), MessageQueue::maxNoted);
    const std::vector<std::string> seen = inOrder(queue.take());
    EXPECT_EQ(seen.front(), "dropped 10 records");
    EXPECT_EQ(seen.size(), MessageQueue::maxNoted + 1);
}

// A message's time is that of the read that brought its last byte.
TEST(Trace, AMessageTakesTheTimeOfTheReadThatCompletedIt) {
    FrameAssembler frames;
    MessageQueue queue;
    const std::vector<std::uint8_t> two = frameOf({'a', 'b'});
    const std::vector<std::uint8_t> one = frameOf({'c'});
    frames.feed(two.data(), 1, queue, 100);
    std::vector<std::uint8_t> rest(two.begin() + 1, two.end());
    rest.insert(rest.end(), one.begin(), one.end());
    frames.feed(rest.data(), rest.size(), queue, 200);
    std::vector<std::pair<Message, std::int64_t>> got;
    queue.forEachTimed([&](std::span<const std::uint8_t> m, std::int64_t t) { got.push_back({Message(m.begin(), m.end()), t}); });
    EXPECT_EQ(got, (std::vector<std::pair<Message, std::int64_t>>{{{'a', 'b'}, 200}, {{'c'}, 200}}));
}

TEST(Trace, TheLastMessagesOfTheQueueAreShownWithTheirTimes) {
    MessageQueue queue(16, 1 << 20);
    for (std::uint8_t n = 0; n < 11; ++n) push(queue, n, n);
    for (const std::size_t n : {0u, 1u, 2u, 3u, 7u, 11u, 50u}) {
        std::vector<int> last;
        queue.forEachLast(n, [&](std::span<const std::uint8_t> m, std::int64_t t) {
            EXPECT_EQ(t, m[0]);
            last.push_back(m[0]);
        });
        std::vector<int> expected;
        for (int k = 11 - static_cast<int>(std::min<std::size_t>(n, 11)); k < 11; ++k) expected.push_back(k);
        EXPECT_EQ(last, expected) << n;
    }
}

// Received messages carry the time they came: after the device wrote them, before they were taken,
// and apart as they came, however late the consumer takes them.
TEST(Trace, MessagesCarryTheTimeTheyArrived) {
    // Each message is stamped between its send and the moment a waiter first saw it queued, though
    // it is taken well after that: the stamp is the read's, not the take's. No bound on how soon.
    testing::internal::CaptureStdout();
    PtyPair pty;
    Tracer tracer(pty.path, B115200);
    ASSERT_TRUE(tracer.start());
    for (std::uint8_t n = 0; n < 5; ++n) {
        const std::int64_t before = wallNanoseconds();
        pty.send(frameOf({n}));
        ASSERT_EQ(tracer.wait(std::chrono::steady_clock::now() + 10s), Tracer::Waited::queued);
        const std::int64_t seen = wallNanoseconds();
        std::this_thread::sleep_for(20ms);
        std::vector<std::int64_t> times;
        tracer.takeMessages().forEachTimed([&](std::span<const std::uint8_t>, std::int64_t t) { times.push_back(t); });
        ASSERT_EQ(times.size(), 1u);
        EXPECT_GE(times[0], before) << "message " << int(n) << " stamped before it was sent";
        EXPECT_LE(times[0], seen) << "message " << int(n) << " stamped after it was queued: at its take";
    }
    tracer.stop();
    testing::internal::GetCapturedStdout();
}

namespace {

// A line whose read throws, as a network read that runs out of memory would.
class ThrowingLine final : public Line {
public:
    explicit ThrowingLine(int handle) : Line(handle) {}
    ~ThrowingLine() override { fd = -1; }  // the pty's own
    ssize_t read(std::uint8_t*, std::size_t) override { throw std::bad_alloc(); }
    ssize_t write(const std::uint8_t*, std::size_t size) override { return static_cast<ssize_t>(size); }
    const char* gone(ssize_t, int, bool) const override { return nullptr; }
};

}  // namespace

// An exception that passes a waiter reading the line lets go of the line: a stop or a gap that
// closes it must not wait for a claim nobody holds any more.
TEST(TraceDeathTest, AWaiterLetsGoOfTheLineWhenAnExceptionPasses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(10);  // a hang ends the child, and fails the test
            PtyPair pty;
            WatchPoint watchers;
            Writer writer({});
            Receiver receiver(20ms, true, watchers, writer);
            EventFd bell;
            bell.open();
            ThrowingLine line(pty.slaveFd);
            receiver.connect(line);
            receiver.start(bell.get());
            pty.send(frameOf({'x'}));
            bool thrown = false;
            try {
                receiver.wait(std::chrono::steady_clock::now() + 5s);
            } catch (const std::bad_alloc&) {
                thrown = true;
            }
            receiver.stop();
            receiver.disconnect(false);  // waits for a waiter that still reads the line
            std::_Exit(thrown ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}
