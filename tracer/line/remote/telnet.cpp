#include "line/remote/telnet.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace {

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t BINARY = 0, SGA = 3, COM_PORT = 44;

// COM-PORT-OPTION's client codes; the server answers each with the code plus 100, and reports
// the modem lines with NOTIFY-MODEMSTATE's.
constexpr std::uint8_t SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4,
                       SET_CONTROL = 5, NOTIFY_MODEMSTATE = 7, PURGE_DATA = 12;
constexpr std::uint8_t serverCode = 100;
// SET-CONTROL's values: a request for the state, then on and off, for each of the three.
constexpr std::uint8_t BREAK_STATE = 4, BREAK_ON = 5, BREAK_OFF = 6, DTR_STATE = 7, DTR_ON = 8, DTR_OFF = 9,
                       RTS_STATE = 10, RTS_ON = 11, RTS_OFF = 12;
constexpr std::uint8_t PURGE_BOTH = 3;
// NOTIFY-MODEMSTATE's bits for the lines' states (the low four say which changed).
constexpr std::uint8_t CTS_BIT = 0x10, DSR_BIT = 0x20, RI_BIT = 0x40, CD_BIT = 0x80;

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

// What an answer to a change means: on, off, or neither (the state unknown).
const char* stateOf(std::uint8_t answer, std::uint8_t on, std::uint8_t off) {
    return answer == on ? "on" : answer == off ? "off" : "no state";
}

}  // namespace

void TelnetClient::Asked::push(std::uint8_t code) {
    if (count == remembered) {
        first = (first + 1) % remembered;  // the server answers none: forget the oldest
        --count;
    }
    codes[(first + count++) % remembered] = code;
}

bool TelnetClient::Asked::holds(std::uint8_t code) const {
    for (std::size_t i = 0; i < count; ++i)
        if (codes[(first + i) % remembered] == code) return true;
    return false;
}

std::optional<std::uint8_t> TelnetClient::Asked::pop() {
    if (count == 0) return std::nullopt;
    const std::uint8_t code = codes[first];
    first = (first + 1) % remembered;
    --count;
    return code;
}

TelnetClient::TelnetClient(std::uint32_t rate, std::optional<bool> dtr, std::optional<bool> rts)
    : rate(rate), openDtr(dtr), openRts(rts) {}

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
                subnegotiated(data);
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

void TelnetClient::subnegotiated(std::vector<std::uint8_t>& data) {
    // Only COM-PORT-OPTION's reports count, once the settings have gone out: the answers to the
    // rate, the purge and the line control, and the modem lines.
    if (!agreed || subOverflow || subLength < 3 || sub[0] != COM_PORT) return;
    const std::uint8_t code = sub[1];
    if (code == serverCode + SET_BAUDRATE && subLength == 6) {
        answeredRate = std::uint32_t{sub[2]} << 24 | std::uint32_t{sub[3]} << 16 | std::uint32_t{sub[4]} << 8 | sub[5];
    } else if (subLength != 3) {
        return;
    } else if (code == serverCode + PURGE_DATA && sub[2] == PURGE_BOTH) {
        if (purging) data.clear();  // all from before the server emptied its buffers
        purging = false;
        purgeAnswered = true;
    } else if (code == serverCode + SET_CONTROL) {
        controlAnswered(sub[2]);
    } else if (code == serverCode + NOTIFY_MODEMSTATE) {
        lines.cts = (sub[2] & CTS_BIT) != 0;
        lines.dsr = (sub[2] & DSR_BIT) != 0;
        lines.ri = (sub[2] & RI_BIT) != 0;
        lines.cd = (sub[2] & CD_BIT) != 0;
    }
}

void TelnetClient::controlAnswered(std::uint8_t answer) {
    // Answers come in the order of the changes, each for the oldest change of its line not yet
    // answered (none: the server reports on its own, or forgot). An answer says the state when it
    // was sent, which may be that of a later change already made (ser2net answers a run of
    // changes with the last one's state): it refuses its change only when no change still
    // unanswered asked for it either.
    const auto refused = [answer](Asked& asked) {
        const auto change = asked.pop();
        return change && *change != answer && !asked.holds(answer);
    };
    if (answer >= DTR_STATE && answer <= DTR_OFF) {
        lines.dtr = answer == DTR_STATE ? std::nullopt : std::optional<bool>(answer == DTR_ON);
        if (refused(askedDtr))
            refusals.push_back(std::string("cannot set DTR: the server answered ") + stateOf(answer, DTR_ON, DTR_OFF));
    } else if (answer >= RTS_STATE && answer <= RTS_OFF) {
        lines.rts = answer == RTS_STATE ? std::nullopt : std::optional<bool>(answer == RTS_ON);
        if (refused(askedRts))
            refusals.push_back(std::string("cannot set RTS: the server answered ") + stateOf(answer, RTS_ON, RTS_OFF));
    } else if (answer >= BREAK_STATE && answer <= BREAK_OFF) {
        // Only a break's start is checked: ser2net 4.3 answers its end with "on" as well, although
        // it has ended it.
        const auto change = askedBreak.pop();
        if (change == BREAK_ON && answer != BREAK_ON && !askedBreak.holds(answer))
            refusals.push_back(std::string("cannot send a break: the server answered ") +
                               stateOf(answer, BREAK_ON, BREAK_OFF));
    }
    // Anything else answers the flow control the settings asked for, which is not checked.
}

bool TelnetClient::setModemLines(std::optional<bool> dtr, std::optional<bool> rts, std::vector<std::uint8_t>& out) {
    if (!agreed) return false;
    if (dtr) control(*dtr ? DTR_ON : DTR_OFF, out);
    if (rts) control(*rts ? RTS_ON : RTS_OFF, out);
    return true;
}

bool TelnetClient::setBreak(bool on, std::vector<std::uint8_t>& out) {
    if (!agreed) return false;
    control(on ? BREAK_ON : BREAK_OFF, out);
    return true;
}

void TelnetClient::control(std::uint8_t code, std::vector<std::uint8_t>& out) {
    setting(out, SET_CONTROL, {code});
    if (code == DTR_ON || code == DTR_OFF) askedDtr.push(code);
    else if (code == RTS_ON || code == RTS_OFF) askedRts.push(code);
    else askedBreak.push(code);
}

std::vector<std::string> TelnetClient::takeRefusals() { return std::exchange(refusals, {}); }

void TelnetClient::sendSettings(std::vector<std::uint8_t>& replies) {
    setting(replies, SET_BAUDRATE,
            {static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
             static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)});
    setting(replies, SET_DATASIZE, {8});
    setting(replies, SET_PARITY, {1});   // none
    setting(replies, SET_STOPSIZE, {1});  // one
    setting(replies, SET_CONTROL, {1});   // no flow control
    // Once the line runs at its rate: what came in before, at whatever rate it had, is noise, and
    // what the port held from before this connection is not for it. The server answers once its
    // buffers are empty (ser2net: after emptying the device's), and what it sent before that
    // answer goes with them.
    setting(replies, PURGE_DATA, {PURGE_BOTH});
    purging = true;
    // Last, as a local line sets them after its flush: what the device says to a change of them
    // comes after the purge.
    setModemLines(openDtr, openRts, replies);
}
