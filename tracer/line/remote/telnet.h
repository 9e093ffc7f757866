#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line/line.h"

// The client's side of a Telnet connection to a port server (RFC 854/855), with the COM port
// control option (RFC 2217): received bytes are split into the device's data and the server's
// commands, which are answered as the Telnet rules say; data to send is escaped.
//
// The client asks for an eight-bit clean line (BINARY and SUPPRESS-GO-AHEAD both ways) and offers
// COM-PORT-OPTION; once the server agrees to that option the line's settings go out once: the
// rate, 8 data bits, no parity, one stop bit, no flow control, then a purge of the server's
// buffers both ways, then DTR and RTS where they were given. Nothing here waits for an answer:
// the answers are kept for whoever wants them (the rate, the purge, the modem lines), and a line
// control change the server did not make becomes a refusal to report.
class TelnetClient {
public:
    // The rate in bits per second that the settings ask for, and DTR and RTS to set with them
    // (none: as the server has them).
    explicit TelnetClient(std::uint32_t rate, std::optional<bool> dtr = {}, std::optional<bool> rts = {});

    // What the client says first.
    void greet(std::vector<std::uint8_t>& out);
    // Takes received bytes: the device's data is appended to `data` (IAC IAC as one 0xFF), and
    // what the commands among them call for to `replies`. Commands may be cut anywhere between
    // calls. A subnegotiation longer than its buffer is dropped whole.
    //
    // The server's answer to the purge empties `data`, which is taken to hold what came since the
    // connection began: all of it came before the server emptied its buffers, so it is from
    // before the purge as well. Only until the purge is answered or abandonPurge() is called.
    void receive(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& data,
                 std::vector<std::uint8_t>& replies);
    // Appends `bytes` as they go on the connection: each 0xFF doubled.
    static void escape(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& out);

    // Line control: appends the commands that set DTR and/or RTS (DTR first; none: as it is), or
    // the break on or off, and remembers what was asked, so that the server's answers can be
    // checked as they come. Only once the server agreed to COM-PORT-OPTION; false before.
    bool setModemLines(std::optional<bool> dtr, std::optional<bool> rts, std::vector<std::uint8_t>& out);
    bool setBreak(bool on, std::vector<std::uint8_t>& out);

    // Whether the server agreed to COM-PORT-OPTION (and the settings went out), or refused it.
    bool comPortAgreed() const { return agreed; }
    bool comPortRefused() const { return refused; }
    // The rate the server reported after the settings went out, once it has.
    std::optional<std::uint32_t> rateAnswer() const { return answeredRate; }
    // Whether the server answered the purge, which it does once its buffers are empty: what the
    // device sends from then on is delivered.
    bool purged() const { return purgeAnswered; }
    // The purge's answer is no longer awaited (the server is slow, or ignores purges): a late
    // one empties nothing.
    void abandonPurge() { purging = false; }

    // DTR and RTS as the server last answered a change of them, CTS, DSR, RI and CD as it last
    // reported them; none where it has said nothing.
    ModemLines modemLines() const { return lines; }
    // The changes the server did not make, as it answered them, each a diagnostic without the
    // tracer's prefix ("cannot set DTR: the server answered off"), oldest first; taken once.
    std::vector<std::string> takeRefusals();

    // How many unanswered changes of each line are remembered: a server may never answer
    // (ser2net cannot read a pseudo-terminal's modem lines, so it neither sets nor answers them);
    // past the bound the oldest are forgotten.
    static constexpr std::size_t remembered = 32;

private:
    enum class State { data, command, option, subnegotiation, subnegotiationCommand };
    // The longest subnegotiation kept: COM-PORT-OPTION's answers are a few bytes; a signature is
    // the longest a server sends that matters, and it does not matter here.
    static constexpr std::size_t subnegotiationLimit = 64;

    // SET-CONTROL's changes of one line (DTR, RTS or the break) not yet answered, oldest first,
    // up to `remembered` of them.
    class Asked {
    public:
        void push(std::uint8_t code);
        std::optional<std::uint8_t> pop();
        bool holds(std::uint8_t code) const;

    private:
        std::array<std::uint8_t, remembered> codes{};
        std::size_t first = 0, count = 0;
    };

    void command(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& replies);
    void subnegotiated(std::vector<std::uint8_t>& data);
    void controlAnswered(std::uint8_t code);
    void sendSettings(std::vector<std::uint8_t>& replies);
    void control(std::uint8_t code, std::vector<std::uint8_t>& out);

    const std::uint32_t rate;
    const std::optional<bool> openDtr, openRts;
    State state = State::data;
    std::uint8_t verb = 0;  // the WILL, WONT, DO or DONT whose option comes next
    std::array<std::uint8_t, subnegotiationLimit> sub{};
    std::size_t subLength = 0;
    bool subOverflow = false;
    // Which options are on, for either side: a request is answered only when it changes that,
    // so that two sides never loop on each other's answers.
    std::array<bool, 256> ours{};    // options this client performs (WILL sent or agreed)
    std::array<bool, 256> theirs{};  // options the server performs (DO sent or agreed)
    bool agreed = false;
    bool refused = false;
    std::optional<std::uint32_t> answeredRate;
    bool purging = false;  // the purge went out and its answer empties the data received so far
    bool purgeAnswered = false;
    Asked askedDtr, askedRts, askedBreak;
    ModemLines lines;
    std::vector<std::string> refusals;
};
