#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The client's side of a Telnet connection to a port server (RFC 854/855), with the COM port
// control option (RFC 2217): received bytes are split into the device's data and the server's
// commands, which are answered as the Telnet rules say; data to send is escaped.
//
// The client asks for an eight-bit clean line (BINARY and SUPPRESS-GO-AHEAD both ways) and offers
// COM-PORT-OPTION; once the server agrees to that option the line's settings go out once: the
// rate, 8 data bits, no parity, one stop bit, no flow control. Nothing here waits for an answer;
// the server's answer to the rate is kept for whoever wants to check it.
class TelnetClient {
public:
    // The rate in bits per second that the settings ask for.
    explicit TelnetClient(std::uint32_t rate);

    // What the client says first.
    void greet(std::vector<std::uint8_t>& out);
    // Takes received bytes: the device's data is appended to `data` (IAC IAC as one 0xFF), and
    // what the commands among them call for to `replies`. Commands may be cut anywhere between
    // calls. A subnegotiation longer than its buffer is dropped whole.
    void receive(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& data,
                 std::vector<std::uint8_t>& replies);
    // Appends `bytes` as they go on the connection: each 0xFF doubled.
    static void escape(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& out);
    // Appends a request to empty the server's buffers, both ways. ser2net holds its answers to
    // everything after it for some 40 ms, so it goes once the rate has been answered.
    static void purge(std::vector<std::uint8_t>& out);

    // Whether the server agreed to COM-PORT-OPTION (and the settings went out), or refused it.
    bool comPortAgreed() const { return agreed; }
    bool comPortRefused() const { return refused; }
    // The rate the server reported after the settings went out, once it has.
    std::optional<std::uint32_t> rateAnswer() const { return answeredRate; }

private:
    enum class State { data, command, option, subnegotiation, subnegotiationCommand };
    // The longest subnegotiation kept: COM-PORT-OPTION's answers are a few bytes; a signature is
    // the longest a server sends that matters, and it does not matter here.
    static constexpr std::size_t subnegotiationLimit = 64;

    void command(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& replies);
    void subnegotiated();
    void sendSettings(std::vector<std::uint8_t>& replies);

    const std::uint32_t rate;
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
};
