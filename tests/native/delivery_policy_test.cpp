// The delivery policy as tables of events with fixed times: no clock, no thread, no sleep. Each
// case is one rule of "at once on a quiet line, in batches of at most 12 ms on a busy one", or of
// the reader's rests, written as what happens when and what the policy answers.
#include "receive/delivery_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Time = DeliveryPolicy::Time;
using Queue = DeliveryPolicy::Queue;

// Times are offsets from a point on the millisecond grid, so due times read as whole milliseconds.
const Time zero = Time(std::chrono::seconds(1000));
constexpr auto lineGuard = 20ms;

std::string at(Time t) {
    const double ms = std::chrono::duration<double, std::milli>(t - zero).count();
    std::ostringstream out;
    out << ms << "ms";
    return out.str();
}

struct Run {
    explicit Run(bool exactTimes) : policy(lineGuard, exactTimes) {}
    DeliveryPolicy policy;
    DeliveryPolicy::Waiter waiter;
};

// One event, and the policy's answer to it as a few words.
struct Event {
    std::string what;
    std::function<std::string(Run&)> answer;
};

constexpr Queue empty{true, false}, queued{false, false}, nearlyFull{false, true};

Time when(std::chrono::microseconds offset) { return zero + offset; }

std::string wakes(const DeliveryPolicy& p) { return p.holds() ? "held" : "wake"; }

Event started() {
    return {"started", [](Run& r) {
                r.policy.started();
                return std::string("-");
            }};
}
Event stopped() {
    return {"stopped", [](Run& r) {
                r.policy.stopped();
                return wakes(r.policy);
            }};
}
Event took(std::chrono::microseconds t, std::size_t count, bool waiterReads = false) {
    return {"took " + std::to_string(count) + " at " + at(when(t)), [=](Run& r) {
                return r.policy.took(when(t), count, waiterReads) ? std::string("tell") : std::string("-");
            }};
}
Event wrote(std::chrono::microseconds t) {
    return {"wrote at " + at(when(t)), [=](Run& r) {
                const bool tell = r.policy.wrote(when(t));
                return wakes(r.policy) + (tell ? ", tell" : "");
            }};
}
// A read by the reader thread, as it watches the line, of `bytes` (`full`: the buffer's worth);
// `first`: messages into an empty queue, `behind`: the queue held messages already.
Event read(std::chrono::microseconds t, DeliveryPolicy::Read sample, Queue after = queued) {
    return {"read at " + at(when(t)), [=](Run& r) {
                r.policy.read(when(t), sample, after);
                return wakes(r.policy);
            }};
}
DeliveryPolicy::Read first{.bytes = 16, .first = true};
DeliveryPolicy::Read behind{.bytes = 16, .behind = true};

std::string restText(const DeliveryPolicy& p) {
    const auto end = p.restEnd();
    if (!end) return "rest over";
    return *end == Time::max() ? "rest until told" : "rest until " + at(*end);
}

Event reader(std::chrono::microseconds t, Queue queue, bool waiterReads = false) {
    return {"reader at " + at(when(t)), [=](Run& r) {
                const auto step = r.policy.reader(when(t), queue, waiterReads);
                switch (step.kind) {
                    case DeliveryPolicy::ReaderStep::watch: return "watch" + (step.until ? " until " + at(*step.until) : "");
                    case DeliveryPolicy::ReaderStep::read: return std::string("read");
                    case DeliveryPolicy::ReaderStep::drain: return std::string("drain");
                    case DeliveryPolicy::ReaderStep::rest: return restText(r.policy);
                }
                return std::string("?");
            }};
}
Event rest() {
    return {"rest", [](Run& r) { return restText(r.policy); }};
}
Event drained() {
    return {"drained", [](Run& r) {
                r.policy.drained();
                return wakes(r.policy);
            }};
}
// A waiter at `t`, its wait ending at `deadline`, that holds the claim on the line or may take it
// (`reads`).
Event waiter(std::chrono::microseconds t, std::optional<std::chrono::microseconds> deadline, Queue queue,
             bool reads = true) {
    return {"waiter at " + at(when(t)), [=](Run& r) {
                r.waiter.reads = reads;
                std::optional<Time> end;
                if (deadline) end = when(*deadline);
                const auto step = r.policy.waiter(when(t), end, queue, r.waiter);
                const std::string until = step.until ? " until " + at(*step.until) : "";
                switch (step.kind) {
                    case DeliveryPolicy::WaiterStep::queued: return std::string("queued");
                    case DeliveryPolicy::WaiterStep::nothing: return std::string("nothing");
                    case DeliveryPolicy::WaiterStep::look: return std::string("look");
                    case DeliveryPolicy::WaiterStep::batch: return "batch" + until;
                    case DeliveryPolicy::WaiterStep::watch: return "watch" + until;
                }
                return std::string("?");
            }};
}
Event lend(std::chrono::microseconds t) {
    return {"lent at " + at(when(t)), [=](Run& r) {
                if (!r.policy.lendable()) return std::string("not lendable");
                r.policy.lend(when(t) + DeliveryPolicy::loan);
                return std::string("lent");
            }};
}
Event waiterLeft(std::chrono::microseconds t, bool withMessages) {
    return {"waiter left at " + at(when(t)), [=](Run& r) {
                const bool tell = r.policy.waiterLeft(when(t), withMessages);
                return (tell ? "tell, " : "") + restText(r.policy);
            }};
}

struct Case {
    const char* rule;
    std::vector<std::pair<Event, std::string>> events;  // each with the answer expected
};

// Without exact times unless told: the reader's rests.
void play(const std::vector<Case>& cases, bool exactTimes = false) {
    for (const Case& c : cases) {
        Run run(exactTimes);
        for (const auto& [event, expected] : c.events)
            EXPECT_EQ(event.answer(run), expected) << c.rule << "\n  at: " << event.what;
    }
}

}  // namespace

TEST(DeliveryPolicy, WhenTheConsumerIsWoken) {
    play({
        {"a message on a quiet line wakes at once",
         {{started(), "-"}, {read(5ms, first), "wake"}, {waiter(5ms, std::nullopt, queued), "queued"}}},
        {"a consumer whose last take brought messages is woken on the first tick 11 ms after it",
         {{started(), "-"}, {took(300us, 3), "-"}, {read(2ms, first), "held"},
          {waiter(2ms, std::nullopt, queued), "batch until 12ms"},
          {waiter(12ms, std::nullopt, queued), "queued"}}},
        {"a take on the tick is due 11 ms later",
         {{started(), "-"}, {took(0ms, 3), "-"}, {read(10900us, first), "held"}, {reader(10900us, queued), "rest until 11ms"}}},
        {"once that time has passed, the next message wakes at once",
         {{started(), "-"}, {took(0ms, 3), "-"}, {read(11ms, first), "wake"}}},
        {"a write since the take: the answer is awaited and wakes at once",
         {{started(), "-"}, {took(0ms, 3), "-"}, {wrote(1ms), "wake"}, {read(2ms, first), "wake"}}},
        {"a write releases what is held, and the reader resting for the batch reads the line instead",
         {{started(), "-"}, {took(0ms, 3), "-"}, {read(2ms, first), "held"}, {reader(2ms, queued), "rest until 11ms"},
          {wrote(3ms), "wake, tell"}, {rest(), "rest over"}}},
        {"a take that found nothing: the consumer waits for the next message, which wakes at once",
         {{started(), "-"}, {took(0ms, 3), "-"}, {took(1ms, 0), "-"}, {read(2ms, first), "wake"}}},
        {"a request and its answer are never held",
         {{started(), "-"}, {wrote(0ms), "wake"}, {read(1ms, first), "wake"}}},
        {"a wait with no time to wait looks at the line itself and never waits for the batch",
         {{started(), "-"}, {took(0ms, 3), "-"}, {waiter(2ms, 2ms, empty), "look"},
          {waiter(2ms, 2ms, queued), "queued"}}},
        {"a wait whose time is up takes what is held, and never waits for the batch",
         {{started(), "-"}, {took(0ms, 3), "-"}, {read(2ms, first), "held"}, {waiter(5ms, 5ms, queued, false), "queued"},
          {read(6ms, behind), "wake"}}},
        {"a wait whose time is up with nothing queued says so, after its one look",
         {{started(), "-"}, {waiter(5ms, 5ms, empty), "look"}, {waiter(5ms, 5ms, empty), "nothing"}}},
        {"nothing is held once the queue is half way to its bound",
         {{started(), "-"}, {took(0ms, 3), "-"}, {read(2ms, first, nearlyFull), "wake"}}},
        {"what is held goes once the queue passes half its bound",
         {{started(), "-"}, {took(0ms, 3), "-"}, {read(2ms, first), "held"}, {read(3ms, behind, nearlyFull), "wake"}}},
        {"nothing is held at stop(), and a waiter returns at once",
         {{started(), "-"}, {took(0ms, 3), "-"}, {read(2ms, first), "held"}, {stopped(), "wake"},
          {waiter(3ms, std::nullopt, queued), "queued"}, {waiter(3ms, std::nullopt, empty), "nothing"}}},
        {"before start() nothing is held and nobody waits",
         {{took(0ms, 3), "-"}, {read(2ms, first), "wake"}, {waiter(2ms, std::nullopt, empty), "nothing"}}},
        {"a device that sends right after each take, unasked, is a busy line: 12 ms apart at most",
         {{started(), "-"}, {took(0ms, 1), "-"}, {read(100us, first), "held"}, {reader(100us, queued), "rest until 11ms"},
          {reader(11ms, queued), "drain"}, {drained(), "wake"}, {took(11200us, 4), "-"},
          {read(11300us, first), "held"}, {waiter(11300us, std::nullopt, queued), "batch until 23ms"}}},
        {"a waiter that cannot read the line itself waits for the descriptor, until its deadline",
         {{started(), "-"}, {took(0ms, 3), "-"}, {waiter(1ms, 30ms, empty, false), "watch until 30ms"},
          {waiter(1ms, std::nullopt, empty, true), "batch until 11ms"}}},
    });
}

TEST(DeliveryPolicy, WhenTheReaderRests) {
    play({
        {"a quiet line is watched",
         {{started(), "-"}, {reader(0ms, empty), "watch"}, {read(1ms, first, queued), "wake"}, {reader(1ms, queued), "watch"}}},
        {"a full read means more is waiting: read again at once",
         {{started(), "-"}, {read(1ms, {.bytes = 256, .full = true, .first = true}), "wake"}, {reader(1ms, queued), "read"}}},
        {"a read that brings nothing after a full one: the line is watched again, not read in a loop",
         {{started(), "-"}, {read(1ms, {.bytes = 256, .full = true, .first = true}), "wake"}, {reader(1ms, queued), "read"},
          {read(1ms, {}), "wake"}, {reader(1ms, queued), "watch"}}},
        {"packets gather for 8 ms while the consumer is behind",
         {{started(), "-"}, {read(1ms, behind), "wake"}, {reader(1ms, queued), "rest until 9ms"}, {reader(9ms, queued), "read"}}},
        {"a consumer that finds nothing ends the rest at once",
         {{started(), "-"}, {read(1ms, behind), "wake"}, {reader(1ms, queued), "rest until 9ms"}, {took(2ms, 0), "tell"},
          {rest(), "rest over"}}},
        {"a consumer that takes messages leaves the rest as it is",
         {{started(), "-"}, {read(1ms, behind), "wake"}, {reader(1ms, queued), "rest until 9ms"}, {took(2ms, 5), "-"},
          {rest(), "rest until 9ms"}}},
        {"a consumer that is not behind: no gather",
         {{started(), "-"}, {read(1ms, first), "wake"}, {reader(1ms, queued), "watch"}}},
        {"a flood shortens the gathers down to nothing, so throughput is not slowed",
         {{started(), "-"},
          {read(1ms, {.bytes = 3000, .behind = true}), "wake"}, {reader(1ms, queued), "rest until 5ms"},
          {read(5ms, {.bytes = 3000, .behind = true}), "wake"}, {reader(5ms, queued), "rest until 7ms"},
          {read(7ms, {.bytes = 3000, .behind = true}), "wake"}, {reader(7ms, queued), "rest until 8ms"},
          {read(8ms, {.bytes = 3000, .behind = true}), "wake"}, {reader(8ms, queued), "rest until 8.5ms"},
          {read(8500us, {.bytes = 3000, .behind = true}), "wake"}, {reader(8500us, queued), "watch"},
          {read(9ms, {.bytes = 100, .behind = true}), "wake"}, {reader(9ms, queued), "rest until 9.5ms"}}},
        {"the first message of a batch is held, and the reader reads the rest when it is due",
         {{started(), "-"}, {took(0ms, 3), "-"}, {read(2ms, first), "held"}, {reader(2ms, queued), "rest until 11ms"},
          {reader(11ms, queued), "drain"}, {drained(), "wake"}}},
        {"a batch handed over, not yet taken: the next is due a batch after it",
         {{started(), "-"}, {took(0ms, 3), "-"}, {read(2ms, first), "held"}, {reader(2ms, queued), "rest until 11ms"},
          {reader(11ms, queued), "drain"}, {drained(), "wake"}, {reader(11200us, queued), "rest until 23ms"}}},
        {"a batch handed over and taken: the next is read when due",
         {{started(), "-"}, {took(0ms, 3), "-"}, {read(2ms, first), "held"}, {reader(2ms, queued), "rest until 11ms"},
          {reader(11ms, queued), "drain"}, {drained(), "wake"}, {took(11100us, 9), "-"},
          {reader(11200us, empty), "rest until 23ms"}, {reader(23ms, empty), "drain"}}},
        {"a batch handed over, then a request: the reader watches the line for its answer",
         {{started(), "-"}, {took(0ms, 3), "-"}, {read(2ms, first), "held"}, {reader(2ms, queued), "rest until 11ms"},
          {reader(11ms, queued), "drain"}, {drained(), "wake"}, {wrote(11100us), "wake"}, {reader(11200us, queued), "watch"}}},
        {"while a waiter reads the line, the reader rests until told",
         {{started(), "-"}, {reader(0ms, empty, true), "rest until told"}, {took(1ms, 0, true), "-"},
          {rest(), "rest until told"}}},
        {"a waiter that leaves empty-handed hands the line back at once",
         {{started(), "-"}, {reader(0ms, empty, true), "rest until told"}, {waiterLeft(3ms, false), "tell, rest over"},
          {reader(3ms, empty), "watch"}}},
        {"a waiter that leaves with messages is likely back soon: the reader rests a gather's time",
         {{started(), "-"}, {reader(0ms, empty, true), "rest until told"}, {waiterLeft(3ms, true), "tell, rest until 11ms"},
          {reader(11ms, empty), "watch"}}},
        {"one that keeps finding messages is back for its batch: the reader rests for the line's guard",
         {{started(), "-"}, {took(0ms, 3), "-"}, {reader(1ms, empty, true), "rest until 21ms"},
          {waiterLeft(3ms, true), "rest until 21ms"}, {reader(21ms, empty), "rest until 23ms"}}},
        {"stop() ends any rest",
         {{started(), "-"}, {read(1ms, behind), "wake"}, {reader(1ms, queued), "rest until 9ms"}, {stopped(), "wake"},
          {rest(), "rest over"}}},
    });
}

TEST(DeliveryPolicy, DueTimesFallOnTheMillisecondTick) {
    EXPECT_EQ(DeliveryPolicy::dueAfter(zero), zero + 11ms);
    EXPECT_EQ(DeliveryPolicy::dueAfter(zero + 1us), zero + 12ms);
    EXPECT_EQ(DeliveryPolicy::dueAfter(zero + 999us), zero + 12ms);
    EXPECT_EQ(DeliveryPolicy::dueAfter(zero + 1ms), zero + 12ms);
}

// With exact times the consumer's batches are the same, but the line is never left unread: every
// packet is read (and stamped) as it comes, by the reader or by a waiter reading the line itself.
TEST(DeliveryPolicy, WithExactTimesTheLineIsReadAsEachPacketComes) {
    play(
        {
            {"a held batch: the reader watches the line until it is due, then wakes the consumer",
             {{started(), "-"}, {took(0ms, 3), "-"}, {read(2ms, first), "held"}, {reader(2ms, queued), "watch until 11ms"},
              {read(5ms, behind), "held"}, {reader(5ms, queued), "watch until 11ms"}, {reader(11ms, queued), "watch"},
              {stopped(), "wake"}}},
            {"once due the batch is handed over, and the next message is held for the next batch",
             {{started(), "-"}, {took(0ms, 3), "-"}, {read(2ms, first), "held"}, {reader(11ms, queued), "watch"},
              {took(11500us, 4), "-"}, {read(12ms, first), "held"}, {reader(12ms, queued), "watch until 23ms"}}},
            {"packets never gather, however far behind the consumer is",
             {{started(), "-"}, {read(1ms, behind), "wake"}, {reader(1ms, queued), "watch"},
              {read(2ms, {.bytes = 16, .behind = true}), "wake"}, {reader(2ms, queued), "watch"}}},
            {"a full read is read again at once",
             {{started(), "-"}, {read(1ms, {.bytes = 256, .full = true, .behind = true}), "wake"},
              {reader(1ms, queued), "read"}}},
            {"a write hands the held batch over at once; the reader watches the line already",
             {{started(), "-"}, {took(0ms, 3), "-"}, {read(2ms, first), "held"}, {reader(2ms, queued), "watch until 11ms"},
              {wrote(3ms), "wake"}, {reader(3ms, queued), "watch"}}},
            {"a waiter with a batch not yet due reads the line as packets come, until it is due",
             {{started(), "-"}, {took(0ms, 3), "-"}, {read(2ms, first), "held"},
              {waiter(2ms, std::nullopt, queued), "watch until 11ms"}, {waiter(11ms, std::nullopt, queued), "queued"}}},
            {"while a waiter reads the line, the reader rests until told, batch or not",
             {{started(), "-"}, {took(0ms, 3), "-"}, {reader(1ms, empty, true), "rest until told"}}},
            {"a waiter that leaves with messages is likely back soon: the reader rests a loan's time at most",
             {{started(), "-"}, {took(0ms, 3), "-"}, {reader(1ms, empty, true), "rest until told"},
              {waiterLeft(3ms, true), "tell, rest until 4ms"}, {reader(4ms, empty), "watch"}}},
            {"one that leaves empty-handed hands the line back at once",
             {{started(), "-"}, {reader(1ms, empty, true), "rest until told"}, {waiterLeft(3ms, false), "tell, rest over"},
              {reader(3ms, empty), "watch"}}},
            {"a busy line handed over by the tick, without a drain",
             {{started(), "-"}, {took(0ms, 1), "-"}, {read(100us, first), "held"}, {reader(100us, queued), "watch until 11ms"},
              {reader(11ms, queued), "watch"}, {took(11200us, 4), "-"}, {read(11300us, first), "held"},
              {waiter(11300us, std::nullopt, queued), "watch until 23ms"}}},
        },
        true);
}

// A line lent to an event loop that awaits an answer: the loop reads it, and the reader rests
// until the loan ends, or the line would wait on a loop busy elsewhere.
TEST(DeliveryPolicy, ALineLentToAnEventLoop) {
    play(
        {
            {"only while an answer is awaited",
             {{started(), "-"}, {lend(0ms), "not lendable"}, {wrote(1ms), "wake"}, {lend(1ms), "lent"},
              {took(2ms, 1), "-"}, {lend(2ms), "not lendable"}}},
            {"the reader rests until the loan ends, then reads the line itself",
             {{started(), "-"}, {wrote(0ms), "wake"}, {lend(0ms), "lent"}, {reader(0ms, empty), "rest until 1ms"},
              {reader(1ms, empty), "watch"}}},
            {"each loan moves the end",
             {{started(), "-"}, {wrote(0ms), "wake"}, {lend(0ms), "lent"}, {reader(0ms, empty), "rest until 1ms"},
              {lend(600us), "lent"}, {reader(1ms, empty), "rest until 1.6ms"}}},
            {"the loop's look leaves without waking the reader; its take neither",
             {{started(), "-"}, {wrote(0ms), "wake"}, {lend(0ms), "lent"}, {reader(0ms, empty), "rest until 1ms"},
              {waiterLeft(300us, true), "rest until 1ms"}, {took(300us, 0), "-"}, {rest(), "rest until 1ms"}}},
            {"a waiter that leaves in a loan tells a reader that rests until told: its rest ends with the loan",
             {{started(), "-"}, {wrote(0ms), "wake"}, {lend(0ms), "lent"}, {reader(0ms, empty, true), "rest until told"},
              {waiterLeft(300us, true), "tell, rest until 1ms"}, {reader(1ms, empty), "watch"}}},
            {"after the loan, a waiter that leaves is one of its own",
             {{started(), "-"}, {wrote(0ms), "wake"}, {lend(0ms), "lent"}, {reader(1ms, empty, true), "rest until told"},
              {waiterLeft(2ms, true), "tell, rest until 3ms"}, {reader(2500us, empty, true), "rest until told"},
              {waiterLeft(2600us, false), "tell, rest over"}}},
            {"stop() ends the loan",
             {{started(), "-"}, {wrote(0ms), "wake"}, {lend(0ms), "lent"}, {stopped(), "wake"}, {started(), "-"},
              {reader(100us, empty), "watch"}}},
        },
        true);
}
