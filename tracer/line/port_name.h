#pragma once

#include <chrono>
#include <string>
#include <variant>

// What a port name says: a path, or a port another host serves over the network.

// A port served over TCP: `rfc2217://HOST:PORT` (Telnet with the COM port control option) or
// `socket://HOST:PORT` (the bytes as they are). HOST is a name, an IPv4 address or [IPv6].
struct RemotePort {
    bool telnet = false;  // rfc2217://
    std::string host;     // without the brackets of an IPv6 address
    std::string service;  // the port number, as digits
    // How long connecting may take (the `timeout` query parameter, in seconds).
    std::chrono::milliseconds connectTimeout{3000};
};

// Whether `port` is a URL (a scheme, then "://") rather than a path.
bool isUrl(const std::string& port);

// Reads a URL: the remote port it names, or why it names none, as a short text.
std::variant<RemotePort, std::string> parseUrl(const std::string& url);
