#include "tracer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <utility>

#include "diagnostics.h"
#include "fork_registry.h"
#include "port_name.h"

namespace {

// What a terminal's line discipline holds for a reader (N_TTY_BUF_SIZE).
constexpr std::size_t lineBuffer = 4096;
// Halvings of gatherTime below which the reader reads at once (under 0.5 ms).
constexpr int neverGather = 5;
// How long stop() lets a writer blocked on the device go on: long enough for a frame on a line
// that drains to finish, so that a healthy line never carries a cut frame.
constexpr auto writeGrace = std::chrono::milliseconds(300);

}  // namespace

std::chrono::microseconds Tracer::guardFor(std::uint32_t baud) {
    const std::uint64_t rate = lineRate(baud);
    // Ten bits on the line for each byte: a start bit, eight data bits, a stop bit.
    const std::int64_t half = rate == 0 ? 0 : static_cast<std::int64_t>(lineBuffer * 10 * 1'000'000 / 2 / rate);
    return std::clamp(std::chrono::microseconds(half), gatherTime, std::chrono::microseconds(100'000));
}

Tracer::Tracer(const std::string& port, std::uint32_t baud) : port(port), baud(baud), lineGuard(guardFor(baud)) {
    if (isUrl(port)) connectBell.open();  // without it, a connect waits out its bound
    ForkRegistry::add(this);
}

Tracer::~Tracer() {
    ForkRegistry::remove(this);
    stop();
}

bool Tracer::openPort() {
    std::string error;
    auto opened = openLine(port, baud, connectBell.get(), error);
    if (!opened) {
        reportOpenFailure(error);
        return false;
    }
    takeEarly(*opened);
    line = std::move(opened);
    fd = line->handle();
    return true;
}

void Tracer::takeEarly(Line& opened) {
    if (opened.early.empty()) return;
    consume(opened.early.data(), opened.early.size());
    opened.early = {};
}

bool Tracer::isOpen() const { return fd >= 0; }

void Tracer::closePort() {
    fd = -1;
    line.reset();
}

void Tracer::reportOpenFailure(const std::string& error) const {
    sayLine("Tracer: failed to open port \u201C" + port + "\u201D: " + error);
}

bool Tracer::start() {
    std::lock_guard life(lifecycleMutex);
    if (running) return true;  // in a gap too, where the reader opens the device
    // Any stop() that waits now, or from here on, calls the connect off.
    connectBell.clear();
    if (stopsWaiting > 0) connectBell.signal();
    const bool opened = fd < 0;
    if (opened && !openPort()) return false;
    if (wake.get() < 0) {
        std::lock_guard lock(writeMutex);
        wake.open();
    }
    if (lineBell.get() < 0) lineBell.open();
    bool wasStopped = false;
    {
        std::lock_guard lock(queueMutex);
        wasStopped = std::exchange(stopped, false);
        updateReady();
        connected = true;
    }
    running = true;
    try {
        readThread.start<Tracer, &Tracer::readLoop>(this);
    } catch (...) {
        running = false;
        {
            std::lock_guard lock(queueMutex);
            stopped = wasStopped;
            connected = false;
            updateReady();
        }
        if (opened) {
            std::lock_guard lock(writeMutex);
            closePort();
        }
        throw;
    }
    return true;
}

void Tracer::stop() {
    ++stopsWaiting;
    connectBell.signal();  // a start() connecting meanwhile gives up
    std::lock_guard life(lifecycleMutex);
    --stopsWaiting;
    const bool wasRunning = running.exchange(false);
    {
        std::lock_guard lock(queueMutex);
        resting = false;
        restUntil = {};
        // Whoever watches the ready descriptor, or waits, learns of the stop, and of every
        // message queued before it.
        stopped = stopped || wasRunning;
        holding = false;
        updateReady();
    }
    restWake.notify_all();
    // Writers blocked on the device get a grace period to finish their frame, then give up.
    cancelAt = steadyNanoseconds() + std::chrono::nanoseconds(writeGrace).count();
    wake.signal();
    readThread.join();
    {
        // A waiter reading the device has seen the stop too; the device closes once it has let go.
        std::unique_lock lock(queueMutex);
        deviceReleased.wait(lock, [this] { return !deviceClaimed; });
    }
    // Closed under the write lock, so that a writer never sees its descriptor closed (or its
    // number reused) in the middle of a frame.
    std::lock_guard lock(writeMutex);
    closePort();
    connected = false;
    wake.clear();
    cancelAt = noCancel;
}

std::vector<Message> Tracer::getMessages() { return takeMessages().toMessages(); }

MessageQueue Tracer::takeMessages() {
    MessageQueue taken;
    // Nothing queued and nobody to wake: no lock. (A message queued meanwhile is for the next call.)
    if (!queued.load(std::memory_order_acquire) && !resting.load(std::memory_order_relaxed) &&
        !findsMessages.load(std::memory_order_relaxed))
        return taken;
    bool waiting = false;
    {
        std::lock_guard lock(queueMutex);
        taken = messageQueue.take();
        queued.store(false, std::memory_order_relaxed);
        holding = false;
        // Batches are for a consumer that keeps finding messages; one that finds none wants the
        // next at once.
        if (taken.empty()) {
            lastTake = {};
        } else {
            lastTake = std::chrono::steady_clock::now();
            answerAwaited.store(false, std::memory_order_relaxed);
        }
        findsMessages.store(!taken.empty(), std::memory_order_relaxed);
        updateReady();
        // A consumer that asks and finds nothing waits for data: the reader reads again at once,
        // unless a waiter reads the device itself.
        waiting = taken.empty() && !deviceClaimed && resting.exchange(false);
        if (waiting) restUntil = {};
    }
    if (waiting) restWake.notify_one();
    if (taken.dropped() > 0)
        sayLine("Tracer: " + std::to_string(taken.dropped()) + " messages dropped while the queue was full");
    return taken;
}

void Tracer::readLoop() {
    std::fputs("Read loop\n", stdout);
    std::fflush(stdout);
    Line* from = line.get();  // changed by this thread alone, in a gap
    std::uint8_t buffer[readChunk];
    bool full = false;      // the last read filled the buffer: more is waiting
    bool gathered = false;  // packets were let gather: read without waiting first
    std::size_t burst = 0;  // bytes read since the last wait
    // Gathers last gatherTime >> slower: halved while one brings more than half of what the
    // line's read buffer holds (a fast line, or a flood, which is read at once), doubled back
    // while one brings little. A real line's packets gather in full; a flood is never slowed.
    int slower = 0;
    bool handedOver = false;  // the last pass handed a batch over
    while (running) {
        if (yieldDevice()) {
            full = gathered = false;
            continue;
        }
        if (const Held held = holdBatch(handedOver); held != Held::no) {
            // After a rest for the next batch, a pass reads the line (the consumer may be behind).
            handedOver = held == Held::due;
            if (handedOver) {
                // The batch is due: all the line brought meanwhile goes with it. A failure is for
                // the next pass to see.
                readSome(*from, true);
                std::lock_guard lock(queueMutex);
                releaseBatch();
            }
            full = gathered = false;
            continue;
        }
        handedOver = false;
        // Wait with a bound, so that `running` is seen promptly and stop() can ring. While data
        // streams in full chunks, or has just gathered, the wait is skipped.
        const bool waited = !full && !gathered;
        bool hungUp = false;  // poll() said so; a read tells whether anything came before it
        if (from->owesAnswers()) answerPeer();
        if (waited) {
            pollfd ready[2] = {{from->handle(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            const int events = ::poll(ready, 2, static_cast<int>(readTimeout.count()));
            if (events == 0 || (events < 0 && errno == EINTR) || ready[1].revents != 0) continue;
            if (events < 0) {  // the wait itself failed: pause rather than spin
                pause();
                continue;
            }
            hungUp = (ready[0].revents & (POLLHUP | POLLERR)) != 0;
        }
        if (waited) burst = 0;
        gathered = false;
        bool behind = false;  // the consumer has not taken what the last read queued
        const char* gone = nullptr;  // why the device has gone, when it has
        {
            std::lock_guard reading(readMutex);
            if (deviceClaimed) continue;  // a waiter reads it now
            const ssize_t count = from->read(buffer, sizeof buffer);
            const int error = errno;
            full = count == static_cast<ssize_t>(sizeof buffer);
            if (count > 0) {
                burst += static_cast<std::size_t>(count);
                behind = consume(buffer, static_cast<std::size_t>(count));
            } else if ((gone = from->gone(count, error, hungUp))) {
                // noticed below, out of the read lock
            } else if (count < 0 && (error == EAGAIN || error == EINTR)) {
                continue;  // nothing yet
            } else {
                // A file or FIFO that has ended, or a read that failed: look again after a while.
                if (waited) pause();
                continue;
            }
        }
        if (gone) {
            from = followGap(gone);
            if (!from) break;  // stopped in the gap
            full = gathered = false;
            slower = 0;
            continue;
        }
        if (behind && !full) {
            if (burst > lineBuffer / 2) slower = std::min(slower + 1, neverGather);
            if (burst < lineBuffer / 4) slower = std::max(slower - 1, 0);
            burst = 0;
            if (slower < neverGather) gathered = gather(gatherTime / (1 << slower));
        }
    }
}

bool Tracer::consume(const std::uint8_t* bytes, std::size_t count) {
    FrameAssembler::Dropped dropped;
    bool filled = false;  // the queue began to drop since it was last taken
    bool behind = false;
    try {
        std::lock_guard lock(queueMutex);
        const bool wasFull = messageQueue.dropped() > 0;
        behind = !messageQueue.empty();
        dropped = rxBuffer.feed(bytes, count, messageQueue);
        filled = !wasFull && messageQueue.dropped() > 0;
        // The first messages since a take: their consumer may be woken for them later, in a batch.
        if (!behind && !messageQueue.empty() && batchDue()) holding = true;
        queued.store(!messageQueue.empty(), std::memory_order_release);
        updateReady();
    } catch (const std::exception& e) {
        // Only a lock failure gets here; an exception must not end the process.
        sayLine(std::string("Tracer: read loop error: ") + e.what());
    }
    if (filled) std::cerr << "Tracer: queue full, oldest messages dropped\n";
    for (std::size_t i = 0; i < dropped.tooLong; ++i) std::cerr << "Tracer: frame too long, dropped\n";
    for (std::size_t i = 0; i < dropped.outOfMemory; ++i) std::cerr << "Tracer: out of memory, frame dropped\n";
    return behind;
}

// Waits one read timeout, or until stop() rings: a failing descriptor must not make the reader spin.
void Tracer::pause() const {
    pollfd rung{wake.get(), POLLIN, 0};
    ::poll(&rung, 1, static_cast<int>(readTimeout.count()));
}

void Tracer::prepareFork() { queueMutex.lock(); }

void Tracer::parentAfterFork() { queueMutex.unlock(); }

// The child has this one thread: no other can hold or wait for anything here. Locks that a
// parent thread may have held at the fork are made anew, the reader (which exists only in the
// parent) is forgotten, and only the child's own copies of the descriptors are closed.
void Tracer::childAfterFork() {
    queueMutex.unlock();
    std::construct_at(&readMutex);
    std::construct_at(&restWake);
    std::construct_at(&deviceReleased);
    resting = false;  // the queue copied at the fork stays, and `queued` with it
    restUntil = {};
    holding = false;
    restingUntilTold = false;
    waiterLeft = false;
    deviceClaimed = false;
    connected = false;
    // The ready descriptor was the parent's: the child's copy of the number gets one of its own,
    // which tells of the child's queue alone.
    ready.renew();
    readyOn = false;
    readyWaiters = 0;
    stopped = false;  // the parent's stop is not the child's: its descriptor tells of its queue alone
    updateReady();
    std::construct_at(&lifecycleMutex);
    std::construct_at(&writeMutex);
    running = false;
    readThread.forget();
    // Only this copy: the lock and the terminal's exclusive mode belong to the parent's open
    // device, which a release here would hand to any other opener.
    fd = -1;
    if (line) line->dropCopy();
    line.reset();
    wake.reset();
    connectBell.renew();
    lineBell.reset();
    cancelAt = noCancel;
}
