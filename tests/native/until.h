#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Whether `condition` came true within `timeout` (generous: a loaded machine, a sanitizer build).
inline bool until(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
