#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The modem lines, each where it can be known: DTR and RTS as they are in force, and the four the
// device drives.
struct ModemLines {
    std::optional<bool> dtr{}, rts{}, cts{}, dsr{}, ri{}, cd{};
    bool operator==(const ModemLines&) const = default;
};

// "DTR", "RTS" or "DTR and RTS": the lines a change names, for its diagnostic.
std::string modemLineNames(std::optional<bool> dtr, std::optional<bool> rts);

// Why a line could not be had: the system's error number for it, and the words for people.
struct OpenError {
    int number = 0;
    std::string text;
    static OpenError of(int number);  // the system's own words for `number`
};

// How a line is opened, beyond its rate.
struct LineOptions {
    // DTR and RTS from the open on (none: as the driver or the server has them). Given, they are
    // kept across a close: the line does not drop them when the tracer lets go of it.
    std::optional<bool> dtr{}, rts{};
    // Ask the driver to hand over received bytes at once (a USB adapter's latency timer), where it
    // takes the request.
    bool lowLatency = true;
};

// The line a tracer talks to its device over: a local terminal (or any file a path names), or a
// connection to a port another host serves. Each has a descriptor to wait on; reads give the
// device's bytes alone and writes take them as they are, whatever the line wraps them in.
class Line {
public:
    virtual ~Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // What poll() waits on: readable when read() may have something, writable when write() may.
    int handle() const { return fd; }
    // Reads the device's bytes, as read(2) does: a count, 0 at the line's end, or -1 with errno
    // set (EAGAIN: nothing for now, though the descriptor was readable).
    virtual ssize_t read(std::uint8_t* buffer, std::size_t size) = 0;
    // The bytes that carry `frame` on this line: the frame itself, or a copy made in `scratch`.
    virtual std::span<const std::uint8_t> carrying(std::span<const std::uint8_t> frame,
                                                   std::vector<std::uint8_t>& scratch) const {
        (void)scratch;
        return frame;
    }
    // Writes what the line takes now of bytes carrying frames, as write(2) does, never blocking.
    virtual ssize_t write(const std::uint8_t* bytes, std::size_t size) = 0;
    // Why the device has gone, after a read that returned `count` with `error` once poll() had
    // reported a hang-up or error when `hungUp`; nullptr when it has not (a file at its end).
    virtual const char* gone(ssize_t count, int error, bool hungUp) const = 0;
    // Answers the line owes its peer (a Telnet server's requests): sent between frames, by
    // whoever holds the tracer's write lock.
    virtual bool owesAnswers() const { return false; }
    virtual void sendAnswers() {}

    // Line control, each change in one step: one request to the driver, made here, or one run of
    // commands to a server, appended to `commands`, which the writer sends in order with the
    // frames. Returns why the change cannot be made, or "" once it is made or sent (a server that
    // refuses it says so later, in its answer). A line without line control says so.
    virtual std::string setModemLines(std::optional<bool> dtr, std::optional<bool> rts,
                                      std::vector<std::uint8_t>& commands);
    virtual std::string setBreak(bool on, std::vector<std::uint8_t>& commands);
    // Bytes written that have not yet left the line, where the driver says (a break waits for them).
    virtual std::size_t unsent() const { return 0; }
    virtual ModemLines modemLines() const { return {}; }

    // The device's bytes that came while the line was being opened: the first to decode.
    std::vector<std::uint8_t> early;

    // Closes this process's copy of the descriptor alone, leaving the line to its other holders
    // (a forked child's copy of a parent's line).
    void dropCopy();

protected:
    explicit Line(int handle) : fd(handle) {}
    int fd;
};
