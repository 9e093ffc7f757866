#include "receive/receiver.h"

#include <exception>
#include <string>

#include "os/diagnostics.h"

// The reader's side of the receiver for a loop that follows many lines (shared_reader.h): the
// steps of run(), one at a time, each woken by the loop instead of waited for here, so that the
// loop's one epoll wait stands for every line's poll, rest and pause.

void Receiver::follow() {
    pausedUntil.reset();
    loopStep = ask();
}

Receiver::Wanted Receiver::wanted() {
    Wanted wants;
    if (pausedUntil) {
        wants.until = pausedUntil;
        return wants;
    }
    switch (loopStep.kind) {
    case Step::watch:
        wants.line = true;
        wants.until = loopStep.until;
        break;
    case Step::read:
    case Step::drain:
        wants.line = true;
        wants.until = Clock::time_point::min();
        break;
    case Step::rest: {
        std::lock_guard lock(queueMutex);
        const auto end = policy.restEnd();
        wants.told = true;
        if (!end)
            wants.until = Clock::time_point::min();  // over already: ask again
        else if (*end != Clock::time_point::max())
            wants.until = *end;
        break;
    }
    }
    return wants;
}

const char* Receiver::turn(Line& from, bool readable, bool hungUp) {
    if (!isRunning) return nullptr;
    try {
        if (pausedUntil) {
            if (Clock::now() < *pausedUntil) return nullptr;
            pausedUntil.reset();
            loopStep = ask(false, true);
            return nullptr;
        }
        if (loopStep.kind == Step::rest) {
            std::lock_guard lock(queueMutex);
            const auto end = policy.restEnd();
            const auto now = Clock::now();
            if (end && (*end == Clock::time_point::max() || now < *end)) return nullptr;  // not over: a spurious ring
            loopStep = policy.reader(now, queueState(), waiterOwns);
            publish();
            return nullptr;
        }
        answer(from);
        const bool watching = loopStep.kind == Step::watch;
        if (watching && !readable) {
            if (loopStep.until && Clock::now() >= *loopStep.until) loopStep = ask();  // the held batch is due
            return nullptr;
        }
        const bool drain = loopStep.kind == Step::drain;
        const Outcome got = readLine(from, drain ? drainReads : 1, Who::reader, hungUp, drain ? nullptr : &loopStep);
        if (got.kind == Outcome::gone) return got.why;
        if (got.kind == Outcome::failed && watching) {
            // A file or FIFO that has ended, or a read that failed: look again after a while.
            pausedUntil = Clock::now() + readTimeout;
            return nullptr;
        }
        if (drain || got.kind != Outcome::read)
            loopStep = ask(drain && got.kind != Outcome::claimed, !drain && got.kind != Outcome::claimed);
        answer(from);
    } catch (const std::exception& e) {
        // Only a lock failure or a lack of memory gets here; the loop goes on.
        say(Said::readFailed, std::string("Tracer: read loop error: ") + e.what());
        pausedUntil = Clock::now() + readTimeout;
        loopStep = {Step::watch};
    }
    return nullptr;
}
