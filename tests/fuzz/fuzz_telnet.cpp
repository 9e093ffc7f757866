// Any bytes from a server, fed whole or cut into arbitrary chunks, give the same data, replies
// and findings (the rate, the purge, the modem lines, the refused changes); the data never outgrows
// what came in; the replies are well-formed Telnet that agrees only to what the client does and
// carries the line's settings (with the purge and the modem lines of the open) at most once; line
// control goes out only once the option is agreed to, as exactly its commands; a server that
// acknowledges the client's last word on each option hears no more negotiation; and escaped data
// comes back exactly.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "line/remote/telnet.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

struct Outcome {
    Bytes data;
    Bytes replies;
    bool agreed = false;
    bool refused = false;
    std::optional<std::uint32_t> rate;
    bool purged = false;
    ModemLines lines;
    std::vector<std::string> refusals;
    bool operator==(const Outcome&) const = default;
};

// Feeds `bytes` whole (seed 0) or in chunks of 1 to 9 bytes chosen by `seed`.
void feed(TelnetClient& client, const Bytes& bytes, std::uint32_t seed, Outcome& out) {
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t at = 0; at < bytes.size();) {
        state = state * 1103515245u + 12345u;
        const std::size_t chunk = seed ? std::min<std::size_t>(bytes.size() - at, 1 + (state >> 16) % 9)
                                       : bytes.size();
        client.receive(bytes.data() + at, chunk, out.data, out.replies);
        at += chunk;
    }
    out.agreed = client.comPortAgreed();
    out.refused = client.comPortRefused();
    out.rate = client.rateAnswer();
    out.purged = client.purged();
    out.lines = client.modemLines();
    for (std::string& why : client.takeRefusals()) out.refusals.push_back(std::move(why));
}

struct Said {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> negotiations;  // verb, option
    std::vector<Bytes> subnegotiations;                                // unescaped payloads
};

// Reads what the client said; anything that is not a whole Telnet command is a fault.
Said parse(const Bytes& said) {
    Said out;
    for (std::size_t i = 0; i < said.size();) {
        if (said[i] != IAC || i + 2 >= said.size()) std::abort();
        const std::uint8_t verb = said[i + 1];
        if (verb >= WILL && verb <= DONT) {
            out.negotiations.emplace_back(verb, said[i + 2]);
            i += 3;
            continue;
        }
        if (verb != SB) std::abort();
        Bytes payload;
        for (i += 2;; ++i) {
            if (i + 1 >= said.size()) std::abort();
            if (said[i] != IAC) {
                payload.push_back(said[i]);
            } else if (said[i + 1] == IAC) {
                payload.push_back(IAC);
                ++i;
            } else if (said[i + 1] == SE) {
                i += 2;
                break;
            } else {
                std::abort();
            }
        }
        out.subnegotiations.push_back(payload);
    }
    return out;
}

std::vector<Bytes> settings(std::uint32_t rate, std::optional<bool> dtr, std::optional<bool> rts) {
    std::vector<Bytes> out = {
        {44, 1, std::uint8_t(rate >> 24), std::uint8_t(rate >> 16), std::uint8_t(rate >> 8), std::uint8_t(rate)},
        {44, 2, 8}, {44, 3, 1}, {44, 4, 1}, {44, 5, 1}, {44, 12, 3}};
    if (dtr) out.push_back({44, 5, std::uint8_t(*dtr ? 8 : 9)});
    if (rts) out.push_back({44, 5, std::uint8_t(*rts ? 11 : 12)});
    return out;
}

// A modem line given at the open, from two bits of `flags`.
std::optional<bool> given(std::uint8_t flags, int shift) {
    const int value = (flags >> shift) & 3;
    return value == 0 ? std::nullopt : std::optional<bool>(value == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < 6) return 0;
    const bool greet = input[0] & 1;
    const std::optional<bool> dtr = given(input[0], 1), rts = given(input[0], 3);
    const std::uint32_t seed = input[1] + 1u;
    const std::uint32_t rate = std::uint32_t{input[2]} << 24 | std::uint32_t{input[3]} << 16 |
                               std::uint32_t{input[4]} << 8 | input[5];
    const Bytes raw(input + 6, input + size);
    // Leaves the client between commands whatever state the input left it in.
    Bytes stream = raw;
    stream.insert(stream.end(), {IAC, SE, IAC, SE});

    TelnetClient whole(rate, dtr, rts), pieces(rate, dtr, rts);
    Bytes greeting;
    if (greet) {
        whole.greet(greeting);
        Bytes again;
        pieces.greet(again);
        if (again != greeting) std::abort();
    }
    Outcome wholeOut, piecesOut;
    feed(whole, stream, 0, wholeOut);
    feed(pieces, stream, seed, piecesOut);
    if (!(wholeOut == piecesOut)) std::abort();
    if (wholeOut.data.size() > stream.size()) std::abort();
    if (wholeOut.replies.size() > stream.size() + 64) std::abort();

    Said said = parse(greeting);
    if (!said.subnegotiations.empty()) std::abort();
    const Said replies = parse(wholeOut.replies);
    said.negotiations.insert(said.negotiations.end(), replies.negotiations.begin(), replies.negotiations.end());
    for (const auto& [verb, option] : said.negotiations) {
        if (verb == WILL && option != 0 && option != 3 && option != 44) std::abort();
        if (verb == DO && option != 0 && option != 3) std::abort();
    }
    if (replies.subnegotiations != (wholeOut.agreed ? settings(rate, dtr, rts) : std::vector<Bytes>{})) std::abort();
    // Every refusal answers a change, and the server's answers are all there is to refuse.
    if (wholeOut.refusals.size() > stream.size() / 7) std::abort();

    // Line control: its exact commands, once agreed; nothing before.
    Bytes commands;
    const bool controlled = whole.setModemLines(true, false, commands) && whole.setBreak(true, commands);
    if (controlled != whole.comPortAgreed()) std::abort();
    const Said control = parse(commands);
    const std::vector<Bytes> expected = {{44, 5, 8}, {44, 5, 12}, {44, 5, 5}};
    if (!control.negotiations.empty() || control.subnegotiations != (controlled ? expected : std::vector<Bytes>{}))
        std::abort();

    // The server agrees with the last word on each option, either way: nothing more to negotiate.
    std::map<std::pair<bool, std::uint8_t>, std::uint8_t> last;
    for (const auto& [verb, option] : said.negotiations) last[{verb == WILL || verb == WONT, option}] = verb;
    const std::map<std::uint8_t, std::uint8_t> agreement = {{WILL, DO}, {WONT, DONT}, {DO, WILL}, {DONT, WONT}};
    Bytes acks;
    for (const auto& [key, verb] : last) acks.insert(acks.end(), {IAC, agreement.at(verb), key.second});
    Outcome after;
    feed(whole, acks, 0, after);
    const Said more = parse(after.replies);
    if (!after.data.empty() || !more.negotiations.empty()) std::abort();
    if (more.subnegotiations != (!wholeOut.agreed && after.agreed ? settings(rate, dtr, rts) : std::vector<Bytes>{}))
        std::abort();

    // Escaped, any bytes are data and nothing else.
    Bytes escaped;
    TelnetClient::escape(raw.data(), raw.size(), escaped);
    TelnetClient fresh(rate);
    Outcome back;
    feed(fresh, escaped, seed, back);
    if (back.data != raw || !back.replies.empty() || back.agreed || back.refused || back.rate || back.purged ||
        back.lines != ModemLines{} || !back.refusals.empty())
        std::abort();
    return 0;
}
