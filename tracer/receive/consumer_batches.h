#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

// When the consumer is woken for the messages queued for it: at once on a quiet line, in batches
// on a busy one, as a network card moderates its interrupts. A consumer that keeps finding
// messages (its last take brought some, and it has neither written nor taken and found nothing
// since) is woken for the next ones on the first tick at least batchAge after that take, with all
// the line brought meanwhile. Anyone else is woken at once. Nothing is held once the queue is half
// way to its bound, or once stopped. A state machine fed events that carry their own times.
class ConsumerBatches {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    using Duration = std::chrono::microseconds;

    // A waiting thread's wake costs several of the reader's: batches about as far apart as a
    // polling consumer's passes keep a thread per line near that consumer's cost and age.
    static constexpr Duration batchAge{11000};
    // Due times fall on this grid, so that busy lines due in the same millisecond share a timer's
    // wake-up. A coarser one would wake many waiting threads together, to queue for the
    // interpreter lock.
    static constexpr Duration batchTick{1000};

    // When a batch taken at `take` is due: the first tick at least batchAge later.
    static Time dueAfter(Time take);

    // The tracer started, or stopped: before and after, nothing is held.
    void started() { active = true; }
    void stopped() {
        active = false;
        holding = false;
    }

    // When the consumer is to be woken for its next messages, while that is later than `now`;
    // `nearlyFull`: the queue is past half of its bound.
    std::optional<Time> due(Time now, bool nearlyFull) const;
    // The same, and a batch no longer due is let go.
    std::optional<Time> settle(Time now, bool nearlyFull) {
        const auto at = due(now, nearlyFull);
        if (!at) holding = false;
        return at;
    }
    // Messages were queued at `now`; `first`: into an empty queue, the first since a take.
    void queued(Time now, bool first, bool nearlyFull) {
        if (first && due(now, nearlyFull)) holding = true;
        if (nearlyFull) holding = false;
    }
    // A take at `now` found `count` messages.
    void took(Time now, std::size_t count) {
        holding = false;
        if (count > 0) {
            lastTake = now;
            answer = false;
        } else {
            lastTake.reset();
        }
    }
    // A message was written: its answer is awaited, and goes at once. True: a held batch was let go.
    bool wrote() {
        answer = true;
        const bool wasHolding = holding;
        holding = false;
        return wasHolding;
    }
    // Held messages go now.
    void release() { holding = false; }

    // Whether queued messages are held back: their consumer is not to be woken yet.
    bool holds() const { return holding; }
    // Whether the consumer keeps finding messages: a batch is being timed.
    bool timing() const { return lastTake.has_value(); }
    // Whether the consumer, having taken a batch, awaits no answer: its next batch is timed.
    bool batching() const { return lastTake && !answer; }
    bool answerAwaited() const { return answer; }
    bool running() const { return active; }

private:
    bool active = false;
    std::optional<Time> lastTake;  // of a take that brought messages; none after one that found none
    bool answer = false;           // a message was written since that take
    bool holding = false;          // queued messages whose wake is held until the batch is due
};
