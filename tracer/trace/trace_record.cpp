/*
 * Maps a record's kind to a string literal, which callers may keep but must not free.
 */
#include "trace/trace_record.h"

const char* kindName(TraceRecord::Kind kind) {
    switch (kind) {
        case TraceRecord::Kind::received: return "received";
        case TraceRecord::Kind::sent: return "sent";
        case TraceRecord::Kind::gone: return "gone";
        case TraceRecord::Kind::back: return "back";
        case TraceRecord::Kind::dtr: return "dtr";
        case TraceRecord::Kind::rts: return "rts";
        // The one text unlike its enumerator: `break` is a keyword.
        case TraceRecord::Kind::lineBreak: return "break";
        case TraceRecord::Kind::dropped: return "dropped";
        case TraceRecord::Kind::lost: return "lost";
    }
    // Reached only by values outside the enumerators' 0 to 8, such as a cast 9.
    return "unknown";
}
