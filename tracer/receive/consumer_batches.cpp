/*
 * Times a busy consumer's next batch from its last take; no time means its wake is not held.
 */
#include "receive/consumer_batches.h"

ConsumerBatches::Time ConsumerBatches::dueAfter(Time take) {
    constexpr auto tick = std::chrono::duration_cast<Clock::duration>(batchTick).count();
    const auto due = (take + batchAge).time_since_epoch().count();
    // Rounds up to the grid: 12.3 ms becomes 13, 12 stays 12.
    return Time(Clock::duration((due + tick - 1) / tick * tick));
}

std::optional<ConsumerBatches::Time> ConsumerBatches::due(Time now, bool nearlyFull) const {
    if (!active || !lastTake || answer || nearlyFull) return std::nullopt;
    const Time at = dueAfter(*lastTake);
    if (now >= at) return std::nullopt;
    return at;
}
