#include "receive/delivery_policy.h"

#include <algorithm>
#include <utility>

namespace {

// Halvings of gatherTime at which the reader reads at once instead (under 0.5 ms).
constexpr int neverGather = 5;

}  // namespace

void DeliveryPolicy::stopped() {
    active = false;
    holding = false;
    resting.reset();
    drainNext = false;
    waiterBackBy = {};
    lentUntil = {};
}

DeliveryPolicy::Time DeliveryPolicy::dueAfter(Time take) {
    constexpr auto tick = std::chrono::duration_cast<Clock::duration>(batchTick).count();
    const auto due = (take + batchAge).time_since_epoch().count();
    return Time(Clock::duration((due + tick - 1) / tick * tick));
}

std::optional<DeliveryPolicy::Time> DeliveryPolicy::due(Time now, Queue queue) const {
    if (!active || !lastTake || answerAwaited || queue.nearlyFull) return std::nullopt;
    const Time at = dueAfter(*lastTake);
    if (now >= at) return std::nullopt;
    return at;
}

void DeliveryPolicy::read(Time now, const Read& sample, Queue queue) {
    // The first messages since a take: their consumer is woken when its batch is due.
    if (sample.first && due(now, queue)) holding = true;
    if (queue.nearlyFull) holding = false;
    if (!sample.byReader) return;
    burst += sample.bytes;
    readAtOnce = sample.full;
    gatherUntil.reset();
    if (sample.behind && !sample.full && !exact) {
        // The consumer has not taken what the last read queued: a read now would buy it nothing.
        if (burst > lineBuffer / 2) slower = std::min(slower + 1, neverGather);
        if (burst < lineBuffer / 4) slower = std::max(slower - 1, 0);
        burst = 0;
        if (slower < neverGather) gatherUntil = now + gatherTime / (1 << slower);
    }
}

bool DeliveryPolicy::took(Time now, std::size_t count, bool waiterReads) {
    holding = false;
    if (count > 0) {
        lastTake = now;
        answerAwaited = false;
        return false;
    }
    // Batches are for a consumer that keeps finding messages; one that finds none waits for the
    // next, which it gets at once: the reader reads again at once, unless a waiter reads the line
    // or the line is lent.
    lastTake.reset();
    if (waiterReads || !resting || now < lentUntil) return false;
    resting.reset();
    waiterBackBy = {};
    return true;
}

bool DeliveryPolicy::wrote(Time) {
    answerAwaited = true;
    if (!holding) return false;
    holding = false;
    // The reader rests until the held batch is due: it reads the line for the answer instead.
    if (!resting || !drainNext) return false;
    resting.reset();
    return true;
}

DeliveryPolicy::ReaderStep DeliveryPolicy::restUntil(Time until) {
    resting = until;
    return {ReaderStep::rest};
}

DeliveryPolicy::ReaderStep DeliveryPolicy::reader(Time now, Queue queue, bool waiterReads) {
    resting.reset();
    const auto due = this->due(now, queue);
    if (!due) holding = false;
    if (waiterReads) {
        // It batches itself. One that takes batches comes and goes every batchAge: rather than be
        // told each time it leaves, look again once the line's buffer could be half full. With
        // exact times it tells, for the line must not wait for the reader to look.
        drainNext = handedOver = readAtOnce = false;
        return restUntil(due && !exact ? now + lineGuard : Time::max());
    }
    if (std::exchange(drainNext, false)) return {ReaderStep::drain};
    if (now < lentUntil) return restUntil(lentUntil);
    if (now < waiterBackBy) {
        readAtOnce = false;
        return restUntil(waiterBackBy);
    }
    if (std::exchange(handedOver, false)) {
        // The batch just handed over is about to be taken, and the next is due a batch's time after
        // that take: rest until then rather than wake for its first message.
        if (!due && !queue.empty && lastTake && !answerAwaited) {
            readAtOnce = false;
            return restUntil(dueAfter(now));
        }
        // Taken already: the next batch is read when it is due.
        if (due && queue.empty) {
            drainNext = true;
            readAtOnce = false;
            return restUntil(*due);
        }
    }
    // The first message of a batch has come and is held: the rest of the batch comes with it,
    // each message read as it comes when times are exact.
    if (due && holding && exact) return {ReaderStep::watch, *due};
    if (due && holding) {
        drainNext = true;
        readAtOnce = false;
        return restUntil(*due);
    }
    if (gatherUntil) {
        const Time until = *std::exchange(gatherUntil, std::nullopt);
        if (!queue.empty && now < until) {
            readAtOnce = true;
            return restUntil(until);
        }
    }
    if (readAtOnce) return {ReaderStep::read};
    burst = 0;
    return {ReaderStep::watch};
}

void DeliveryPolicy::drained() {
    holding = false;
    handedOver = !exact;
    readAtOnce = false;
    gatherUntil.reset();
}

DeliveryPolicy::WaiterStep DeliveryPolicy::waiter(Time now, std::optional<Time> deadline, Queue queue, Waiter& self) {
    const bool over = !active || (deadline && now >= *deadline);
    const auto due = this->due(now, queue);
    if (!due) holding = false;
    // When its time is up, one look at the line itself (what a wait with no time to wait does):
    // all the line holds now goes with the answer, and the reader need not wake for it.
    const bool look = over && active && !self.looked && self.reads;
    if (!look && !queue.empty && (!due || !holding || over)) {
        holding = false;
        return {WaiterStep::queued, {}};
    }
    if (over && !look) return {WaiterStep::nothing, {}};
    if (look) {
        self.looked = true;
        return {WaiterStep::look, {}};
    }
    // A batch not yet due is read when it is, or when the wait ends; with exact times the waiter
    // reads each packet as it comes meanwhile.
    if (self.reads && due) return {exact ? WaiterStep::watch : WaiterStep::batch, deadline ? std::min(*deadline, *due) : *due};
    return {WaiterStep::watch, deadline};
}

bool DeliveryPolicy::waiterLeft(Time now, bool withMessages) {
    if (now < lentUntil) {
        // The loop that borrowed the line looked at it: the reader rests on until the loan ends.
        // One that rested until told (the line was held) learns of that end, or sleeps past it.
        waiterBackBy = {};
        const bool untold = resting == Time::max();
        if (resting) resting = lentUntil;
        return untold;
    }
    if (withMessages) {
        // It is likely back soon with its next request: the reader rests a while longer rather
        // than wake for nothing, and is told only if it rests with no time set. With exact times
        // the line may wait for no longer than a loan. Otherwise a gather's time; and one that
        // keeps finding messages is back for its next batch when it is due: waking on its way
        // there would cost every batch a wake of the reader too; half the line buffer's fill time
        // stays safe.
        waiterBackBy = now + (exact ? loan : lastTake ? lineGuard : gatherTime);
        if (resting != Time::max()) return false;
        resting = waiterBackBy;
        return true;
    }
    // One that leaves empty-handed hands the line back at once.
    waiterBackBy = {};
    if (!resting) return false;
    resting.reset();
    return true;
}
