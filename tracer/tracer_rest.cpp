#include "tracer.h"

#include <chrono>
#include <exception>
#include <string>

#include "diagnostics.h"

// When the reader rests instead of reading: while packets gather for a consumer that is behind,
// until a batch is due, and while a waiter reads the device itself.

// While the consumer has not taken what is queued, a read now would buy it nothing: the reader
// lets the line's packets gather for a while, so that one read does the work of several. A
// consumer that asks and finds nothing (it waits for an answer) ends the rest, and so does stop().
bool Tracer::gather(std::chrono::microseconds time) {
    try {
        std::unique_lock lock(queueMutex);
        if (messageQueue.empty() || !running) return false;
        restUntil = std::max(restUntil, std::chrono::steady_clock::now() + time);
        rest(lock);
        return true;
    } catch (const std::exception& e) {
        sayLine(std::string("Tracer: read loop error: ") + e.what());
        return false;
    }
}

Tracer::Held Tracer::holdBatch(bool handedOver) {
    // Nothing to hold unless a consumer keeps finding messages: no lock on a busy line's pass.
    if (!findsMessages.load(std::memory_order_relaxed) || deviceClaimed.load(std::memory_order_relaxed)) return Held::no;
    try {
        std::unique_lock lock(queueMutex);
        const auto due = batchDue();
        if (!due) releaseBatch();
        if (deviceClaimed) return Held::no;  // a waiter reading the device batches itself
        if (handedOver && !due && !messageQueue.empty() && findsMessages) {
            // The batch just handed over is about to be taken, and the next is due a batch's
            // time after that take: rest until then rather than wake for its first message.
            restUntil = dueAfter(std::chrono::steady_clock::now());
            rest(lock);
            return Held::rested;
        }
        // The first message of a batch has come (or, in a batch's rhythm, the consumer has
        // taken the last one): the batch is read when due. Otherwise the line is watched as
        // ever, so that a request's answer, which ends any hold, is read the moment it comes;
        // while the consumer is behind, the gather decides.
        if (!due || !(holding || (handedOver && messageQueue.empty()))) return Held::no;
        restUntil = *due;
        rest(lock);
        return Held::due;
    } catch (const std::exception& e) {
        sayLine(std::string("Tracer: read loop error: ") + e.what());
        return Held::no;
    }
}

bool Tracer::yieldDevice() {
    // Read on every pass of a busy line: no lock unless a waiter has been at the device.
    if (!deviceClaimed.load(std::memory_order_relaxed) && !waiterLeft.load(std::memory_order_relaxed)) return false;
    try {
        std::unique_lock lock(queueMutex);
        if (!deviceClaimed && restUntil <= std::chrono::steady_clock::now()) waiterLeft = false;
        if (!running || (!deviceClaimed && !waiterLeft)) return false;
        rest(lock);
        return true;
    } catch (const std::exception& e) {
        sayLine(std::string("Tracer: read loop error: ") + e.what());
        return false;
    }
}

void Tracer::rest(std::unique_lock<std::mutex>& lock) {
    resting = true;
    while (running && resting) {
        if (std::chrono::steady_clock::now() < restUntil) {
            restWake.wait_until(lock, restUntil);
        } else if (deviceClaimed && batchDue()) {
            // A waiter that takes batches comes and goes every batchAge: rather than be told each
            // time it leaves, look again once the line's buffer could be half full.
            restUntil = std::chrono::steady_clock::now() + lineGuard;
        } else if (deviceClaimed) {
            // For as long as the waiter reads; it says when it leaves (see releaseDevice()).
            restingUntilTold = true;
            restWake.wait(lock);
            restingUntilTold = false;
        } else {
            break;
        }
    }
    resting = false;
}
