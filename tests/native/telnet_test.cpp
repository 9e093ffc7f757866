#include "telnet.h"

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
// bytes are already escaped.
Bytes settings(const Bytes& rate) {
    return cat({{IAC, SB, COM, 1}, rate, {IAC, SE},
                {IAC, SB, COM, 2, 8, IAC, SE},
                {IAC, SB, COM, 3, 1, IAC, SE},
                {IAC, SB, COM, 4, 1, IAC, SE},
                {IAC, SB, COM, 5, 1, IAC, SE}});
}

TEST(TelnetClient, PurgeAsksForBothBuffers) {
    Bytes out;
    TelnetClient::purge(out);
    EXPECT_EQ(out, (Bytes{IAC, SB, COM, 12, 3, IAC, SE}));
}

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
