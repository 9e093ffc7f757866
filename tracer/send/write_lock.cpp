#include "send/write_lock.h"

#include <memory>

namespace {

auto now() { return std::chrono::steady_clock::now(); }

}  // namespace

void WriteLock::lock() {
    std::unique_lock hold(guard);
    const LineTurns::Ticket mine = turns.draw(now());
    turnPassed.wait(hold, [&] { return turns.isTurn(mine); });
}

bool WriteLock::try_lock() {
    std::lock_guard hold(guard);
    return turns.take(now()).has_value();
}

bool WriteLock::tryLockFor(std::chrono::nanoseconds patience) {
    std::unique_lock hold(guard);
    const auto came = now();
    const LineTurns::Ticket mine = turns.draw(came);
    for (;;) {
        if (turns.isTurn(mine)) return true;
        // Read anew at each wake: the line may have changed hands, or its holder begun a break.
        const auto giveUp = turns.giveUpAt(came, patience);
        const auto at = now();
        if (at >= giveUp) {
            turns.leave(mine, at);
            return false;
        }
        turnPassed.wait_until(hold, giveUp);
    }
}

void WriteLock::unlock() {
    std::lock_guard hold(guard);
    turns.pass(now());
    // Each waiter looks whether its ticket came up; a few waiters at most, so all are woken (none
    // when the line is free: nobody waits). Rung under the guard: the next holder may destroy the
    // lock as soon as it has the line.
    if (!turns.free()) turnPassed.notify_all();
}

void WriteLock::keepUntil(std::chrono::steady_clock::time_point until) {
    std::lock_guard hold(guard);
    turns.keepUntil(until);
}

void WriteLock::afterFork() {
    std::construct_at(&guard);
    std::construct_at(&turnPassed);
    turns = LineTurns{};
}
