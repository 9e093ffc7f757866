#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_fd.h"
#include "frame_assembler.h"

// One serial connection: the device, a reader thread that decodes incoming frames into a
// queue, and a writer that packs and sends messages. Device problems are never thrown; they
// show as a false result from start() or as a one-line diagnostic on standard error.
class Tracer {
public:
    Tracer(const std::string& port, std::uint32_t baud);
    ~Tracer();
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    // Opens the device in raw mode. Must only be called while no device is open.
    bool openPort();
    bool isOpen() const;
    // Must not be called while the reader runs.
    void closePort();

    // Opens the device when needed and starts the reader; false when the device cannot be opened.
    bool start();
    // Ends the reader and closes the device; queued messages stay.
    void stop();
    // Every message received since the previous call, oldest first.
    std::vector<Message> getMessages();
    // Packs and writes one message; an empty message or a closed device sends nothing.
    void writeMessage(const Message& message);

private:
    void readLoop();
    void pause() const;
    void closeDevice();

    const std::string port;
    const std::uint32_t baud;
    std::thread readThread;
    std::mutex queueMutex;
    std::timed_mutex writeMutex;
    std::atomic<bool> running{false};
    FrameAssembler rxBuffer;  // guarded by queueMutex
    std::deque<Message> messageQueue;  // guarded by queueMutex
    // Read by writers on other threads without a lock, hence atomic; closed only under writeMutex.
    std::atomic<int> fd{-1};
    // Wakes the reader at once when stop() clears `running`, instead of at its next timeout.
    EventFd wake;
};
