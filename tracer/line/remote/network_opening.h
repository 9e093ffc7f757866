#pragma once

#include <netdb.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "line/line.h"
#include "line/port_name.h"
#include "line/remote/network_line.h"

// The opening of a remote port, in steps that never wait: each says what it waits for next (its
// socket writable or readable, by a deadline), so that a loop that follows many lines can open
// one between the others' steps, and open() waits for them with poll(). It connects within the
// port's bound, tuned so that a peer that vanished is noticed within about ten seconds of silence;
// over Telnet, negotiates and sends the settings for the rate, with DTR and RTS as the options
// give them, and waits for the server to have emptied its buffers. A server that closes at once
// (its port in use) refuses the line with what it said.
//
//   connecting ──writable: connected──▶ greeting (Telnet: sends the client's requests) ──▶ settling
//       │  └──refused: the next address, if any                                    ▲        │
//       └──deadline: out of time                          answering (sends replies) ┘◀─read─┘
//   settling ──answered, or its deadline──▶ done (the line); any phase ──failed──▶ done (why)
class NetworkOpening {
public:
    using Clock = std::chrono::steady_clock;

    // The addresses of a port's host, as one lookup found them.
    using Addresses = std::shared_ptr<const addrinfo>;
    // Looks the host up: at once for an address, as long as a name server takes for a name.
    static Addresses lookUp(const RemotePort& where, OpenError& error);

    // Looks the host up, unless `known` gives its addresses (a loop that must not wait for a name
    // server gives those of an earlier lookup), and begins to connect.
    NetworkOpening(const RemotePort& where, std::uint32_t rate, const LineOptions& options, Addresses known = {});
    ~NetworkOpening();
    NetworkOpening(const NetworkOpening&) = delete;
    NetworkOpening& operator=(const NetworkOpening&) = delete;

    // The whole opening, waited for: ends early with ECANCELED when `cancel` becomes readable.
    // `found`, if given, gets the addresses it looked up.
    static std::unique_ptr<Line> open(const RemotePort& where, std::uint32_t rate, const LineOptions& options,
                                      int cancel, OpenError& error, Addresses* found = nullptr);

    bool done() const { return phase == Phase::done; }
    // Until done: what the next step waits for, the socket readable or (`writable`) writable, and
    // the deadline, after which a step ends the phase.
    int handle() const;
    bool writable() const { return phase == Phase::connecting || phase == Phase::greeting || phase == Phase::answering; }
    Clock::time_point deadline() const { return phase == Phase::connecting ? connectDeadline : settleDeadline; }
    // One step: `ready` when the socket is as wanted; then, or without, the deadline is looked at.
    void step(bool ready);
    // The wait for the socket failed with `number` (ECANCELED: called off), as a wait of this
    // phase takes it.
    void fail(int number);
    // Once done: the line, or null with `error` set.
    std::unique_ptr<Line> take(OpenError& error);
    // A forked child's copy: closed without touching the connection.
    void dropCopy();

private:
    enum class Phase { connecting, greeting, settling, answering, done };

    void advance();
    void connectNext();
    void connected(int socket);
    // Sends the replies the Telnet client owes, as far as the socket takes them now.
    void send();
    void settled();
    void receive();
    void failWith(OpenError why);
    bool answered() const;

    const RemotePort where;
    const std::uint32_t rate;
    const LineOptions options;
    Phase phase = Phase::connecting;
    Addresses addresses;
    const addrinfo* address = nullptr;  // the one being connected to
    int connecting = -1;                // its socket
    int failure = ECONNREFUSED;         // why the last address failed
    Clock::time_point connectDeadline{}, settleDeadline{};
    std::unique_ptr<NetworkLine> line;  // once connected
    std::size_t sent = 0;               // of the replies
    OpenError error;
};
