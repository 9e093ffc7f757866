#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "receive/consumer_batches.h"
#include "receive/line_loan.h"
#include "receive/read_pace.h"

// When a consumer is woken for the messages queued for it, and when the reader rests instead of
// reading the line: a state machine fed events that carry their own times. It holds no lock,
// reads no clock and starts no thread; its owner guards it, says what happened when, and does
// what it answers. It is made of three concerns, each a state machine of its own: when the
// consumer is woken (consumer_batches.h: at once on a quiet line, in batches on a busy one), how
// soon the reader reads again (read_pace.h: at once while reads come full, after a gather while
// the consumer is behind), and whom the line is left to (line_loan.h: an event loop it is lent to,
// a waiter likely back). This class joins them into the reader's and the waiter's next steps.
//
// With exact times (the default) whoever holds the line reads every packet as it comes, so that
// each message is stamped when it arrived: a batch is held back from its consumer, never left on
// the line, and the reader rests only while a waiter reads the line itself, which reads each packet
// as it comes too, and for at most a loan's time (a millisecond) after one left with messages or
// after the line was lent to an event loop: long enough for a request/response exchange to be
// back without the reader waking between its rounds. Without them (a rig of many busy lines, where
// the reader's wakes count), the reader also rests when a read would buy the consumer nothing:
// while the consumer has not taken what is queued (packets gather, so that one read does the work
// of several), until a held batch is due, and a while after a waiter left with messages (it is
// likely back soon). A message is then stamped when it was read, as late as those rests.
class DeliveryPolicy {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    using Duration = std::chrono::microseconds;

    static constexpr Duration batchAge = ConsumerBatches::batchAge;
    static constexpr Duration batchTick = ConsumerBatches::batchTick;
    static constexpr Duration gatherTime = ReadPace::gatherTime;
    static constexpr std::size_t lineBuffer = ReadPace::lineBuffer;

    // The queue as the decisions see it.
    struct Queue {
        bool empty = true;
        bool nearlyFull = false;  // past half of its bound
    };

    // A read of the line and what it queued.
    struct Read {
        std::size_t bytes = 0;
        bool full = false;     // it filled the buffer: more is waiting
        bool first = false;    // it queued messages into an empty queue: the first since a take
        bool behind = false;   // the queue held messages before it: the consumer has not taken them
        // The reader thread's read as it watches the line: what paces its gathering. Not a waiter's
        // read, nor a due batch's.
        bool byReader = true;
    };

    struct ReaderStep {
        enum Kind {
            watch,  // wait for the line, then read once; at `until`, if given, ask again
            read,   // read at once: more is waiting, or packets have gathered
            drain,  // a held batch is due: read all the line holds, then call drained()
            rest,   // rest until restEnd() has passed or is gone, then ask again
        } kind = watch;
        std::optional<Time> until{};  // watch: when a held batch falls due
        bool operator==(const ReaderStep&) const = default;
    };

    struct WaiterStep {
        enum Kind {
            queued,   // return: messages are queued for it
            nothing,  // return: its time is up (or the tracer stopped) with nothing queued
            look,     // read all the line holds now, then ask again (once a wait)
            batch,    // sleep until `until`, then read all the line holds, then ask again (without
                      // exact times: with them, a held batch is a `watch` until it is due)
            watch,    // wait for the line (reading it) or for the ready descriptor until `until`
        } kind = watch;
        std::optional<Time> until;  // none: no limit
        bool operator==(const WaiterStep&) const = default;
    };

    // What one waiter is to the policy, kept by the waiter across its steps.
    struct Waiter {
        bool reads = false;   // it holds the claim on the line, or may take it now
        bool looked = false;  // it read what the line held when its time was up
    };

    // `lineGuard`: half the time the line's read buffer takes to fill at its rate (within
    // gatherTime and 0.1 s), the longest the reader leaves the line to a waiter that comes and goes.
    // `exactTimes`: whoever holds the line reads every packet as it comes (above).
    DeliveryPolicy(Duration lineGuard, bool exactTimes) : lineGuard(lineGuard), exact(exactTimes) {}

    // The tracer started, or stopped: stopped, nothing is held and the reader does not rest.
    void started() { batches.started(); }
    void stopped();
    // Held messages go now (the line was cut by a gap: what came before it is not held through it).
    void release() { batches.release(); }

    // A read of the line at `now`; `queue` as it is after it.
    void read(Time now, const Read& sample, Queue queue);
    // A take at `now` found `count` messages. True: end the reader's rest (it was resting, and a
    // consumer that finds nothing waits for the next message), unless `waiterReads`.
    bool took(Time now, std::size_t count, bool waiterReads);
    // A message was written at `now`: its answer is awaited, so held messages go at once. True:
    // end the reader's rest, so that it reads the line for the answer.
    bool wrote(Time now);

    // The reader's next step at `now`. `waiterReads`: a waiter holds the claim on the line.
    ReaderStep reader(Time now, Queue queue, bool waiterReads);
    // The reader read all the line held once its batch was due: the batch goes.
    void drained();
    // While the reader rests: until when (Time::max(): until told). None once the rest is over.
    std::optional<Time> restEnd() const { return resting; }

    // The line is lent until `until` to a consumer in an event loop that awaits an answer: the
    // loop watches the line itself and reads it (wait() with no time, which leaves without telling
    // the reader), so that the answer reaches it without a hand-over between threads. The reader
    // rests meanwhile, and looks again when the loan ends, so that nothing waits on the line for
    // longer if the loop is busy elsewhere. Each lend() renews the loan.
    void lend(Time until) { lending.lend(until); }
    // Whether the line may be lent now: an answer is awaited (a write since the last take).
    bool lendable() const { return batches.running() && batches.answerAwaited(); }
    static constexpr Duration loan{1000};

    // A waiter's next step at `now`, its wait ending at `deadline` (none: no limit).
    WaiterStep waiter(Time now, std::optional<Time> deadline, Queue queue, Waiter& self);
    // A waiter that read the line itself has let go of it at `now`, with messages for it or
    // without. True: end or shorten the reader's rest (tell it).
    bool waiterLeft(Time now, bool withMessages);

    // Whether queued messages are held back: their consumer is not to be woken yet.
    bool holds() const { return batches.holds(); }
    // Whether a take that finds nothing changes anything: the reader rests, or a batch is being
    // timed. Lets an empty take skip the lock when it does not.
    bool emptyTakeCounts() const { return resting.has_value() || batches.timing(); }
    // Whether a write changes anything: it does unless an answer is awaited already.
    bool writeCounts() const { return !batches.answerAwaited(); }

    // When a batch taken at `take` is due: the first tick at least batchAge later.
    static Time dueAfter(Time take) { return ConsumerBatches::dueAfter(take); }

private:
    ReaderStep restUntil(Time until);

    const Duration lineGuard;
    const bool exact;
    ConsumerBatches batches;
    ReadPace pace;
    LineLoan lending;
    // The reader's rest.
    std::optional<Time> resting;  // the reader's rest ends then (Time::max(): when told)
    bool drainNext = false;       // the rest is for a batch: read all the line holds after it
    bool handedOver = false;      // the last step handed a batch over
};
