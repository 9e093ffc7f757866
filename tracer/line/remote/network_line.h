#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "line/line.h"
#include "line/port_name.h"
#include "line/remote/telnet.h"

// How a non-blocking connect on `handle` ended, once it is writable: 0 when connected, else why not
// (an errno), also when that cannot be read.
int connectionError(int handle);

// A port another host serves over TCP, as a port server (ser2net) exports a serial device: the
// bytes as they are (socket://), or wrapped in Telnet with the COM port control option, which
// carries the line's settings (rfc2217://).
class NetworkLine final : public Line {
public:
    // Opened by NetworkOpening (network_opening.h), which connects and negotiates on `handle`.
    NetworkLine(int handle, std::uint32_t rate, bool telnet, const LineOptions& options = {});
    // Ends the connection, whoever else holds a copy of the descriptor: the port is free at once.
    ~NetworkLine() override;

    ssize_t read(std::uint8_t* buffer, std::size_t size) override;
    std::span<const std::uint8_t> carrying(std::span<const std::uint8_t> frame,
                                           std::vector<std::uint8_t>& scratch) const override;
    ssize_t write(const std::uint8_t* bytes, std::size_t size) override;
    // A connection goes when the server closes it or it fails (reset, timed out by keepalive).
    const char* gone(ssize_t count, int error, bool hungUp) const override;
    bool owesAnswers() const override { return owing.load(std::memory_order_relaxed); }
    void sendAnswers() override;

    // Over Telnet, SET-CONTROL commands, sent without waiting for the server's answers: read()
    // takes them as they come and says which changes the server did not make. A raw port has no
    // line control.
    std::string setModemLines(std::optional<bool> dtr, std::optional<bool> rts,
                              std::vector<std::uint8_t>& commands) override;
    std::string setBreak(bool on, std::vector<std::uint8_t>& commands) override;
    // DTR and RTS as the server last answered a change, the others as it last reported them.
    ModemLines modemLines() const override;

private:
    friend class NetworkOpening;

    // Says what the server did with the rate, when it was not what was asked.
    void checkRate() const;

    const std::uint32_t rate;
    // Fed by the reader (or a waiter reading the line), and given line control by writers.
    mutable std::mutex telnetMutex;
    std::optional<TelnetClient> telnet;
    // read()'s own buffers: one reader at a time, under the tracer's read lock.
    std::vector<std::uint8_t> received, data, replies;
    std::mutex answersMutex;
    std::vector<std::uint8_t> answers;  // owed to the server, in order
    std::atomic<bool> owing{false};
};
