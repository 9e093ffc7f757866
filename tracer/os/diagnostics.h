#pragma once

#include <cstdint>
#include <string>

// What a diagnostic line is about, for a program that acts on it: the words are for people and
// may change, the code does not.
enum class Said : std::uint8_t {
    openFailed,     // start() could not open the port
    settingsFailed, // the device took not the terminal settings (tcgetattr, tcsetattr)
    speedRefused,   // the line keeps another rate
    linesRefused,   // a change of DTR or RTS was not made
    breakFailed,
    writeBusy,      // a message was dropped: one holder kept the line past the deadline
    writeFailed,
    readFailed,     // the reader ended on an error of its own
    queueFull,      // the queue's bound began dropping the oldest messages
    dropped,        // how many the bound dropped, told at the take
    frameDropped,   // an incoming frame was too long, or could not be stored
    notWatchable,   // the tracer runs, but other processes cannot watch it
    serverSaid,     // a remote port's server turned a request down in its own words
    deviceGone,     // a gap began
    deviceBack,     // and ended
    anotherDevice,  // in a gap, another device has the port's name
};

struct Diagnostic {
    Said code;
    std::string text;  // one line, without its line feed
};

// Where every diagnostic goes: by default one line on standard error, in a single write, so that
// the lines of threads that report at once (writers in a gap, say) never run into each other.
using DiagnosticSink = void (*)(const Diagnostic&);
void say(Said code, std::string text);
// Puts `sink` in place of the present one (null: the default) and returns that; for tests, which
// swap it while no tracer runs.
DiagnosticSink swapDiagnosticSink(DiagnosticSink sink);
