/*
 * Builds nine pty-backed tracers on one shared reader and checks that eight of them deliver a
 * numbered stream intact while the ninth misbehaves. The constructor starts nothing, so a test
 * must start the tracers before it calls the streaming check. That check writes from one thread
 * per healthy line, runs the test's fault on another, and collects the messages on the calling
 * thread until every line is complete or the time runs out.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <termios.h>

#include "frame_of.h"
#include "pty_pair.h"
#include "tracer.h"
#include "trace/wall_clock.h"
#include "until.h"

// Many tracers on one shared reader: healthy lines that stream numbered messages beside one more
// line, which a test puts at fault.

inline Message numbered(std::uint32_t n) {
    // Only the low 16 bits survive: 299 is 0x012B, so it goes out as 01 2B 55 AA and reads back as
    // 1 * 256 + 43.
    return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0x55, 0xAA};
}

inline std::uint32_t numberOf(const Message& m) { return static_cast<std::uint32_t>(m[0]) << 8 | m[1]; }

inline constexpr int healthy = 8;
inline constexpr std::uint32_t perLine = 300;

// `healthy` lines and one more (the last), all on one reader.
struct Rig {
    std::shared_ptr<SharedReader> reader = std::make_shared<SharedReader>();
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::unique_ptr<Tracer>> tracers;
    Rig() {
        // The bound is inclusive, so index 8 is the extra line that faulty() and faultyTracer()
        // take from the back.
        for (int k = 0; k <= healthy; ++k) {
            ptys.push_back(std::make_unique<PtyPair>());
            tracers.push_back(std::make_unique<Tracer>(ptys.back()->path, B115200, LineOptions{}, true, "/sys", reader));
        }
    }
    ~Rig() {
        for (auto& tracer : tracers) tracer->stop();
    }
    PtyPair& faulty() { return *ptys.back(); }
    Tracer& faultyTracer() { return *tracers.back(); }

    // Every healthy line streams `perLine` numbered messages while `meanwhile` plays the fault;
    // each gets them all, in order, stamped between their send and their take.
    void healthyLoseNothing(const std::function<void(const std::atomic<bool>&)>& meanwhile) {
        std::atomic<bool> done{false};
        // The fault must return by itself or once `done` is set, or the join below blocks forever.
        std::thread fault([&] { meanwhile(done); });
        std::vector<std::thread> devices;
        const std::int64_t began = wallNanoseconds();
        // `k` is captured by value because the loop changes it while the threads run.
        for (int k = 0; k < healthy; ++k)
            devices.emplace_back([&, k] {
                for (std::uint32_t n = 0; n < perLine; ++n) {
                    ptys[k]->send(frameOf(numbered(n)));
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        std::vector<std::vector<std::uint32_t>> got(healthy);
        const bool all = until([&] {
            bool complete = true;
            for (int k = 0; k < healthy; ++k) {
                MessageQueue taken = tracers[k]->takeMessages();
                // Read after the take, so it is an upper bound for every message taken.
                const std::int64_t now = wallNanoseconds();
                taken.forEachTimed([&](std::span<const std::uint8_t> message, std::int64_t time) {
                    EXPECT_GE(time, began);
                    EXPECT_LE(time, now);
                    got[k].push_back(numberOf(Message(message.begin(), message.end())));
                });
                // The take comes before this test, so each poll drains all lines, even when an
                // earlier one is still short.
                complete = complete && got[k].size() >= perLine;
            }
            return complete;
        }, std::chrono::seconds(30));
        for (auto& device : devices) device.join();
        done = true;
        fault.join();
        // Asserted only after the joins: a fatal failure returns here, and destroying a joinable
        // thread would end the process.
        ASSERT_TRUE(all);
        for (int k = 0; k < healthy; ++k) {
            // Catches surplus messages, which the wait's >= lets through, and keeps the indexing
            // below in range.
            ASSERT_EQ(got[k].size(), perLine) << "line " << k;
            for (std::uint32_t n = 0; n < perLine; ++n) ASSERT_EQ(got[k][n], n) << "line " << k;
        }
    }
};
