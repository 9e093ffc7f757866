#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "event_fd.h"
#include "frame_assembler.h"
#include "line.h"
#include "thread_handle.h"

// One serial connection: the device (see line.h: a local one, or a port served over the network), a reader thread that decodes incoming frames into a
// queue, and a writer that packs and sends messages. Device problems are never thrown; they
// show as a false result from start() or as a one-line diagnostic on standard error.
//
// A terminal that goes away while the reader runs (unplugged, hung up), or a lost connection, is a
// gap, not an end: the reader says so, closes the dead descriptor at once and opens the same port
// again until the device is back or stop() is called.
//
// Every member but the destructor may be called from any number of threads at once. After
// fork() the child's copy is stopped and closed (see fork_registry.h): it never touches the
// parent's reader, locks or connection, and start() opens the device anew.
class Tracer {
public:
    // `baud` is a speed code of the C library (B115200) or, when it is none, a rate in bits per second.
    Tracer(const std::string& port, std::uint32_t baud);
    ~Tracer();
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    // Opens the device in raw mode, for this tracer alone: another opener is refused while it is
    // open. Must only be called while no device is open. A remote port's connecting ends early
    // when stop() is called meanwhile.
    bool openPort();
    bool isOpen() const;
    // Must not be called while the reader runs.
    void closePort();

    // Opens the device when needed and starts the reader; false when the device cannot be opened.
    bool start();
    // Ends the reader and closes the device; queued messages stay. A writer still blocked on the
    // device after a short grace period gives up its frame, so this never waits on the line.
    void stop();
    // Every message received since the previous call, oldest first.
    std::vector<Message> getMessages();
    // The same, in the blocks they were queued in: what the bindings convert without a copy
    // per message. Reports how many messages the queue's bound dropped since the last take.
    MessageQueue takeMessages();
    // Whether the reader runs: from a start() that returned true until stop().
    bool isRunning() const { return running; }
    // Whether the device is open and read: from a start() that returned true until stop(), but
    // for the gaps in which the device was away.
    bool isConnected() const { return connected; }

    enum class Waited { queued, nothing, interrupted, failed };
    // Blocks until a message is queued (`queued`), the deadline passes or the tracer is stopped
    // (`nothing`, unless messages are queued by then), or a signal arrives (`interrupted`: the
    // caller handles it and may wait again). Returns at once when messages are queued or the
    // reader does not run. `failed` with errno set when no descriptor could be made to wait on.
    // The messages stay queued.
    Waited wait(std::optional<std::chrono::steady_clock::time_point> deadline);
    // A descriptor that is readable whenever messages are queued, and from a stop() until the
    // next start(), as a socket is at its end, so that a watcher also learns of the stop. It may
    // be readable when a take then finds nothing (another consumer was quicker). The same number
    // from the first call until destruction; -1 with errno set when none can be made.
    int readyDescriptor();

    // Packs and writes one message; an empty message or a closed device sends nothing, and a
    // message written in a gap is dropped with a line.
    void writeMessage(const Message& message);
    void writeMessage(const std::uint8_t* data, std::size_t size);

private:
    friend class ForkRegistry;

    static constexpr std::size_t readChunk = 256;
    // The line's read timeout (VTIME 1); also the longest the reader goes without looking at
    // `running`, and a writer without a doorbell at `cancelAt`.
    static constexpr auto readTimeout = std::chrono::milliseconds(100);
    // The longest the reader lets packets gather while the consumer is behind: eight packets of a
    // USB adapter, a fraction of what the line's buffers hold even at 3,000,000 baud.
    static constexpr auto gatherTime = std::chrono::microseconds(8000);
    // Delivery to waiters, moderated as a network card moderates its interrupts: a consumer that
    // keeps finding messages (its last take brought some, less than this ago, and it has neither
    // written nor found the queue empty since) is woken for the next ones this long after that
    // take, with all the line brought meanwhile; anyone else is woken at once. So a busy line
    // costs a wake per batch rather than per message, and a lone message or an answer none.
    // The wake comes on the tick after that (see dueAfter()): at most 12 ms after the take. A
    // waiting thread's wake costs several of the reader's; batches about as far apart as a
    // polling consumer's passes keep a thread per line near that consumer's cost and age.
    static constexpr auto batchAge = std::chrono::microseconds(11000);
    static constexpr auto batchTick = std::chrono::microseconds(1000);

    void readLoop();
    void pause() const;
    // A gap (see tracer_gap.cpp): says why the device went, lets go of it and opens the port
    // again until it is back, returning its line, or null once the reader is stopped.
    Line* followGap(const char* why);
    void letGo();
    Line* reopen();
    // Decodes bytes read from the device into the queue, with their diagnostics; true when the
    // consumer had not yet taken what was queued before them. Needs readMutex.
    bool consume(const std::uint8_t* bytes, std::size_t count);
    // A read of the device (a waiter's own), or of all it holds when `drain` (a batch that is
    // due); false when the device has failed.
    bool readSome(Line& from, bool drain = false);
    // Lets a waiter that read the device go, with or without messages for it.
    void releaseDevice(bool withMessages);
    // The reader rests while a waiter reads the device, and for a while after one has left with
    // messages (it is likely back soon); false when it did not rest.
    bool yieldDevice();
    // Rests up to `time` while the consumer has not taken what is queued; false when it did not.
    bool gather(std::chrono::microseconds time);
    // Rests until restUntil has passed and no waiter reads the device, or the rest is ended.
    void rest(std::unique_lock<std::mutex>& lock);
    // When the consumer is to be woken for its next messages, while that is later than now (see
    // batchAge). Needs queueMutex.
    std::optional<std::chrono::steady_clock::time_point> batchDue() const;
    static std::chrono::microseconds guardFor(std::uint32_t baud);
    static std::chrono::steady_clock::time_point dueAfter(std::chrono::steady_clock::time_point take);
    // The reader's side of it: `due` after resting until a batch was due (the caller reads all
    // the line holds and hands it over), `rested` after resting until the next batch is likely
    // due, `no` when there is no batch to wait for.
    enum class Held { no, due, rested };
    Held holdBatch(bool handedOver);
    // Ends a hold, so that the queued messages wake their consumer. Needs queueMutex.
    void releaseBatch();
    void reportOpenFailure(const std::string& error) const;
    // Decodes what a line brought while it was opened, before anything read from it.
    void takeEarly(Line& opened);
    // Sends the answers a line owes its peer, when the write lock is free; writers send them too.
    void answerPeer();
    static void reportGapWrite();
    // Whether the reader runs without a device. `running` is set after `connected` by start(),
    // and cleared before it by stop(), so a closed device outside a gap never reads as one.
    bool inGap() const { return running && !connected; }
    // Makes `ready` readable exactly while messages are queued or the reader was stopped, while
    // anybody may look at it. Needs queueMutex, as does openReady().
    void updateReady();
    bool openReady();
    // Writes a whole frame; false with errno set when it could not.
    bool sendFrame(Line& to, const std::uint8_t* frame, std::size_t size);
    // Waits until the device takes more bytes, or until a stop's grace period ends (ECANCELED).
    bool waitWritable(int handle);

    // Around fork(), called with no other thread inside the fork handlers.
    void prepareFork();
    void parentAfterFork();
    void childAfterFork();

    const std::string port;
    const std::uint32_t baud;
    // Half the time the line's read buffer takes to fill at its rate, within gatherTime and 0.1 s:
    // how long the reader may leave a line to a waiter that comes and goes.
    const std::chrono::microseconds lineGuard;
    std::mutex lifecycleMutex;  // serialises start() and stop()
    ThreadHandle readThread;
    std::mutex queueMutex;
    std::timed_mutex writeMutex;
    std::atomic<bool> running{false};
    std::atomic<bool> connected{false};  // written under queueMutex
    FrameAssembler rxBuffer;  // guarded by queueMutex
    MessageQueue messageQueue;  // guarded by queueMutex
    // Whether the queue holds messages, readable without queueMutex: a consumer that polls an
    // empty queue must not contend with the reader for the lock. Written under queueMutex.
    std::atomic<bool> queued{false};
    // One read of the device and its decoding at a time, so that bytes are decoded in the order
    // they came: the reader thread's, or a waiter's that reads the device itself.
    std::mutex readMutex;
    // A thread blocked in wait() reads the device itself, as a program that polls the line would:
    // a message then reaches it without a hand-over between threads. One waiter at a time; the
    // reader rests meanwhile. Written under queueMutex, read by the reader under readMutex.
    std::atomic<bool> deviceClaimed{false};
    std::condition_variable deviceReleased;  // for stop(), which closes the device after that
    // The reader rests here (see rest()): while packets gather, while a waiter reads the device,
    // and a while after. An empty take, a waiter that leaves empty-handed and stop() end it.
    // Written under queueMutex; `resting` is read without it.
    std::condition_variable restWake;
    std::atomic<bool> resting{false};
    std::chrono::steady_clock::time_point restUntil{};
    bool restingUntilTold = false;  // resting for a waiter that reads, with no time set
    std::atomic<bool> waiterLeft{false};  // with messages, lately: the reader rests till restUntil
    // See batchAge. Guarded by queueMutex, but for `answerAwaited`, which writers set.
    std::chrono::steady_clock::time_point lastTake{};  // of a take that brought messages; {} after an empty one
    std::atomic<bool> answerAwaited{false};  // written since that take
    std::atomic<bool> findsMessages{false};  // lastTake is set: an empty take has something to end
    bool holding = false;  // queued messages whose wake is held until the batch is due
    // What readyDescriptor() hands out, made by its first call or a waiter's; see updateReady()
    // for when it is kept up to date. Guarded by queueMutex, like the fields beside it.
    EventFd ready;
    bool readyOn = false;  // whether `ready` is signalled now
    bool readyShown = false;  // readyDescriptor() handed it out
    int readyWaiters = 0;  // waiters that poll it
    bool stopped = false;  // by stop(), since the reader last ran
    // The open line, set before `fd` (its descriptor) and replaced or closed only under writeMutex,
    // by start(), stop() and the reader in a gap. Writers use it under writeMutex, a waiter that
    // reads the device while its claim lasts. `fd` is read by writers on other threads without a
    // lock, hence atomic.
    std::unique_ptr<Line> line;
    std::atomic<int> fd{-1};
    // Rung by stop() before it waits for start() to end, so that a connect in progress gives up.
    // Only for ports that connect over the network. `stopsWaiting` counts the stop() calls that
    // wait for start(): one that rang before start() began still calls its connect off.
    EventFd connectBell;
    std::atomic<int> stopsWaiting{0};
    // Rung by stop() to wake the reader, writers blocked on the device and a waiter reading it
    // at once. Opened by start() under writeMutex, and kept: writers wait on it while they hold
    // writeMutex.
    EventFd wake;
    // Rung by the reader when the device has gone, so that a waiter reading it lets go. Opened
    // with `wake`; a waiter claims the device only while both are there.
    EventFd lineBell;
    static std::int64_t steadyNanoseconds();
    // While stop() runs: when a writer blocked on the device gives up (steady clock, ns).
    std::atomic<std::int64_t> cancelAt{noCancel};
    static constexpr std::int64_t noCancel = INT64_MAX;
};
