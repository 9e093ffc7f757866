#include "line/remote/telnet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, NOP = 241, SE = 240;
constexpr std::uint8_t BINARY = 0, ECHO = 1, SGA = 3, COM = 44;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// What the client sends once the server agrees to the COM port option, for a rate whose four
// bytes are already escaped: the settings, then the purge of both buffers, then any line control.
Bytes settings(const Bytes& rate, const Bytes& after = {}) {
    return cat({{IAC, SB, COM, 1}, rate, {IAC, SE},
                {IAC, SB, COM, 2, 8, IAC, SE},
                {IAC, SB, COM, 3, 1, IAC, SE},
                {IAC, SB, COM, 4, 1, IAC, SE},
                {IAC, SB, COM, 5, 1, IAC, SE},
                {IAC, SB, COM, 12, 3, IAC, SE}, after});
}

// A SET-CONTROL command, and the server's answer to one.
Bytes control(std::uint8_t value) { return {IAC, SB, COM, 5, value, IAC, SE}; }
Bytes answer(std::uint8_t value) { return {IAC, SB, COM, 105, value, IAC, SE}; }

const Bytes greeting = {IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, COM};
// What ser2net's rfc2217 accepter sends on connecting.
const Bytes ser2netHello = {IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, ECHO, IAC, DONT, ECHO,
                            IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, COM};

struct Received {
    Bytes data;
    Bytes replies;
};

Received receive(TelnetClient& client, const Bytes& bytes) {
    Received out;
    client.receive(bytes.data(), bytes.size(), out.data, out.replies);
    return out;
}

// Feeds `bytes` to a client in the given pieces and returns all it produced, with what it ended
// up knowing about the rate, as one comparable string.
std::string fedInPieces(const Bytes& bytes, const std::vector<std::size_t>& cuts, bool greet) {
    TelnetClient client(250000);
    Bytes ignored;
    if (greet) client.greet(ignored);
    Received out;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        client.receive(bytes.data() + at, cut - at, out.data, out.replies);
        at = cut;
    }
    client.receive(bytes.data() + at, bytes.size() - at, out.data, out.replies);
    return std::string(out.data.begin(), out.data.end()) + "|" + std::string(out.replies.begin(), out.replies.end()) +
           "|" + std::to_string(client.rateAnswer().value_or(0)) + (client.comPortAgreed() ? "A" : "") +
           (client.comPortRefused() ? "R" : "");
}

}  // namespace

TEST(TelnetClient, Ser2netExchangeSettlesWithoutLoops) {
    for (const bool greet : {true, false}) {
        SCOPED_TRACE(greet ? "greeted first" : "server spoke first");
        TelnetClient client(250000);
        Bytes hello;
        if (greet) client.greet(hello);
        EXPECT_EQ(hello, greet ? greeting : Bytes{});

        // Greeted, the server's offers answer ours; not greeted, each one is agreed to.
        const Received first = receive(client, ser2netHello);
        EXPECT_EQ(first.data, Bytes{});
        const Bytes answers = greet ? Bytes{IAC, DONT, ECHO}
                                    : Bytes{IAC, DO, SGA, IAC, WILL, SGA, IAC, DONT, ECHO,
                                            IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, COM};
        EXPECT_EQ(first.replies, cat({answers, settings({0x00, 0x03, 0xD0, 0x90})}));
        EXPECT_TRUE(client.comPortAgreed());
        EXPECT_FALSE(client.comPortRefused());
        EXPECT_EQ(client.rateAnswer(), std::nullopt);

        // ser2net answers our WILL SGA again, reports the modem lines, confirms the purge and each
        // setting (as recorded), then data comes; last, our agreements and refusal are answered the
        // way a peer that does not track its state would.
        const Received second = receive(client, {IAC, DO, SGA, IAC, SB, COM, 107, 0x00, IAC, SE,
                                                 IAC, SB, COM, 112, 3, IAC, SE,
                                                 IAC, SB, COM, 101, 0x00, 0x03, 0xD0, 0x90, IAC, SE,
                                                 IAC, SB, COM, 102, 8, IAC, SE, IAC, SB, COM, 103, 1, IAC, SE,
                                                 IAC, SB, COM, 104, 1, IAC, SE, IAC, SB, COM, 105, 1, IAC, SE,
                                                 'o', 'k', '\r', '\n',
                                                 IAC, DO, SGA, IAC, WILL, SGA, IAC, WONT, ECHO, IAC, DO, COM,
                                                 IAC, SB, COM, 106, 0x60, IAC, SE});
        EXPECT_EQ(second.data, (Bytes{'o', 'k', '\r', '\n'}));
        EXPECT_EQ(second.replies, Bytes{});
        EXPECT_EQ(client.rateAnswer(), 250000u);
    }
}

TEST(TelnetClient, AnswersOnlyChangesOfState) {
    const struct {
        const char* name;
        bool greet;
        Bytes in;
        Bytes replies;
        bool agreed, refused;
    } cases[] = {
        {"unknown DO is refused each time", false, {IAC, DO, 24, IAC, DO, 24}, {IAC, WONT, 24, IAC, WONT, 24}, false, false},
        {"unknown WILL is refused", false, {IAC, WILL, 31}, {IAC, DONT, 31}, false, false},
        {"server echo is refused", true, {IAC, WILL, ECHO}, {IAC, DONT, ECHO}, false, false},
        {"DONT and WONT of what is off need no answer", false, {IAC, DONT, 24, IAC, WONT, ECHO, IAC, DONT, SGA}, {}, false, false},
        {"DO is agreed to once", false, {IAC, DO, BINARY, IAC, DO, BINARY}, {IAC, WILL, BINARY}, false, false},
        {"WILL is agreed to once", false, {IAC, WILL, SGA, IAC, WILL, SGA}, {IAC, DO, SGA}, false, false},
        {"withdrawn after greeting", true, {IAC, DONT, BINARY, IAC, WONT, SGA, IAC, DONT, BINARY},
         {IAC, WONT, BINARY, IAC, DONT, SGA}, false, false},
        {"switched back on", true, {IAC, WONT, BINARY, IAC, WILL, BINARY}, {IAC, DONT, BINARY, IAC, DO, BINARY}, false, false},
        {"settings go out once", true, {IAC, DO, COM, IAC, DO, COM}, settings({0x00, 0x03, 0xD0, 0x90}), true, false},
        {"COM port refused", true, {IAC, DONT, COM, IAC, DONT, COM}, {IAC, WONT, COM}, false, true},
        {"COM port refused before the greeting", false, {IAC, DONT, COM}, {}, false, true},
        {"COM port agreed after all, settings once", true, {IAC, DONT, COM, IAC, DO, COM, IAC, DONT, COM, IAC, DO, COM},
         cat({{IAC, WONT, COM, IAC, WILL, COM}, settings({0x00, 0x03, 0xD0, 0x90}), {IAC, WONT, COM, IAC, WILL, COM}}),
         true, true},
    };
    for (const auto& c : cases) {
        TelnetClient client(250000);
        Bytes ignored;
        if (c.greet) client.greet(ignored);
        const Received out = receive(client, c.in);
        EXPECT_EQ(out.replies, c.replies) << c.name;
        EXPECT_EQ(out.data, Bytes{}) << c.name;
        EXPECT_EQ(client.comPortAgreed(), c.agreed) << c.name;
        EXPECT_EQ(client.comPortRefused(), c.refused) << c.name;
    }
}

TEST(TelnetClient, CommandsCutAtEveryPoint) {
    // Every kind of thing the server sends, with data between: each cut, and byte by byte, must
    // give what the whole gives.
    const Bytes stream = cat({{'a', IAC, IAC, 'b'}, ser2netHello, {0x00, '\r', 0x00, '\r', '\n'},
                              {IAC, NOP, IAC, SE, IAC, 249, 'c'},
                              {IAC, SB, COM, 101, 0x00, 0x03, 0xD0, 0x90, IAC, SE},
                              {IAC, SB, COM, 107, IAC, IAC, IAC, SE, IAC, IAC},
                              {IAC, SB, 24, 0, 'x', 't', IAC, SE, 'd'}});
    const std::string whole = fedInPieces(stream, {}, true);
    const std::string data = {'a', '\xFF', 'b', '\0', '\r', '\0', '\r', '\n', 'c', '\xFF', 'd'};
    const Bytes replies = cat({{IAC, DONT, ECHO}, settings({0x00, 0x03, 0xD0, 0x90})});
    EXPECT_EQ(whole, data + "|" + std::string(replies.begin(), replies.end()) + "|250000A");

    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        EXPECT_EQ(fedInPieces(stream, {cut}, true), whole) << "cut at " << cut;
        everyByte.push_back(cut);
    }
    EXPECT_EQ(fedInPieces(stream, everyByte, true), whole);
}

TEST(TelnetClient, RateWithAnFFByteIsEscapedBothWays) {
    TelnetClient client(0x0001FFFF);
    Bytes ignored;
    client.greet(ignored);
    const Received agreed = receive(client, {IAC, DO, COM});
    EXPECT_EQ(agreed.replies, settings({0x00, 0x01, IAC, IAC, IAC, IAC}));

    // An answer cut inside an escaped pair still counts.
    const Bytes answer = {IAC, SB, COM, 101, 0x00, 0x01, IAC, IAC, IAC, IAC, IAC, SE};
    EXPECT_EQ(receive(client, Bytes(answer.begin(), answer.begin() + 7)).data, Bytes{});
    EXPECT_EQ(client.rateAnswer(), std::nullopt);
    const Received rest = receive(client, Bytes(answer.begin() + 7, answer.end()));
    EXPECT_EQ(rest.data, Bytes{});
    EXPECT_EQ(rest.replies, Bytes{});
    EXPECT_EQ(client.rateAnswer(), 0x0001FFFFu);
}

TEST(TelnetClient, SubnegotiationsThatDoNotCount) {
    const Bytes rate = {IAC, SB, COM, 101, 0x00, 0x03, 0xD0, 0x90, IAC, SE};
    const struct {
        const char* name;
        Bytes in;
        Bytes data;
        Bytes replies;
    } cases[] = {
        {"too long, then data", cat({{IAC, SB, COM, 101}, Bytes(200, 0x41), {IAC, IAC, IAC, SE, 'z'}}), {'z'}, {}},
        {"rate answer too short", {IAC, SB, COM, 101, 0x03, 0xD0, 0x90, IAC, SE}, {}, {}},
        {"rate answer too long", {IAC, SB, COM, 101, 0x00, 0x00, 0x03, 0xD0, 0x90, IAC, SE}, {}, {}},
        {"another option's", {IAC, SB, 24, 101, 0x00, 0x03, 0xD0, 0x90, IAC, SE}, {}, {}},
        {"the client's code, not the server's", {IAC, SB, COM, 1, 0x00, 0x03, 0xD0, 0x90, IAC, SE}, {}, {}},
        // A command inside ends the subnegotiation unfinished and is carried out; what follows is
        // data and the closing SE a stray command.
        {"cut short by a command", {IAC, SB, COM, 101, 0x00, 0x03, IAC, WILL, ECHO, 0xD0, 0x90, IAC, SE},
         {0xD0, 0x90}, {IAC, DONT, ECHO}},
        {"left open: the next one ends it", {IAC, SB, COM, 101, 0x00, 0x03, 0xD0, 0x90}, {}, {}},
    };
    for (const auto& c : cases) {
        TelnetClient client(250000);
        Bytes ignored;
        client.greet(ignored);
        receive(client, {IAC, DO, COM});
        const Received out = receive(client, c.in);
        EXPECT_EQ(out.data, c.data) << c.name;
        EXPECT_EQ(out.replies, c.replies) << c.name;
        EXPECT_EQ(client.rateAnswer(), std::nullopt) << c.name;
        // A good answer after the bad one is still read.
        receive(client, rate);
        EXPECT_EQ(client.rateAnswer(), 250000u) << c.name;
    }
}

TEST(TelnetClient, RateAnswerBeforeTheSettingsIsNotTaken) {
    TelnetClient client(250000);
    receive(client, {IAC, SB, COM, 101, 0x00, 0x00, 0x25, 0x80, IAC, SE});
    EXPECT_EQ(client.rateAnswer(), std::nullopt);
}

TEST(TelnetClient, EscapeDoublesFFAndReceiveUndoesIt) {
    const struct {
        Bytes in;
        Bytes out;
    } cases[] = {
        {{}, {}},
        {{'a', 'b', 0x00, '\r', '\n'}, {'a', 'b', 0x00, '\r', '\n'}},
        {{IAC}, {IAC, IAC}},
        {{IAC, IAC, 0xFE, IAC}, {IAC, IAC, IAC, IAC, 0xFE, IAC, IAC}},
        {{'x', IAC, SE, 'y', IAC, SB}, {'x', IAC, IAC, SE, 'y', IAC, IAC, SB}},
    };
    for (const auto& c : cases) {
        Bytes escaped = {'>'};
        TelnetClient::escape(c.in.data(), c.in.size(), escaped);
        EXPECT_EQ(escaped, cat({{'>'}, c.out}));
        TelnetClient client(250000);
        const Received back = receive(client, c.out);
        EXPECT_EQ(back.data, c.in);
        EXPECT_EQ(back.replies, Bytes{});
    }
}

namespace {

// A client that has greeted a server and had COM-PORT-OPTION agreed to, with `dtr` and `rts` for
// the open; the settings it sent then are dropped.
TelnetClient agreedClient(std::optional<bool> dtr = {}, std::optional<bool> rts = {}) {
    TelnetClient client(250000, dtr, rts);
    Bytes ignored;
    client.greet(ignored);
    receive(client, {IAC, DO, COM});
    return client;
}

}  // namespace

TEST(TelnetClient, ModemLinesGivenAtOpenFollowThePurge) {
    const struct {
        std::optional<bool> dtr, rts;
        Bytes after;
    } cases[] = {
        {{}, {}, {}},
        {true, {}, control(8)},
        {{}, false, control(12)},
        {false, true, cat({control(9), control(11)})},
        {true, true, cat({control(8), control(11)})},
    };
    for (const auto& c : cases) {
        TelnetClient client(250000, c.dtr, c.rts);
        Bytes ignored;
        client.greet(ignored);
        EXPECT_EQ(receive(client, {IAC, DO, COM}).replies, settings({0x00, 0x03, 0xD0, 0x90}, c.after));
    }
}

TEST(TelnetClient, LineControlOnlyOnceTheServerAgreed) {
    TelnetClient client(250000);
    Bytes out;
    EXPECT_FALSE(client.setModemLines(true, true, out));
    EXPECT_FALSE(client.setBreak(true, out));
    receive(client, {IAC, DONT, COM});
    EXPECT_FALSE(client.setModemLines(true, {}, out));
    EXPECT_EQ(out, Bytes{});

    TelnetClient agreed = agreedClient();
    const struct {
        std::optional<bool> dtr, rts;
        Bytes out;
    } cases[] = {
        {true, {}, control(8)},
        {false, {}, control(9)},
        {{}, true, control(11)},
        {{}, false, control(12)},
        {false, true, cat({control(9), control(11)})},  // one run, DTR first
        {true, false, cat({control(8), control(12)})},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        Bytes commands = {'>'};
        EXPECT_TRUE(agreed.setModemLines(c.dtr, c.rts, commands));
        EXPECT_EQ(commands, cat({{'>'}, c.out}));
    }
    for (const bool on : {true, false}) {
        Bytes commands;
        EXPECT_TRUE(agreed.setBreak(on, commands));
        EXPECT_EQ(commands, control(on ? 5 : 6));
    }
}

TEST(TelnetClient, AnswersToLineControlAreCheckedInOrder) {
    using Lines = std::pair<std::optional<bool>, std::optional<bool>>;  // DTR, RTS
    struct Change {
        std::optional<bool> dtr, rts;
        std::optional<bool> breakOn;  // a break's start or end instead
    };
    const struct {
        const char* name;
        std::vector<Change> asked;
        Bytes answers;
        std::vector<std::string> refusals;
        Lines lines;
    } cases[] = {
        {"nothing answered yet", {{true, false, {}}}, {}, {}, {{}, {}}},
        {"both made", {{true, false, {}}}, cat({answer(8), answer(12)}), {}, {true, false}},
        // Many changes out before the first answer: each answer is its own change's.
        {"answered after more were sent", {{true, {}, {}}, {false, {}, {}}, {true, {}, {}}, {{}, true, {}}},
         cat({answer(8), answer(9), answer(8), answer(11)}), {}, {true, true}},
        {"DTR kept off", {{true, {}, {}}}, answer(9), {"cannot set DTR: the server answered off"}, {false, {}}},
        {"RTS kept on", {{{}, false, {}}}, answer(11), {"cannot set RTS: the server answered on"}, {{}, true}},
        {"no state known", {{false, true, {}}}, cat({answer(7), answer(10)}),
         {"cannot set DTR: the server answered no state", "cannot set RTS: the server answered no state"}, {{}, {}}},
        {"the second of two refused", {{false, {}, {}}, {true, {}, {}}}, cat({answer(9), answer(9)}),
         {"cannot set DTR: the server answered off"}, {false, {}}},
        // ser2net answers a run of changes with the state of the last: no refusal.
        {"answered with a later change's state", {{false, true, {}}, {true, false, {}}, {false, false, {}}},
         cat({answer(9), answer(12), answer(9), answer(12), answer(9), answer(12)}), {}, {false, false}},
        {"the last answer is the last change's", {{true, {}, {}}, {false, {}, {}}}, cat({answer(9), answer(8)}),
         {"cannot set DTR: the server answered on"}, {true, {}}},
        {"a break ended before its start was answered", {{{}, {}, true}, {{}, {}, false}},
         cat({answer(6), answer(6)}), {}, {{}, {}}},
        {"reported without a change", {}, cat({answer(8), answer(12)}), {}, {true, false}},
        {"a break made", {{{}, {}, true}, {{}, {}, false}}, cat({answer(5), answer(6)}), {}, {{}, {}}},
        // ser2net's answer to every break request, the end of one too.
        {"a break's end answered on", {{{}, {}, true}, {{}, {}, false}}, cat({answer(5), answer(5)}), {}, {{}, {}}},
        {"a break refused", {{{}, {}, true}}, answer(6), {"cannot send a break: the server answered off"}, {{}, {}}},
        {"a break with no state", {{{}, {}, true}, {{}, {}, false}}, cat({answer(4), answer(4)}),
         {"cannot send a break: the server answered no state"}, {{}, {}}},
        {"flow control answers are not line control", {{true, {}, {}}}, cat({answer(1), answer(0), answer(8)}), {},
         {true, {}}},
    };
    for (const auto& c : cases) {
        TelnetClient client = agreedClient();
        Bytes commands;
        for (const Change& change : c.asked) {
            if (change.breakOn) client.setBreak(*change.breakOn, commands);
            else client.setModemLines(change.dtr, change.rts, commands);
        }
        const Received out = receive(client, c.answers);
        EXPECT_EQ(out.data, Bytes{}) << c.name;
        EXPECT_EQ(out.replies, Bytes{}) << c.name;
        EXPECT_EQ(client.takeRefusals(), c.refusals) << c.name;
        EXPECT_EQ(client.takeRefusals(), std::vector<std::string>{}) << c.name;  // taken once
        const ModemLines lines = client.modemLines();
        EXPECT_EQ(Lines(lines.dtr, lines.rts), c.lines) << c.name;
    }
}

TEST(TelnetClient, ChangesOfTheOpenAreCheckedToo) {
    TelnetClient client = agreedClient(true, false);
    receive(client, cat({answer(8), answer(11)}));
    EXPECT_EQ(client.takeRefusals(), std::vector<std::string>{"cannot set RTS: the server answered on"});
}

TEST(TelnetClient, AServerThatNeverAnswersIsForgotten) {
    // Changes a server leaves unanswered are remembered up to a bound, the latest kept: when a
    // server that answered none starts to answer, the answers are matched to the latest changes.
    TelnetClient client = agreedClient();
    Bytes commands;
    for (int i = 0; i < 10'000; ++i) client.setModemLines(false, {}, commands);
    for (std::size_t i = 0; i < TelnetClient::remembered; ++i) client.setModemLines(true, {}, commands);
    EXPECT_EQ(commands.size(), (10'000 + TelnetClient::remembered) * control(8).size());
    for (std::size_t i = 0; i < TelnetClient::remembered; ++i) receive(client, answer(8));
    EXPECT_EQ(client.takeRefusals(), std::vector<std::string>{});
    EXPECT_EQ(client.modemLines().dtr, true);
    // And nothing is left over to match the next answer against.
    receive(client, answer(9));
    EXPECT_EQ(client.takeRefusals(), std::vector<std::string>{});
}

TEST(TelnetClient, ModemStateReports) {
    const struct {
        std::uint8_t state;
        ModemLines lines;
    } cases[] = {
        {0x00, {{}, {}, false, false, false, false}},
        {0x10, {{}, {}, true, false, false, false}},
        {0x2F, {{}, {}, false, true, false, false}},  // the low four say what changed, not its state
        {0x40, {{}, {}, false, false, true, false}},
        {0xB3, {{}, {}, true, true, false, true}},
    };
    for (const auto& c : cases) {
        TelnetClient client = agreedClient();
        EXPECT_EQ(client.modemLines(), ModemLines{});
        receive(client, {IAC, SB, COM, 107, c.state, IAC, SE});
        EXPECT_EQ(client.modemLines(), c.lines) << int(c.state);
    }
    // Before the option is agreed to, nothing counts.
    TelnetClient early(250000);
    receive(early, {IAC, SB, COM, 107, 0xF0, IAC, SE});
    EXPECT_EQ(early.modemLines(), ModemLines{});
}

TEST(TelnetClient, PurgeAnswerDropsWhatCameBeforeIt) {
    // The device's data until the server's answer to the purge was in the buffers it emptied;
    // what follows the answer is kept, wherever the answer is cut.
    const Bytes purged = {IAC, SB, COM, 112, 3, IAC, SE};
    const Bytes stream = cat({{'o', 'l', 'd'}, {IAC, SB, COM, 101, 0x00, 0x03, 0xD0, 0x90, IAC, SE}, {IAC, IAC, 'x'},
                              purged, {'n', 'e', 'w', IAC, IAC}, purged, {'!'}});
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        TelnetClient client = agreedClient();
        Bytes data = {'e', 'a', 'r', 'l', 'y'}, replies;
        client.receive(stream.data(), cut, data, replies);
        client.receive(stream.data() + cut, stream.size() - cut, data, replies);
        EXPECT_EQ(data, (Bytes{'n', 'e', 'w', IAC, '!'})) << "cut at " << cut;  // a second answer drops nothing
        EXPECT_TRUE(client.purged());
        EXPECT_EQ(client.rateAnswer(), 250000u);
    }
    // Not once the answer is no longer awaited, nor before the purge went out.
    TelnetClient abandoned = agreedClient();
    abandoned.abandonPurge();
    Bytes data = {'k', 'e', 'p', 't'}, replies;
    abandoned.receive(purged.data(), purged.size(), data, replies);
    EXPECT_EQ(data, (Bytes{'k', 'e', 'p', 't'}));
    EXPECT_TRUE(abandoned.purged());
    TelnetClient notAgreed(250000);
    notAgreed.receive(purged.data(), purged.size(), data, replies);
    EXPECT_EQ(data, (Bytes{'k', 'e', 'p', 't'}));
    EXPECT_FALSE(notAgreed.purged());
}
