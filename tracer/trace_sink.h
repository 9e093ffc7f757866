#pragma once

#include <cstdint>
#include <span>

#include "trace_record.h"

// Where the trace's records other than received messages go, from whoever makes them: the writer
// (messages sent, line changes, breaks) and the tracer (the device gone, back).
class TraceSink {
public:
    // A message whose frame was handed to the line at `time` (ns since the epoch).
    virtual void sent(std::int64_t time, std::span<const std::uint8_t> message) = 0;
    virtual void happened(TraceRecord record) = 0;

protected:
    ~TraceSink() = default;
};
