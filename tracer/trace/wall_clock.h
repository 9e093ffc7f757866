#pragma once

#include <time.h>

#include <cstdint>

// The wall clock in nanoseconds since the epoch, as Python's time.time_ns() reads it: what a trace's
// times are given in. The vDSO makes it a few tens of nanoseconds, cheap enough for every read.
inline std::int64_t wallNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
