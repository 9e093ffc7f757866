#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "line/line.h"

// The device behind a path: opened raw and for one owner, closed with everything it held.
class DeviceLine final : public Line {
public:
    // Opens `path` for reading and writing, non-blocking, close-on-exec, locked against any other
    // opener and configured as configureLine() does, then sets its modem lines and low latency as
    // `options` ask (each refusal of a line is a line on standard error; of low latency, silent);
    // null with `error` set when it cannot be had (another owns it, say). `take`, when given, is
    // asked first, with the descriptor just opened: false closes it untouched (no lock, no
    // settings), with `error` unset.
    static std::unique_ptr<Line> open(const std::string& path, std::uint32_t baud, const LineOptions& options,
                                      OpenError& error, const std::function<bool(int)>& take = {});
    DeviceLine(int handle, bool terminal) : Line(handle), terminal(terminal) {}
    // Gives up the lock and the terminal's exclusive mode, then closes: the next opener is free at
    // once, even where a copy of the descriptor lives on.
    ~DeviceLine() override;

    ssize_t read(std::uint8_t* buffer, std::size_t size) override;
    ssize_t write(const std::uint8_t* bytes, std::size_t size) override;
    // Only a terminal goes: unplugged, hung up, its pseudo-terminal's master closed. A file or a
    // FIFO at its end has not gone; it may yet grow.
    const char* gone(ssize_t count, int error, bool hungUp) const override;

    // Through terminalDriver(): DTR and RTS in one request, the break on or off, the driver's own
    // counts and lines. A file or a FIFO has no line control.
    std::string setModemLines(std::optional<bool> dtr, std::optional<bool> rts,
                              std::vector<std::uint8_t>& commands) override;
    std::string setBreak(bool on, std::vector<std::uint8_t>& commands) override;
    std::size_t unsent() const override;
    ModemLines modemLines() const override;

private:
    const bool terminal;
};
