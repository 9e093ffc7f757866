#include "tracer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

// Waiting for messages: the ready descriptor that tells of the queue, and wait(), whose thread
// reads the line itself while the reader rests.

bool Tracer::readSome(Line& from, bool drain) {
    std::uint8_t buffer[readChunk];
    std::lock_guard reading(readMutex);
    // A batch that is due takes all the line holds (a bounded number of reads: a flood goes on).
    for (int reads = drain ? 64 : 1; reads > 0; --reads) {
        const ssize_t count = from.read(buffer, sizeof buffer);
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (count <= 0) return false;
        consume(buffer, static_cast<std::size_t>(count));
        if (count < static_cast<ssize_t>(sizeof buffer)) break;
    }
    return true;
}

void Tracer::releaseDevice(bool withMessages) {
    bool resume = false;
    {
        std::lock_guard lock(queueMutex);
        deviceClaimed = false;
        // A waiter that got its messages is likely back soon with the next request: the reader
        // rests a gather's time longer rather than wake for nothing, and is told only if it
        // rests without a time (once in that while, however many requests come and go). One
        // that leaves empty-handed hands the line back at once.
        if (withMessages) {
            // One that keeps finding messages is back for its next batch when it is due: waking
            // on its way there (at its due time, with a batch as long as a gather) would cost
            // every batch a wake of this thread too. Half the line buffer's fill time stays safe.
            restUntil = std::chrono::steady_clock::now() + (findsMessages ? lineGuard : gatherTime);
            waiterLeft = true;
            resume = restingUntilTold;
        } else {
            restUntil = {};
            resume = resting.exchange(false);
        }
    }
    if (resume) restWake.notify_one();
    deviceReleased.notify_all();  // for stop(), or a reader letting go of a device that has gone
}

std::chrono::steady_clock::time_point Tracer::dueAfter(std::chrono::steady_clock::time_point take) {
    // On the process's millisecond: busy lines that come due in the same one share a timer's
    // wake-up. A coarser grid would wake many waiting threads together, to queue for the
    // interpreter lock.
    constexpr auto tick = std::chrono::duration_cast<std::chrono::steady_clock::duration>(batchTick).count();
    const auto due = (take + batchAge).time_since_epoch().count();
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration((due + tick - 1) / tick * tick));
}

std::optional<std::chrono::steady_clock::time_point> Tracer::batchDue() const {
    if (lastTake == std::chrono::steady_clock::time_point{} || answerAwaited.load(std::memory_order_relaxed) ||
        messageQueue.nearlyFull() || !running)
        return std::nullopt;
    const auto due = dueAfter(lastTake);
    if (std::chrono::steady_clock::now() >= due) return std::nullopt;
    return due;
}

void Tracer::releaseBatch() {
    if (!holding) return;
    holding = false;
    updateReady();
}

void Tracer::updateReady() {
    // Kept up to date only while somebody may look at it: the number was handed out, or a
    // waiter polls it. A waiter that reads the device itself needs it not (nor its two calls).
    if (ready.get() < 0 || (!readyShown && readyWaiters == 0)) return;
    const bool on = (!messageQueue.empty() && !holding) || stopped;
    if (on == readyOn) return;
    if (on) {
        ready.signal();
    } else {
        ready.clear();
    }
    readyOn = on;
}

bool Tracer::openReady() {
    if (ready.get() >= 0) return true;
    if (!ready.open()) return false;
    readyOn = false;
    return true;
}

int Tracer::readyDescriptor() {
    std::lock_guard lock(queueMutex);
    if (!openReady()) return -1;
    readyShown = true;
    updateReady();
    return ready.get();
}

Tracer::Waited Tracer::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    bool claimed = false;   // this waiter reads the device itself
    bool mayClaim = true;   // not after the device failed under it: the reader's pauses deal with that
    bool counted = false;   // this waiter polls the ready descriptor instead (another reads the device)
    Waited result = Waited::nothing;
    bool batching = false;  // this waiter sleeps until its batch is due, then reads the line
    bool looked = false;    // at the deadline, this waiter read what the line held
    // A read of the line that failed: the waiter lets go, and the reader deals with the device.
    const auto readOrLetGo = [&](bool drain) {
        if (readSome(*line, drain)) return;
        const int error = errno;
        releaseDevice(false);
        claimed = mayClaim = false;
        errno = error;
    };
    for (;;) {
        bool lookNow = false;
        pollfd watched[3];
        nfds_t count = 3;
        std::optional<std::chrono::steady_clock::time_point> wakeAt = deadline;
        {
            // A claim must not come between the reader's read of the device and the decoding of
            // what it read: the waiter would find the queue empty, then wait on a device that has
            // nothing more to say while the message sits in the queue.
            std::unique_lock reading(readMutex, std::defer_lock);
            if (!claimed && mayClaim) reading.lock();
            std::lock_guard lock(queueMutex);
            const bool over = !running || (deadline && std::chrono::steady_clock::now() >= *deadline);
            const auto due = batchDue();
            if (!due) releaseBatch();
            // At the deadline, one look at the line itself (what a wait with no time to wait
            // does): all the line holds now goes with the answer, and the reader need not wake
            // for it.
            lookNow = over && running && !looked && mayClaim && (claimed || !deviceClaimed);
            // A batch not yet due is handed over when it is, or when the wait ends (a waiter
            // that only looks, with no time to wait, never waits for it).
            if (!lookNow && !messageQueue.empty() && (!due || !holding || over)) {
                releaseBatch();
                result = Waited::queued;
                break;
            }
            if (over && !lookNow) break;
            // The claim needs the bells that stop() and a gap ring: they tell the reading waiter to
            // let go. No claim in a gap: the reader opens the device again.
            if (!claimed && mayClaim && !deviceClaimed && connected && wake.get() >= 0 && lineBell.get() >= 0) {
                claimed = deviceClaimed = true;
                if (std::exchange(counted, false)) --readyWaiters;
            }
            if (lookNow && !claimed) {  // no bells to claim it with
                looked = true;
                continue;
            }
            batching = claimed && due && !lookNow;
            if (lookNow) {
                // below, out of the locks
            } else if (batching) {
                // The reader rests meanwhile; the line keeps what comes until then.
                watched[0] = {-1, 0, 0};
                watched[1] = {wake.get(), POLLIN, 0};
                watched[2] = {lineBell.get(), POLLIN, 0};
                if (!wakeAt || *due < *wakeAt) wakeAt = due;
            } else if (claimed) {
                watched[0] = {fd, POLLIN, 0};
                watched[1] = {wake.get(), POLLIN, 0};
                watched[2] = {lineBell.get(), POLLIN, 0};
            } else {
                if (!openReady()) {
                    result = Waited::failed;
                    break;
                }
                if (!std::exchange(counted, true)) ++readyWaiters;
                updateReady();
                watched[0] = {ready.get(), POLLIN, 0};  // readable from stop() on too
                count = 1;
            }
        }
        if (lookNow) {
            looked = true;
            readOrLetGo(true);
            continue;
        }
        timespec left{};
        if (wakeAt) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*wakeAt - std::chrono::steady_clock::now()).count();
            if (ns > 0) left = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        }
        const int events = ::ppoll(watched, count, wakeAt ? &left : nullptr, nullptr);
        if (events < 0) {
            result = errno == EINTR ? Waited::interrupted : Waited::failed;
            break;
        }
        if (batching && events == 0) {
            readOrLetGo(true);  // the batch is due: whatever the line brought meanwhile, in one go
        } else if (claimed && watched[2].revents != 0) {
            // The device has gone: the reader closes it once this waiter has let go.
            releaseDevice(false);
            claimed = false;
        } else if (claimed && watched[0].revents != 0) {
            readOrLetGo(false);
        }
    }
    const int error = errno;
    if (counted) {
        std::lock_guard lock(queueMutex);
        --readyWaiters;
    }
    if (claimed) releaseDevice(result == Waited::queued);
    errno = error;
    return result;
}
