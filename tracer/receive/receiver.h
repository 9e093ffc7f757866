#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "receive/delivery_policy.h"
#include "os/event_fd.h"
#include "receive/inbox.h"
#include "line/line.h"
#include "receive/line_watch.h"
#include "trace/message_queue.h"
#include "watch/watch_point.h"

class Writer;

// The receiving side of a tracer: one read path from the line to its consumer. The reader thread
// and a waiter that reads the line itself (as a program that polls the device would: a message
// then reaches it without a hand-over between threads) make the same read, under one claim on the
// line: read, stamp the bytes with the time, cut the frames, queue the messages, show them to the
// line's watchers, tell the delivery policy. The policy's answers say when the consumer is woken
// and when the reader rests; this class only does what they say.
//
// It is also where the rest of the trace goes: messages sent and the line's events
// are noted beside the messages for the consumer, and shown to the watchers.
//
// A waiter, in wait(), is in one of these states; whatever ends the wait (an answer, a signal, a
// failure, an exception) lets go of what it holds:
//
//   looking ──the line is free, connected, and both bells are there──▶ reading (the claim: it
//      │                                                               reads the line itself)
//      └──otherwise──▶ watching (the ready descriptor, readable once something is queued)
//   reading ──its read failed, or the line went (goneBell)──▶ watching, never reading again
//   reading ──(a traced consumer)──▶ reading and watching: an event noted meanwhile wakes it too
//
// Lock order: readMutex, then queueMutex; the watch point's lock is taken under neither by the
// reader, and under queueMutex by nobody.
class Receiver {
public:
    using Clock = std::chrono::steady_clock;
    enum class Waited { queued, nothing, interrupted, failed };

    // The line's read timeout (VTIME 1); also the longest the reader goes without looking whether
    // it was stopped.
    static constexpr std::chrono::milliseconds readTimeout{100};

    // `watchPoint`: where the line's watchers attach; the receiver accepts them as it watches the
    // line, and shows them every record of the trace. `writer`: sends the answers the line owes
    // its peer, for whoever read the line.
    // `loopBell`: the line is read by a loop that follows many (shared_reader.h) through turn(),
    // not by run(); a rest that ends when told rings it. Its waiters wait for the messages, never
    // reading the line themselves, and it is never lent: the loop reads each packet as it comes.
    Receiver(std::chrono::microseconds lineGuard, bool exactTimes, WatchPoint& watchPoint, Writer& writer,
             const EventFd* loopBell = nullptr)
        : policy(lineGuard, exactTimes), watchers(watchPoint), answering(writer), loopBell(loopBell) {}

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
    const char* run(Line& line);
    // The loop's side (see the constructor): follow() before the loop takes the line, then
    // wanted() says what the next turn() waits for, and turn() is one step of run()'s, woken as
    // its flags say: the reason when the line has gone, else null.
    struct Wanted {
        bool line = false;  // the line readable (or hung up)
        bool told = false;  // resting: a ring of the loop's bell
        std::optional<Clock::time_point> until;  // then, at the latest (min: at once)
    };
    void follow();
    Wanted wanted();
    const char* turn(Line& line, bool readable, bool hungUp);
    // Lets in the watchers that knock.
    void attachWatchers() { watchers.attach(); }
    // Waits until `until` or until stop() rings, attaching the watchers that come meanwhile; false
    // once stopped.
    bool pause(Clock::time_point until);

    // Every message queued since the last take, and how many the queue's bound dropped;
    // `withNoted`: the noted records too, in order with the messages. The first take with them
    // makes the consumer a traced one: from then on the messages sent are noted too, and the
    // line's events wake it.
    MessageQueue take(bool withNoted = false);
    // Hands back what a take brought once its consumer is done with it (see MessageQueue::recycle()).
    void recycle(MessageQueue&& spent);
    // The take of a consumer in an event loop whose lent line is readable (see lend()): what the
    // line holds now, read by the caller itself as wait() with no time would read it, and then
    // everything queued, taken at once. The ready descriptor is not signalled for what it reads.
    MessageQueue lookAndTake(bool withNoted);
    // Blocks until a message is queued for the consumer (`queued`), the deadline passes or the
    // tracer is stopped (`nothing`), or a signal comes (`interrupted`); `failed` with errno set
    // when there was nothing to wait on.
    Waited wait(std::optional<Clock::time_point> deadline);
    // See Inbox::descriptor().
    int readyDescriptor();
    // Lends the line to a consumer in an event loop that awaits an answer (see DeliveryPolicy::
    // lend()): a descriptor that is readable when the line is (see LineWatch), the same for the
    // receiver's life, after which lookAndTake() takes what came; -1 when no answer is awaited or
    // there is no line.
    int lend();
    // The consumer wrote a message: its answer is awaited.
    void wrote();

    // A message whose frame was handed to the line at `time`, and what happened on the line.
    void sent(std::int64_t time, std::span<const std::uint8_t> message);
    void happened(TraceRecord record);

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
    class Waiting;

    static constexpr std::size_t readChunk = 256;
    // A due batch takes all the line holds, in a bounded number of reads: a flood goes on.
    static constexpr int drainReads = 64;

    // The one read path. Reads `line` (`reads` buffers at most, while they come full), cuts the
    // frames and queues the messages, telling the policy. Needs the claim: the reader's, unless a
    // waiter holds it (`claimed`), or the waiter's own. The reader's next step comes in `next`.
    Outcome readLine(Line& line, int reads, Who who, bool hungUp, Step* next);
    // Sends what the line owes its peer (a Telnet server's requests), by whoever read it: the
    // reader, or a waiter while the reader rests. Needs the claim, not readMutex.
    void answer(Line& line);
    void consume(const std::uint8_t* bytes, std::size_t count, std::int64_t time, const DeliveryPolicy::Read& sample,
                 Step* next);
    // The reader's next step, once it `drained` a due batch or its read brought nothing
    // (`readNothing`); rest() rests first, as long as the policy says.
    Step ask(bool drained = false, bool readNothing = false);
    Step rest();
    // Ends the reader's rest: its condition variable, or the loop's bell.
    void tellReader();
    // A waiter lets go of the line, with messages for it or without.
    void release(bool withMessages);
    // Needs queueMutex.
    DeliveryPolicy::Queue queueState() const { return {!inbox.pending(), inbox.nearlyFull()}; }
    // Puts what the policy decided into effect for those who look without the lock. Needs queueMutex.
    void publish();

    std::mutex queueMutex;
    Inbox inbox;            // guarded by queueMutex
    DeliveryPolicy policy;  // guarded by queueMutex
    WatchPoint& watchers;
    Writer& answering;
    const EventFd* const loopBell;
    // The loop's turns: its step, and a pause after a failed read. Touched by the loop alone, and
    // by follow() before the loop takes the line.
    Step loopStep{};
    std::optional<Clock::time_point> pausedUntil;
    // Whether a take would find or change anything, and whether a write would: a consumer that
    // polls an empty queue, or a writer whose answer is awaited already, must not contend with the
    // reader for the lock. `notedCounts`: a take of the whole trace would find noted records.
    // Written under queueMutex.
    std::atomic<bool> takeCounts{false};
    std::atomic<bool> notedCounts{false};
    std::atomic<bool> writeCounts{true};
    std::atomic<bool> traced{false};  // the consumer takes the whole trace: messages sent are noted
    std::atomic<int> readyHanded{-1};  // the ready descriptor, once handed out
    // The claim on the line: held across every read and the decoding of what it brought, so that
    // bytes are decoded in the order they came. A waiter that reads the line holds the claim
    // between its reads too (`waiterOwns`, written under both locks, read under either); the
    // reader rests meanwhile.
    std::mutex readMutex;
    bool waiterOwns = false;
    bool quiet = false;  // a look that takes at once reads the line: the descriptor waits for the take
    std::condition_variable released;  // a waiter let go: for a stop or a gap that closes the line
    std::condition_variable restWake;  // the reader rests here; see DeliveryPolicy::restEnd()
    // `connected` is set before `running` by start() and cleared after it by stop(), so that a
    // closed line outside a gap never reads as one. Written under queueMutex.
    std::atomic<bool> isRunning{false};
    std::atomic<bool> isConnected{false};
    Line* line = nullptr;  // while connected; guarded by queueMutex
    LineWatch lending;     // the line, for a loop it is lent to; made at the first loan; guarded by queueMutex
    int bell = -1;         // rung by stop()
    // Rung when the line goes, so that a waiter reading it lets go. A waiter claims the line only
    // while both bells are there.
    EventFd goneBell;
};
