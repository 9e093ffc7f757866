#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "delivery_policy.h"
#include "event_fd.h"
#include "inbox.h"
#include "line.h"
#include "message_queue.h"

class Writer;

// The receiving side of a tracer: one read path from the line to its consumer. The reader thread
// and a waiter that reads the line itself (as a program that polls the device would: a message
// then reaches it without a hand-over between threads) make the same read, under one claim on the
// line: read, cut the frames, queue the messages, tell the delivery policy. The policy's answers
// say when the consumer is woken and when the reader rests; this class only does what they say.
class Receiver {
public:
    using Clock = std::chrono::steady_clock;
    enum class Waited { queued, nothing, interrupted, failed };

    // The line's read timeout (VTIME 1); also the longest the reader goes without looking whether
    // it was stopped.
    static constexpr std::chrono::milliseconds readTimeout{100};

    explicit Receiver(std::chrono::microseconds lineGuard) : policy(lineGuard) {}

    // The line is read from now on, what it brought while it was opened first; disconnect() ends
    // that once a waiter reading it has let go. `cut`: the stream was cut (a gap), so half a frame
    // from before it is dropped.
    void connect(Line& line);
    void disconnect(bool cut);
    // The tracer's start(): the reader runs from here on; `bell` is rung by stop(). Returns
    // whether it had been stopped, for unstart() when the reader could not be started after all.
    bool start(int bell);
    void unstart(bool wasStopped);
    // The tracer's stop(): the reader, rests and waits end, and whoever waits or watches learns of
    // the stop. Queued messages stay.
    void stop();
    bool running() const { return isRunning; }
    bool connected() const { return isConnected; }

    // The reader thread's body: reads `line` until it has gone (the reason) or stop() (null).
    // `writer` sends the answers the line owes its peer.
    const char* run(Line& line, Writer& writer);
    // Waits until `until` or until stop() rings; false once stopped.
    bool pause(Clock::time_point until) const;

    // Every message queued since the last take, and how many the queue's bound dropped.
    MessageQueue take();
    // Blocks until a message is queued for the consumer (`queued`), the deadline passes or the
    // tracer is stopped (`nothing`), or a signal comes (`interrupted`); `failed` with errno set
    // when there was nothing to wait on.
    Waited wait(std::optional<Clock::time_point> deadline);
    // See Inbox::descriptor().
    int readyDescriptor();
    // The consumer wrote a message: its answer is awaited.
    void wrote();

    // Around fork(), with no other thread in the fork handlers: the queue is copied whole, and
    // the child's copy is stopped, with fresh locks.
    void prepareFork() { queueMutex.lock(); }
    void parentAfterFork() { queueMutex.unlock(); }
    void childAfterFork();

private:
    using Step = DeliveryPolicy::ReaderStep;
    enum class Who { reader, waiter };
    struct Outcome {
        enum Kind { read, nothing, claimed, gone, failed } kind = nothing;
        const char* why = nullptr;  // gone: the line's reason
        int error = 0;              // failed, gone: the read's errno
    };

    static constexpr std::size_t readChunk = 256;
    // A due batch takes all the line holds, in a bounded number of reads: a flood goes on.
    static constexpr int drainReads = 64;

    // The one read path. Reads `line` (`reads` buffers at most, while they come full), cuts the
    // frames and queues the messages, telling the policy. Needs the claim: the reader's, unless a
    // waiter holds it (`claimed`), or the waiter's own. The reader's next step comes in `next`.
    Outcome readLine(Line& line, int reads, Who who, bool hungUp, Step* next);
    void consume(const std::uint8_t* bytes, std::size_t count, const DeliveryPolicy::Read& sample, Step* next);
    // The reader's next step, once it `drained` a due batch or its read brought nothing
    // (`readNothing`); rest() rests first, as long as the policy says.
    Step ask(bool drained = false, bool readNothing = false);
    Step rest();
    // A waiter lets go of the line, with messages for it or without.
    void release(bool withMessages);
    // Needs queueMutex.
    DeliveryPolicy::Queue queueState() const { return {inbox.empty(), inbox.nearlyFull()}; }
    // Puts what the policy decided into effect for those who look without the lock. Needs queueMutex.
    void publish();

    std::mutex queueMutex;
    Inbox inbox;            // guarded by queueMutex
    DeliveryPolicy policy;  // guarded by queueMutex
    // Whether a take would find or change anything, and whether a write would: a consumer that
    // polls an empty queue, or a writer whose answer is awaited already, must not contend with the
    // reader for the lock. Written under queueMutex.
    std::atomic<bool> takeCounts{false};
    std::atomic<bool> writeCounts{true};
    // The claim on the line: held across every read and the decoding of what it brought, so that
    // bytes are decoded in the order they came. A waiter that reads the line holds the claim
    // between its reads too (`waiterOwns`, written under both locks, read under either); the
    // reader rests meanwhile.
    std::mutex readMutex;
    bool waiterOwns = false;
    std::condition_variable released;  // a waiter let go: for a stop or a gap that closes the line
    std::condition_variable restWake;  // the reader rests here; see DeliveryPolicy::restEnd()
    // `connected` is set before `running` by start() and cleared after it by stop(), so that a
    // closed line outside a gap never reads as one. Written under queueMutex.
    std::atomic<bool> isRunning{false};
    std::atomic<bool> isConnected{false};
    Line* line = nullptr;  // while connected; guarded by queueMutex
    int bell = -1;         // rung by stop()
    // Rung when the line goes, so that a waiter reading it lets go. A waiter claims the line only
    // while both bells are there.
    EventFd goneBell;
};
