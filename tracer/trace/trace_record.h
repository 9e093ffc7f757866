#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Message = std::vector<std::uint8_t>;

// One entry of a line's trace, with its time: a message received or sent, or something that
// happened on the line. Received messages travel in the queue's batches; the rest is noted beside
// them, in order (MessageQueue::note), and all of it goes to the line's watchers (watch_point.h).
struct TraceRecord {
    enum class Kind : std::uint8_t {
        received,  // a message from the device
        sent,      // a message handed to the line
        gone,      // the device went away: `detail` says why
        back,      // the device is back after a gap
        dtr,       // DTR set: `detail` "on" or "off"
        rts,       // RTS set
        lineBreak, // a break began: `detail` its length, "250 ms"
        dropped,   // the queue's bound dropped messages: `detail` how many
        lost,      // a watcher fell behind and missed records: `detail` how many
    };
    Kind kind = Kind::received;
    std::int64_t time = 0;  // wall clock, nanoseconds since the epoch
    std::string detail;
    Message data;  // the message of `received` and `sent`

    bool operator==(const TraceRecord&) const = default;
};

// "received", "sent", "gone", "back", "dtr", "rts", "break", "dropped", "lost".
const char* kindName(TraceRecord::Kind kind);
