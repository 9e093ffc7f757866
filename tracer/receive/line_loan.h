#pragma once

#include <chrono>
#include <optional>

// Whom the reader leaves the line to for a while: an event loop it is lent to until the loan
// ends, and a waiter that left with messages and is likely back soon with its next request. The
// reader rests meanwhile, rather than wake for nothing between their rounds.
class LineLoan {
public:
    using Time = std::chrono::steady_clock::time_point;

    void lend(Time until) { lentUntil = until; }
    // Until when the line is lent, while it is at `now`.
    std::optional<Time> lent(Time now) const { return now < lentUntil ? std::optional(lentUntil) : std::nullopt; }
    // A waiter left with messages and is likely back by `by`.
    void expect(Time by) { backBy = by; }
    // Until when the reader waits for that waiter, while it does at `now`.
    std::optional<Time> expected(Time now) const { return now < backBy ? std::optional(backBy) : std::nullopt; }
    void expectNobody() { backBy = {}; }
    void end() { lentUntil = backBy = {}; }

private:
    Time lentUntil{};  // the line is lent to an event loop until then
    Time backBy{};     // a waiter left with messages: likely back by then
};
