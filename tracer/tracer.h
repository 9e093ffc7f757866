#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "event_fd.h"
#include "frame_assembler.h"
#include "thread_handle.h"

// One serial connection: the device, a reader thread that decodes incoming frames into a
// queue, and a writer that packs and sends messages. Device problems are never thrown; they
// show as a false result from start() or as a one-line diagnostic on standard error.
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
    // open. Must only be called while no device is open.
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
    // Packs and writes one message; an empty message or a closed device sends nothing.
    void writeMessage(const Message& message);
    void writeMessage(const std::uint8_t* data, std::size_t size);

private:
    friend class ForkRegistry;

    void readLoop();
    void pause() const;
    // Waits up to `time` while the consumer has not taken what is queued; false when it did not wait.
    bool gather(std::chrono::microseconds time);
    void reportOpenFailure(int error) const;
    // Writes a whole frame; false with errno set when it could not.
    bool sendFrame(int handle, const std::uint8_t* frame, std::size_t size);
    // Waits until the device takes more bytes, or until a stop's grace period ends (ECANCELED).
    bool waitWritable(int handle);

    // Around fork(), called with no other thread inside the fork handlers.
    void prepareFork();
    void parentAfterFork();
    void childAfterFork();

    const std::string port;
    const std::uint32_t baud;
    std::mutex lifecycleMutex;  // serialises start() and stop()
    ThreadHandle readThread;
    std::mutex queueMutex;
    std::timed_mutex writeMutex;
    std::atomic<bool> running{false};
    FrameAssembler rxBuffer;  // guarded by queueMutex
    MessageQueue messageQueue;  // guarded by queueMutex
    // Whether the queue holds messages, readable without queueMutex: a consumer that polls an
    // empty queue must not contend with the reader for the lock. Written under queueMutex.
    std::atomic<bool> queued{false};
    // The reader waits here while packets gather (see gather()). Written under queueMutex.
    std::condition_variable gatherWake;
    std::atomic<bool> gathering{false};
    // Read by writers on other threads without a lock, hence atomic; closed only under writeMutex.
    std::atomic<int> fd{-1};
    // Rung by stop() to wake the reader and writers blocked on the device at once. Opened by
    // start() under writeMutex, and kept: writers wait on it while they hold writeMutex.
    EventFd wake;
    // While stop() runs: when a writer blocked on the device gives up (steady clock, ns).
    std::atomic<std::int64_t> cancelAt{noCancel};
    static constexpr std::int64_t noCancel = INT64_MAX;
};
