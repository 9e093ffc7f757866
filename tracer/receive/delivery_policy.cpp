#include "receive/delivery_policy.h"

#include <algorithm>
#include <utility>

void DeliveryPolicy::stopped() {
    batches.stopped();
    resting.reset();
    drainNext = false;
    lending.end();
}

void DeliveryPolicy::read(Time now, const Read& sample, Queue queue) {
    // The first messages since a take: their consumer is woken when its batch is due.
    batches.queued(now, sample.first, queue.nearlyFull);
    if (sample.byReader) pace.read(now, sample.bytes, sample.full, sample.behind, !exact);
}

bool DeliveryPolicy::took(Time now, std::size_t count, bool waiterReads) {
    batches.took(now, count);
    if (count > 0) return false;
    // Batches are for a consumer that keeps finding messages; one that finds none waits for the
    // next, which it gets at once: the reader reads again at once, unless a waiter reads the line
    // or the line is lent.
    if (waiterReads || !resting || lending.lent(now)) return false;
    resting.reset();
    lending.expectNobody();
    return true;
}

bool DeliveryPolicy::wrote(Time) {
    if (!batches.wrote()) return false;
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
    const auto due = batches.settle(now, queue.nearlyFull);
    if (waiterReads) {
        // It batches itself. One that takes batches comes and goes every batchAge: rather than be
        // told each time it leaves, look again once the line's buffer could be half full. With
        // exact times it tells, for the line must not wait for the reader to look.
        drainNext = handedOver = false;
        pace.rests();
        return restUntil(due && !exact ? now + lineGuard : Time::max());
    }
    if (std::exchange(drainNext, false)) return {ReaderStep::drain};
    if (const auto until = lending.lent(now)) return restUntil(*until);
    if (const auto by = lending.expected(now)) {
        pace.rests();
        return restUntil(*by);
    }
    if (std::exchange(handedOver, false)) {
        // The batch just handed over is about to be taken, and the next is due a batch's time after
        // that take: rest until then rather than wake for its first message.
        if (!due && !queue.empty && batches.batching()) {
            pace.rests();
            return restUntil(dueAfter(now));
        }
        // Taken already: the next batch is read when it is due.
        if (due && queue.empty) {
            drainNext = true;
            pace.rests();
            return restUntil(*due);
        }
    }
    // The first message of a batch has come and is held: the rest of the batch comes with it,
    // each message read as it comes when times are exact.
    if (due && batches.holds() && exact) return {ReaderStep::watch, *due};
    if (due && batches.holds()) {
        drainNext = true;
        pace.rests();
        return restUntil(*due);
    }
    if (const auto until = pace.gather(now, !queue.empty)) return restUntil(*until);
    if (pace.again()) return {ReaderStep::read};
    pace.waits();
    return {ReaderStep::watch};
}

void DeliveryPolicy::drained() {
    batches.release();
    handedOver = !exact;
    pace.drained();
}

DeliveryPolicy::WaiterStep DeliveryPolicy::waiter(Time now, std::optional<Time> deadline, Queue queue, Waiter& self) {
    const bool active = batches.running();
    const bool over = !active || (deadline && now >= *deadline);
    const auto due = batches.settle(now, queue.nearlyFull);
    // When its time is up, one look at the line itself (what a wait with no time to wait does):
    // all the line holds now goes with the answer, and the reader need not wake for it.
    const bool look = over && active && !self.looked && self.reads;
    if (!look && !queue.empty && (!due || !batches.holds() || over)) {
        batches.release();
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
    if (const auto until = lending.lent(now)) {
        // The loop that borrowed the line looked at it: the reader rests on until the loan ends.
        // One that rested until told (the line was held) learns of that end, or sleeps past it.
        lending.expectNobody();
        const bool untold = resting == Time::max();
        if (resting) resting = *until;
        return untold;
    }
    if (withMessages) {
        // It is likely back soon with its next request: the reader rests a while longer rather
        // than wake for nothing, and is told only if it rests with no time set. With exact times
        // the line may wait for no longer than a loan. Otherwise a gather's time; and one that
        // keeps finding messages is back for its next batch when it is due: waking on its way
        // there would cost every batch a wake of the reader too; half the line buffer's fill time
        // stays safe.
        const Time by = now + (exact ? loan : batches.timing() ? lineGuard : gatherTime);
        lending.expect(by);
        if (resting != Time::max()) return false;
        resting = by;
        return true;
    }
    // One that leaves empty-handed hands the line back at once.
    lending.expectNobody();
    if (!resting) return false;
    resting.reset();
    return true;
}
