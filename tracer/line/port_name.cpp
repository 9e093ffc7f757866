/*
 * Tells URLs from paths and takes a URL apart into host, port and options. isUrl() comes first,
 * since parseUrl() relies on the "://" being there. The parser narrows a view of the text from
 * both ends: scheme, query, trailing slash, host, then port, and the query's options last. The
 * first part that does not fit ends it with a message instead of a port.
 */
#include "line/port_name.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>

namespace {

bool allOf(std::string_view text, bool (*is)(int)) {
    // The cast matters: the <cctype> functions are undefined for negative values, which a plain
    // char above 127 can be.
    return std::all_of(text.begin(), text.end(), [is](char c) { return is(static_cast<unsigned char>(c)); });
}

bool isHostChar(int c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }
// Hexadecimal groups, an IPv4 tail, a zone (%eth0).
bool isIpv6Char(int c) { return std::isalnum(c) || c == ':' || c == '.' || c == '%'; }

// `timeout=SECONDS`: more than nothing, at most a minute.
bool parseTimeout(std::string_view value, std::chrono::milliseconds& out) {
    double seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The whole value must be a number, so "5s" fails. Written as !(seconds > 0), the test turns
    // away NaN as well as zero and negatives.
    if (error != std::errc() || end != value.data() + value.size() || !(seconds > 0) || seconds > 60) return false;
    // Rounded up so that a tiny timeout never becomes zero: 0.0001 s gives 1 ms.
    out = std::chrono::milliseconds(static_cast<long>(std::ceil(seconds * 1000)));
    return true;
}

}  // namespace

bool isUrl(const std::string& port) {
    const auto colon = port.find("://");
    return colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(port[0])) &&
           std::all_of(port.begin(), port.begin() + static_cast<long>(colon), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
           });
}

std::variant<RemotePort, std::string> parseUrl(const std::string& url) {
    RemotePort port;
    const auto schemeEnd = url.find("://");
    const std::string_view scheme(url.data(), schemeEnd);
    if (scheme == "rfc2217") {
        port.telnet = true;
    } else if (scheme != "socket") {
        return "unsupported port type \u201C" + std::string(scheme) + "://\u201D (rfc2217:// and socket:// are)";
    }
    std::string_view rest(url);
    rest.remove_prefix(schemeEnd + 3);
    std::string_view query;
    if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // rfc2217://host:4001/
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::string("no \u201C]\u201D after the IPv6 address");
        host = rest.substr(1, close - 1);
        // A colon is required, so an IPv4 address in brackets is refused.
        if (host.empty() || !allOf(host, isIpv6Char) || host.find(':') == std::string_view::npos)
            return "bad IPv6 address \u201C" + std::string(host) + "\u201D";
        rest.remove_prefix(close + 1);
        if (rest.empty() || rest.front() != ':') return std::string("no port number");
    } else {
        // Split at the last colon: an IPv6 address without brackets, such as "::1:4001", leaves
        // "::1" as the host, which the character check refuses.
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) return std::string("no port number");
        host = rest.substr(0, colon);
        if (host.empty()) return std::string("no host");
        if (!allOf(host, isHostChar)) return "bad host name \u201C" + std::string(host) + "\u201D";
        rest.remove_prefix(colon);
    }
    // Both branches leave the colon at the front of what remains.
    rest.remove_prefix(1);  // the colon
    unsigned number = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    // Digits must fill the rest: "4001x" stops early and is refused, as are an empty port, 0 and
    // 65536.
    if (rest.empty() || error != std::errc() || end != rest.data() + rest.size() || number == 0 || number > 65535)
        return "bad port number \u201C" + std::string(rest) + "\u201D";
    port.host = host;
    // Written from the number, so "04001" becomes "4001".
    port.service = std::to_string(number);
    // pyserial's parameters, where they mean something here.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto equals = item.find('=');
        const std::string_view name = item.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
        // A repeated timeout replaces the earlier one; the name without "=" falls through to the
        // unsupported options.
        if (name == "timeout" && equals != std::string_view::npos) {
            if (!parseTimeout(value, port.connectTimeout))
                return "bad timeout \u201C" + std::string(value) + "\u201D (seconds, at most 60)";
        } else if (name == "ign_set_control" && port.telnet && equals == std::string_view::npos) {
            // Nothing here waits for the server to acknowledge control settings anyway.
        } else if (!item.empty()) {
            return "unsupported option \u201C" + std::string(item) + "\u201D";
        }
    }
    return port;
}
