#pragma once

#include <chrono>

// A gap: the device went away while the tracer ran, and is opened again under the same port
// until it is back or the tracer is stopped. The reader thread drives this state machine and does
// what it answers; the times are data, so it holds no lock and reads no clock.
//
//   open ──lost(t)──▶ gone ──next(t ≥ try time)──▶ reopening ──tried(opened)──▶ open
//                      ▲                              │
//                      └──── tried(failed): the next try 0.1 s on ◀─┘
//
//   The first try comes 0.1 s after the loss: a device that hung up is rarely back sooner, and
//   the kernel frees the old one meanwhile. A try fails quietly, whatever the reason (the path
//   missing, the port busy with another program, refused): the device is expected away. A local
//   device is tried every 0.1 s, which costs next to nothing. A port another host serves backs
//   off as a dialer should, so that a server that refuses is not asked ten times a second for
//   ever: each failure doubles the wait, up to 2 s, each wait moved by up to a quarter either way
//   (`jitter`, given as data) so that many tracers that lost one server do not come back in step.
//   A new gap starts from 0.1 s again.
//   Stopped (the tracer's stop() came) in any state: nothing more is tried, and a line that
//   opened while stop() came is closed, not used. A line that goes again once opened is a new
//   loss, and says so again.
class ReopenPolicy {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    static constexpr std::chrono::milliseconds retry{100};
    static constexpr std::chrono::milliseconds longestRetry{2000};

    // `remote`: a port another host serves, tried with a backoff (above).
    explicit ReopenPolicy(bool remote = false) : remote(remote) {}

    enum class State { open, gone, reopening, stopped };

    struct Step {
        enum Kind {
            wait,  // until `until`, or until stop()
            open,  // try to open the port now, then tell tried()
            use,   // the line that opened is the device back: read it
            end,   // stopped: drop any line that opened, and end
        } kind;
        Time until{};
        bool operator==(const Step&) const = default;
    };

    // The device went away at `now`.
    void lost(Time now);
    // What to do at `now`, in a gap; `running`: stop() has not come.
    Step next(Time now, bool running);
    // A try that began at next()'s `open` ended at `now`, with the port open or not. `jitter`, in
    // [0, 1), moves a remote port's next wait (0.5: not at all).
    Step tried(Time now, bool opened, bool running, double jitter = 0.5);

    State state() const { return current; }

private:
    const bool remote;
    State current = State::open;
    Time tryAt{};
    int failures = 0;  // tries that failed in this gap
};
