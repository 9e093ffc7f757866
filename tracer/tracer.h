#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "line/local/device_identity.h"
#include "os/event_fd.h"
#include "os/fork_registry.h"
#include "receive/receiver.h"
#include "receive/shared_reader.h"
#include "os/thread_handle.h"
#include "reopen_policy.h"
#include "watch/watch_point.h"
#include "send/writer.h"

class NetworkOpening;
struct addrinfo;

// One serial connection: the device (see line.h: a local one, or a port served over the network),
// a reader thread that decodes incoming frames into a queue (receiver.h), and a writer that packs
// and sends messages (writer.h). This class wires them: it opens and closes the line, starts and
// stops the reader, and follows the device through a gap. Device problems are never thrown; they
// show as a false result from start() or as a one-line diagnostic on standard error.
//
// A terminal that goes away while the reader runs (unplugged, hung up), or a lost connection, is a
// gap, not an end: the reader says so, closes the dead descriptor at once and opens the same port
// again until the device is back or stop() is called (reopen_policy.h). Back means that device:
// another one under the path is said once and left alone (device_identity.h).
//
// Every message received carries the time it arrived, every message sent the time its frame was
// handed to the line, and what happens on the line (a gap, a change of the lines, a break) is an
// event with its time: the consumer takes them in order with the messages (takeMessages(true)),
// and other processes of the same user may watch the line while this tracer holds it (see
// watch_point.h).
//
// Made with a shared reader, the tracer's line is read by that reader's one thread, beside the
// lines of its other tracers, instead of by a thread of its own; everything else is as above. A
// gap is followed on that thread too, in steps that never wait: the reopen's backoff is the
// tracer's deadline there, and a remote port's connect and negotiation are followed by its epoll.
//
// Every member but the destructor may be called from any number of threads at once. After
// fork() the child's copy is stopped and closed: it never touches the parent's reader, locks or
// connection, and start() opens the device anew.
class Tracer {
public:
    using Waited = Receiver::Waited;

    // `baud` is a speed code of the C library (B115200) or, when it is none, a rate in bits per
    // second; `options` say how the line is opened (see LineOptions). `exactTimes`: the line is read
    // as each packet comes, so that every message is stamped when it arrived; without, the reader
    // rests while packets gather (see DeliveryPolicy), which costs less on many busy lines.
    // `sysfs`: where the system tells who a local device is (a test gives a tree of its own).
    // `shared`: the reader that reads the line (see above); none: a reader thread of its own.
    Tracer(const std::string& port, std::uint32_t baud, const LineOptions& options = {}, bool exactTimes = true,
           std::string sysfs = "/sys", std::shared_ptr<SharedReader> shared = {});
    ~Tracer();
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    // Opens the device in raw mode, for this tracer alone: another opener is refused while it is
    // open. Must only be called while no device is open. A remote port's connecting ends early
    // when stop() is called meanwhile.
    bool openPort();
    bool isOpen() const { return writer.isOpen(); }
    // Must not be called while the reader runs.
    void closePort() { writer.closeLine(false); }

    // Opens the device when needed and starts the reader; false when the device cannot be opened.
    bool start();
    const std::string& portName() const { return port; }
    // Why the last start() could not open the device; none after one that could (or before any).
    std::optional<OpenError> startError() const {
        std::lock_guard lock(startErrorMutex);
        return lastStartError;
    }
    // Ends the reader and closes the device; queued messages stay. A writer still blocked on the
    // device after a short grace period gives up its frame, so this never waits on the line.
    void stop();
    // Every message received since the previous call, oldest first.
    std::vector<Message> getMessages() {
        MessageQueue taken = takeMessages();
        std::vector<Message> messages = taken.toMessages();
        recycle(std::move(taken));
        return messages;
    }
    // The same, in the blocks they were queued in, each with the time it arrived: what the
    // bindings convert without a copy per message. Reports how many messages the queue's bound
    // dropped since the last take. `withNoted`: the whole trace, the line's events and (from the
    // first such take on) the messages sent too, in order with them.
    MessageQueue takeMessages(bool withNoted = false) { return told(receiver.take(withNoted)); }
    // Hands a take's messages back once they have been copied out, so that their storage holds
    // the next ones (optional: a take not handed back is simply freed).
    void recycle(MessageQueue&& taken) { receiver.recycle(std::move(taken)); }
    // Whether the reader runs: from a start() that returned true until stop().
    bool isRunning() const { return receiver.running(); }
    // Whether the device is open and read: from a start() that returned true until stop(), but
    // for the gaps in which the device was away.
    bool isConnected() const { return receiver.connected(); }

    // Blocks until a message is queued (`queued`), the deadline passes or the tracer is stopped
    // (`nothing`, unless messages are queued by then), or a signal arrives (`interrupted`: the
    // caller handles it and may wait again). Returns at once when messages are queued or the
    // reader does not run. `failed` with errno set when no descriptor could be made to wait on.
    // The messages stay queued.
    Waited wait(std::optional<std::chrono::steady_clock::time_point> deadline) { return receiver.wait(deadline); }
    // A descriptor that is readable whenever messages are queued, and from a stop() until the
    // next start(), as a socket is at its end, so that a watcher also learns of the stop. It may
    // be readable when a take then finds nothing (another consumer was quicker). The same number
    // from the first call until destruction; -1 with errno set when none can be made.
    int readyDescriptor() { return receiver.readyDescriptor(); }
    // See Receiver::lend(): the line's descriptor for an event loop awaiting an answer, or -1;
    // and the take of that loop once the line is readable (Receiver::lookAndTake()).
    int lendLine() { return receiver.lend(); }
    MessageQueue lookAndTake(bool withNoted) { return told(receiver.lookAndTake(withNoted)); }

    // Packs and writes one message; an empty message or a closed device sends nothing, and a
    // message written in a gap is dropped with a line.
    void writeMessage(const Message& message) { writeMessage(message.data(), message.size()); }
    void writeMessage(const std::uint8_t* data, std::size_t size);

    // Line control, in order with the messages written: DTR and/or RTS (none: as it is) in one
    // step, now and after every later open; the modem lines where they can be known; a break of
    // `length` that cuts no frame. A change the line refuses is a line on standard error; one it
    // makes is an event of the trace.
    void setModemLines(std::optional<bool> dtr, std::optional<bool> rts);
    ModemLines modemLines() { return writer.modemLines(); }
    void sendBreak(std::chrono::microseconds length);

private:
    // Says how many messages the queue's bound dropped, if it dropped any, and hands `taken` on.
    static MessageQueue told(MessageQueue taken);
    void readLoop();
    // A gap, in steps (tracer_gap.cpp): says why the device went, lets go of it and opens the port
    // again until it is back or the reader is stopped. Followed by whichever reader reads the line.
    class Gap {
    public:
        using Clock = std::chrono::steady_clock;
        explicit Gap(Tracer& tracer);
        ~Gap();
        Gap(const Gap&) = delete;
        Gap& operator=(const Gap&) = delete;
        // Where it is after a step: waiting for the next try (`until`), in a remote port's try
        // (waiting for `handle`, writable when `writable`, or `until`), back on `line`, or ended.
        struct Next {
            enum Kind { wait, trying, back, ended } kind = ended;
            Clock::time_point until{};
            int handle = -1;
            bool writable = false;
            Line* line = nullptr;
        };
        // The device went: said and noted, and its line let go of at once.
        void enter(const char* why);
        // The next step: a try once it is due, or the next step of the one in progress (`ready`: its
        // descriptor is as it wanted). `stepped`: a remote port's try goes on in steps rather than
        // being waited for.
        Next step(bool ready, bool stepped);
        // Stopped in the gap: nothing of the device or of a try stays held.
        Next quit();
        bool active() const { return inGap; }
        // A forked child's copy of a try's connection is closed, the connection left to the parent.
        void afterFork();

    private:
        Next takeBack(std::unique_ptr<Line> opened);
        Next trying() const;

        Tracer& tracer;
        std::optional<ReopenPolicy> policy;
        std::unique_ptr<NetworkOpening> opening;  // a remote port's try, in steps
        bool toldAnother = false;
        bool inGap = false;
    };
    // The tracer as the shared reader steps it: its line's turns, and its gaps.
    class Follower final : public SharedReader::Member {
    public:
        explicit Follower(Tracer& tracer) : tracer(tracer) {}
        Wants wants() override;
        bool step(bool readable, bool hungUp, bool watched) override;
        Line* line = nullptr;  // set before it joins the reader
        Gap::Next where;       // in a gap: what its last step left
    private:
        Tracer& tracer;
    };
    // The gap of the reader of its own: its steps, waited for in turn. The line back, or null
    // once the reader is stopped.
    Line* followGap(const char* why);
    // Lets the line be watched while the reader runs.
    void openWatch(const Line& line);

    static void prepareFork(void* tracer);
    static void parentAfterFork(void* tracer);
    static void childAfterFork(void* tracer);

    const std::string port;
    const std::uint32_t baud;
    // A local port's device since the last open: set by start(), and in a gap by the reader.
    FollowedDevice followed;
    std::mutex lifecycleMutex;  // serialises start() and stop()
    // Read without lifecycleMutex, which a remote port's connect holds for seconds.
    mutable std::mutex startErrorMutex;
    std::optional<OpenError> lastStartError;  // guarded by startErrorMutex
    // The reader of its own; none on a shared reader.
    ThreadHandle readThread;
    const std::shared_ptr<SharedReader> shared;
    // A remote port's host as start() last looked it up: the addresses a gap's tries on a shared
    // reader connect to, for its loop must not wait for a name server. Written by start() alone.
    std::shared_ptr<const addrinfo> hostAddresses;
    Gap gap{*this};  // touched by the reader alone, and by stop() once the reader has ended
    WatchPoint watchPoint;  // open while the reader runs
    Receiver receiver;      // the trace's records go there, also those of what the writer did
    Writer writer;
    // Rung by stop() to wake the reader, writers blocked on the line and a waiter reading it at
    // once. Opened with the first line, and kept: writers wait on it while they hold the write lock.
    EventFd stopBell;
    // Rung by stop() before it waits for start() to end, so that a connect in progress gives up.
    // Only for ports that connect over the network. `stopsWaiting` counts the stop() calls that
    // wait for start(): one that rang before start() began still calls its connect off.
    EventFd connectBell;
    std::atomic<int> stopsWaiting{0};
    Follower follower{*this};
    ForkRegistration forkHooks{this, {&prepareFork, &parentAfterFork, &childAfterFork}};
};
