#include "telnet.h"

#include <algorithm>
#include <initializer_list>

namespace {

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t BINARY = 0, SGA = 3, COM_PORT = 44;

// COM-PORT-OPTION's client codes; the server answers each with the code plus 100.
constexpr std::uint8_t SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4,
                       SET_CONTROL = 5, PURGE_DATA = 12;
constexpr std::uint8_t serverCode = 100;

bool weDo(std::uint8_t option) { return option == BINARY || option == SGA || option == COM_PORT; }
// Not ECHO: the server echoing the device's data back to it would corrupt a binary line.
bool theyMay(std::uint8_t option) { return option == BINARY || option == SGA; }

void say(std::vector<std::uint8_t>& out, std::uint8_t verb, std::uint8_t option) {
    out.insert(out.end(), {IAC, verb, option});
}

void setting(std::vector<std::uint8_t>& out, std::uint8_t code, std::initializer_list<std::uint8_t> value) {
    out.insert(out.end(), {IAC, SB, COM_PORT, code});
    TelnetClient::escape(value.begin(), value.size(), out);
    out.insert(out.end(), {IAC, SE});
}

}  // namespace

TelnetClient::TelnetClient(std::uint32_t rate) : rate(rate) {}

void TelnetClient::greet(std::vector<std::uint8_t>& out) {
    say(out, WILL, BINARY);
    say(out, DO, BINARY);
    say(out, WILL, SGA);
    say(out, DO, SGA);
    say(out, WILL, COM_PORT);
    // Asked for counts as on, so the server's agreement is taken as the answer it is.
    ours[BINARY] = theirs[BINARY] = ours[SGA] = theirs[SGA] = ours[COM_PORT] = true;
}

void TelnetClient::escape(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(bytes[i]);
        if (bytes[i] == IAC) out.push_back(IAC);
    }
}

void TelnetClient::receive(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& data,
                           std::vector<std::uint8_t>& replies) {
    auto keep = [this](std::uint8_t b) {
        if (subLength < sub.size()) sub[subLength++] = b;
        else subOverflow = true;
    };
    const std::uint8_t* const end = bytes + count;
    while (bytes != end) {
        if (state == State::data) {
            // Plain data goes through in runs, up to the next command.
            const std::uint8_t* iac = std::find(bytes, end, IAC);
            data.insert(data.end(), bytes, iac);
            if (iac != end) state = State::command;
            bytes = iac == end ? end : iac + 1;
            continue;
        }
        const std::uint8_t b = *bytes++;
        switch (state) {
        case State::data:  // taken in runs above
            break;
        case State::option:
            command(verb, b, replies);
            state = State::data;
            break;
        case State::subnegotiation:
            if (b == IAC) state = State::subnegotiationCommand;
            else keep(b);
            break;
        case State::subnegotiationCommand:
            if (b == IAC) {
                state = State::subnegotiation;
                keep(b);
                break;
            }
            if (b == SE) {
                state = State::data;
                subnegotiated();
                break;
            }
            // Any other command ends the subnegotiation unfinished; it is taken as it stands.
            state = State::command;
            [[fallthrough]];
        case State::command:
            if (b == IAC) {
                data.push_back(IAC);
                state = State::data;
            } else if (b >= WILL && b <= DONT) {
                verb = b;
                state = State::option;
            } else if (b == SB) {
                subLength = 0;
                subOverflow = false;
                state = State::subnegotiation;
            } else {
                state = State::data;  // NOP, GA, BRK, a stray SE and the like mean nothing here
            }
            break;
        }
    }
}

void TelnetClient::command(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& replies) {
    switch (verb) {
    case DO:
        if (!weDo(option)) {
            // A refusal is not an agreement, so it cannot start a loop: always answer it.
            say(replies, WONT, option);
        } else if (!ours[option]) {
            ours[option] = true;
            say(replies, WILL, option);
        }
        if (option == COM_PORT && !agreed) {
            agreed = true;
            sendSettings(replies);
        }
        break;
    case DONT:
        if (ours[option]) {
            ours[option] = false;
            say(replies, WONT, option);
        }
        if (option == COM_PORT) refused = true;
        break;
    case WILL:
        if (!theyMay(option)) {
            say(replies, DONT, option);
        } else if (!theirs[option]) {
            theirs[option] = true;
            say(replies, DO, option);
        }
        break;
    case WONT:
        if (theirs[option]) {
            theirs[option] = false;
            say(replies, DONT, option);
        }
        break;
    }
}

void TelnetClient::subnegotiated() {
    // Of all the server reports, only its answer to the rate this client asked for matters.
    if (!agreed || subOverflow || subLength != 6 || sub[0] != COM_PORT || sub[1] != serverCode + SET_BAUDRATE)
        return;
    answeredRate = std::uint32_t{sub[2]} << 24 | std::uint32_t{sub[3]} << 16 | std::uint32_t{sub[4]} << 8 | sub[5];
}

void TelnetClient::sendSettings(std::vector<std::uint8_t>& replies) {
    setting(replies, SET_BAUDRATE,
            {static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
             static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)});
    setting(replies, SET_DATASIZE, {8});
    setting(replies, SET_PARITY, {1});   // none
    setting(replies, SET_STOPSIZE, {1});  // one
    setting(replies, SET_CONTROL, {1});   // no flow control
}

void TelnetClient::purge(std::vector<std::uint8_t>& out) { setting(out, PURGE_DATA, {3}); }  // both buffers
