#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

// How soon the reader reads the line again after a read: at once after one that filled its
// buffer (more is waiting); and, without exact times, after a while when the consumer has not
// taken what the last read queued, so that packets gather and one read does the work of several.
// The gather lasts gatherTime, halved while a gather brings more than half of what the line's read
// buffer holds (a fast line, or a flood, which is then read at once), doubled back while one
// brings little. A state machine fed reads that carry their own times.
class ReadPace {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    using Duration = std::chrono::microseconds;

    // The longest the reader lets packets gather while the consumer is behind: eight packets of a
    // USB adapter, a fraction of what the line's buffers hold even at 3,000,000 baud.
    static constexpr Duration gatherTime{8000};
    // What a terminal's line discipline holds for a reader (N_TTY_BUF_SIZE).
    static constexpr std::size_t lineBuffer = 4096;

    // A read at `now` of `bytes`; `full`: it filled the buffer; `behind`: the consumer had not
    // taken what was queued before it; `gathers`: packets may gather (not with exact times).
    void read(Time now, std::size_t bytes, bool full, bool behind, bool gathers);
    // The gather the last read called for, once: until when the reader rests, while anything is
    // queued (`queued`) and the gather has not passed.
    std::optional<Time> gather(Time now, bool queued);
    // Whether the reader reads again at once: the last read filled the buffer, or packets gathered.
    bool again() const { return readAtOnce; }
    // The reader waits for the line now: its burst of reads has ended.
    void waits() { burst = 0; }
    // The reader rests for another reason: it reads nothing at once after it.
    void rests() { readAtOnce = false; }
    // A due batch was read whole: nothing is left to gather or read at once.
    void drained() {
        readAtOnce = false;
        gatherUntil.reset();
    }

private:
    bool readAtOnce = false;  // the last read filled the buffer, or packets gathered
    std::optional<Time> gatherUntil;
    std::size_t burst = 0;    // bytes read since the reader last waited for the line
    int slower = 0;           // halvings of gatherTime
};
