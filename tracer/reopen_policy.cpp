#include "reopen_policy.h"

void ReopenPolicy::lost(Time now) {
    current = State::gone;
    tryAt = now + retry;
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

ReopenPolicy::Step ReopenPolicy::tried(Time now, bool opened, bool running) {
    if (!running || current != State::reopening) {
        current = State::stopped;
        return {Step::end};
    }
    if (opened) {
        current = State::open;
        return {Step::use};
    }
    current = State::gone;
    tryAt = now + retry;
    return {Step::wait, tryAt};
}
