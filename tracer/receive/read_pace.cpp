#include "receive/read_pace.h"

#include <algorithm>
#include <utility>

namespace {

// Halvings of gatherTime at which the reader reads at once instead (under 0.5 ms).
constexpr int neverGather = 5;

}  // namespace

void ReadPace::read(Time now, std::size_t bytes, bool full, bool behind, bool gathers) {
    burst += bytes;
    readAtOnce = full;
    gatherUntil.reset();
    if (!behind || full || !gathers) return;
    // The consumer has not taken what the last read queued: a read now would buy it nothing.
    if (burst > lineBuffer / 2) slower = std::min(slower + 1, neverGather);
    if (burst < lineBuffer / 4) slower = std::max(slower - 1, 0);
    burst = 0;
    if (slower < neverGather) gatherUntil = now + gatherTime / (1 << slower);
}

std::optional<ReadPace::Time> ReadPace::gather(Time now, bool queued) {
    if (!gatherUntil) return std::nullopt;
    const Time until = *std::exchange(gatherUntil, std::nullopt);
    if (!queued || now >= until) return std::nullopt;
    readAtOnce = true;
    return until;
}
