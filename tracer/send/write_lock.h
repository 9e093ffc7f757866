#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "send/line_turns.h"

// The lock on a line: whoever waits for it gets it in turn (line_turns.h), so a thread that lets go
// and comes straight back never takes it before those already waiting. Lockable, for the standard
// guards; tryLockFor() is the writers' wait with a deadline.
class WriteLock {
public:
    void lock();
    // Only if nobody holds the line nor waits for it.
    bool try_lock();
    // Waits in turn, but gives up once one holder has kept the line for `patience` (or past the end
    // of a break it keeps the line for, and `patience` more); false then, and the queue goes on
    // without this waiter.
    bool tryLockFor(std::chrono::nanoseconds patience);
    void unlock();

    // The holder keeps the line until `until` on purpose (a break): waiters' deadlines wait for it.
    void keepUntil(std::chrono::steady_clock::time_point until);

    // In a forked child: the lock may have been copied while held or waited for by threads that
    // are not there.
    void afterFork();

private:
    std::mutex guard;  // guards `turns`, held only to look at them
    std::condition_variable turnPassed;
    LineTurns turns;
};
