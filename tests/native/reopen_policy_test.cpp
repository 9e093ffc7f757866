// The gap's state machine as a table of events with fixed times: no device, no clock.
#include "reopen_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Step = ReopenPolicy::Step;
using State = ReopenPolicy::State;
using Time = ReopenPolicy::Time;

const Time zero = Time(std::chrono::seconds(1000));

struct Event {
    enum Kind { lost, next, tried } kind;
    std::chrono::milliseconds at;
    bool opened = false;   // tried: the port opened
    bool running = true;   // stop() has not come
    Step expected{};       // next, tried
    State after;
};

Event lost(std::chrono::milliseconds at) { return {Event::lost, at, false, true, {}, State::gone}; }
Event next(std::chrono::milliseconds at, Step expected, State after, bool running = true) {
    return {Event::next, at, false, running, expected, after};
}
Event tried(std::chrono::milliseconds at, bool opened, Step expected, State after, bool running = true) {
    return {Event::tried, at, opened, running, expected, after};
}
Step waitUntil(std::chrono::milliseconds at) { return {Step::wait, zero + at}; }
const Step tryOpen{Step::open}, use{Step::use}, end{Step::end};

struct Case {
    const char* what;
    std::vector<Event> events;
};

}  // namespace

TEST(ReopenPolicy, FollowsTheGapWithTimesAsData) {
    const std::vector<Case> cases = {
        {"the first try comes 0.1 s after the gap, and a device that is back is used",
         {lost(0ms), next(0ms, waitUntil(100ms), State::gone), next(99ms, waitUntil(100ms), State::gone),
          next(100ms, tryOpen, State::reopening), tried(102ms, true, use, State::open)}},
        {"then a try every 0.1 s after the last one failed, quietly, however long",
         {lost(0ms), next(100ms, tryOpen, State::reopening), tried(101ms, false, waitUntil(201ms), State::gone),
          next(150ms, waitUntil(201ms), State::gone), next(201ms, tryOpen, State::reopening),
          tried(3201ms, false, waitUntil(3301ms), State::gone), next(3301ms, tryOpen, State::reopening)}},
        {"a busy port is tried again, as a missing one is, until it is free",
         {lost(0ms), next(100ms, tryOpen, State::reopening), tried(100ms, false, waitUntil(200ms), State::gone),
          next(200ms, tryOpen, State::reopening), tried(200ms, true, use, State::open)}},
        {"stop() while waiting ends the gap",
         {lost(0ms), next(50ms, end, State::stopped, false), next(150ms, end, State::stopped)}},
        {"stop() while reopening: the line that opened is closed, not used",
         {lost(0ms), next(100ms, tryOpen, State::reopening), tried(130ms, true, end, State::stopped, false)}},
        {"stop() while a try fails ends the gap too",
         {lost(0ms), next(100ms, tryOpen, State::reopening), tried(130ms, false, end, State::stopped, false)}},
        {"gone again once opened: a new gap, from its own loss",
         {lost(0ms), next(100ms, tryOpen, State::reopening), tried(100ms, true, use, State::open), lost(105ms),
          next(105ms, waitUntil(205ms), State::gone), next(205ms, tryOpen, State::reopening)}},
    };
    for (const Case& c : cases) {
        ReopenPolicy policy;
        for (const Event& e : c.events) {
            const Time now = zero + e.at;
            const std::string where = std::string(c.what) + " at " + std::to_string(e.at.count()) + "ms";
            switch (e.kind) {
                case Event::lost: policy.lost(now); break;
                case Event::next: EXPECT_EQ(policy.next(now, e.running), e.expected) << where; break;
                case Event::tried: EXPECT_EQ(policy.tried(now, e.opened, e.running), e.expected) << where; break;
            }
            EXPECT_EQ(policy.state(), e.after) << where;
        }
    }
}

// A port another host serves: the waits between tries double from 0.1 s up to 2 s, each moved by
// its jitter, and a new gap starts from 0.1 s again.
TEST(ReopenPolicy, RemotePortsBackOffUpToTwoSeconds) {
    const struct {
        double jitter;
        std::vector<std::chrono::milliseconds> waits;  // after each failed try
    } cases[] = {
        {0.5, {200ms, 400ms, 800ms, 1600ms, 2000ms, 2000ms, 2000ms}},
        {0.0, {150ms, 300ms, 600ms, 1200ms, 1500ms, 1500ms}},
        {0.9, {240ms, 480ms, 960ms, 1920ms, 2000ms}},
    };
    for (const auto& c : cases) {
        ReopenPolicy policy(true);
        policy.lost(zero);
        Time now = zero;
        ASSERT_EQ(policy.next(now, true), waitUntil(100ms)) << "the first try, as for a local device";
        now += 100ms;
        for (const auto wait : c.waits) {
            ASSERT_EQ(policy.next(now, true), tryOpen);
            const Step step = policy.tried(now, false, true, c.jitter);
            ASSERT_EQ(step.kind, Step::wait);
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(step.until - now), wait)
                << "jitter " << c.jitter << ", wait " << wait.count() << "ms";
            now = step.until;
        }
        ASSERT_EQ(policy.next(now, true), tryOpen);
        ASSERT_EQ(policy.tried(now, true, true, c.jitter), use);
        policy.lost(now + 1s);
        EXPECT_EQ(policy.next(now + 1s, true), (Step{Step::wait, now + 1100ms})) << "once connected, a new gap starts from 0.1 s";
        ASSERT_EQ(policy.next(now + 1100ms, true), tryOpen);
        EXPECT_EQ(policy.tried(now + 1100ms, false, true, c.jitter).until - (now + 1100ms), c.waits.front())
            << "and backs off from the start";
    }
}
