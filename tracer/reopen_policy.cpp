#include "reopen_policy.h"

#include <algorithm>

void ReopenPolicy::lost(Time now) {
    current = State::gone;
    tryAt = now + retry;
    failures = 0;
}

ReopenPolicy::Step ReopenPolicy::next(Time now, bool running) {
    if (!running || current == State::stopped) {
        current = State::stopped;
        return {Step::end};
    }
    if (current != State::gone) return {Step::end};  // not in a gap: nothing to follow
    if (now < tryAt) return {Step::wait, tryAt};
    current = State::reopening;
    return {Step::open};
}

ReopenPolicy::Step ReopenPolicy::tried(Time now, bool opened, bool running, double jitter) {
    if (!running || current != State::reopening) {
        current = State::stopped;
        return {Step::end};
    }
    if (opened) {
        current = State::open;
        return {Step::use};
    }
    current = State::gone;
    ++failures;
    auto wait = std::chrono::duration_cast<Clock::duration>(retry);
    if (remote) {
        const auto doubled = retry * (std::int64_t{1} << std::min(failures, 5));
        const double moved = std::chrono::duration<double>(std::min<std::chrono::milliseconds>(doubled, longestRetry)).count() *
                             (0.75 + 0.5 * std::clamp(jitter, 0.0, 1.0));
        wait = std::min(std::chrono::duration_cast<Clock::duration>(
                            std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(moved))),
                        std::chrono::duration_cast<Clock::duration>(longestRetry));
    }
    tryAt = now + wait;
    return {Step::wait, tryAt};
}
