#include "line/remote/network_opening.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// How long a Telnet server has to answer the rate and the purge before the line goes on without them.
constexpr auto answerTime = std::chrono::milliseconds(1000);
// How long a raw port's server has to say it is busy and close, which it does on connecting.
constexpr auto settleTime = std::chrono::milliseconds(100);
// Keepalive: probes after 5 s of silence, one a second, the fifth unanswered ends it. Data sent
// and not acknowledged for as long ends it too.
constexpr int keepIdle = 5, keepInterval = 1, keepCount = 5;
constexpr unsigned unacknowledgedMs = 10'000;

void tune(int handle) {
    const int on = 1;
    // A frame goes out as it is written: a request's answer must not wait for more to send.
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &keepIdle, sizeof keepIdle);
    ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &keepInterval, sizeof keepInterval);
    ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &keepCount, sizeof keepCount);
    ::setsockopt(handle, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledgedMs, sizeof unacknowledgedMs);
}

// What a server said before it closed the connection (ser2net: "Port already in use"), when it
// reads as a message: a port in use is busy, any other word a refusal.
OpenError refusal(const std::vector<std::uint8_t>& said, OpenError otherwise) {
    std::string text(said.begin(), said.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    const bool readable = !text.empty() && text.size() <= 200 &&
                          std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c < 127; });
    if (!readable) return otherwise;
    return {text.find("in use") != std::string::npos ? EBUSY : ECONNREFUSED, text};
}

}  // namespace

NetworkOpening::Addresses NetworkOpening::lookUp(const RemotePort& where, OpenError& error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int failed = ::getaddrinfo(where.host.c_str(), where.service.c_str(), &hints, &found); failed != 0) {
        // A name that resolves to nothing is no host there.
        error = failed == EAI_SYSTEM ? OpenError::of(errno) : OpenError{EHOSTUNREACH, ::gai_strerror(failed)};
        return {};
    }
    return Addresses(found, ::freeaddrinfo);
}

NetworkOpening::NetworkOpening(const RemotePort& where, std::uint32_t rate, const LineOptions& options, Addresses known)
    : where(where), rate(rate), options(options), connectDeadline(Clock::now() + where.connectTimeout) {
    OpenError why;
    addresses = known ? std::move(known) : lookUp(where, why);
    if (!addresses) {
        failWith(why);
        return;
    }
    address = addresses.get();
    connectNext();
}

NetworkOpening::~NetworkOpening() {
    if (connecting >= 0) ::close(connecting);
}

std::unique_ptr<Line> NetworkOpening::open(const RemotePort& where, std::uint32_t rate, const LineOptions& options,
                                           int cancel, OpenError& error, Addresses* found) {
    NetworkOpening opening(where, rate, options);
    if (found) *found = opening.addresses;
    while (!opening.done()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(opening.deadline() - Clock::now()).count();
        if (left <= 0) {
            opening.step(false);  // out of time
            continue;
        }
        pollfd watched[2] = {{opening.handle(), static_cast<short>(opening.writable() ? POLLOUT : POLLIN), 0},
                             {cancel, POLLIN, 0}};
        const int ready = ::poll(watched, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            opening.fail(errno);
        } else if (watched[1].revents != 0) {
            opening.fail(ECANCELED);
        } else {
            opening.step(ready > 0);
        }
    }
    return opening.take(error);
}

int NetworkOpening::handle() const {
    if (phase == Phase::connecting) return connecting;
    return line ? line->handle() : -1;
}

// Each address in turn, within the one bound; a socket that connects at once goes on at once.
void NetworkOpening::connectNext() {
    for (; address != nullptr; address = address->ai_next) {
        const int socket = ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket < 0) {
            failure = errno;
            continue;
        }
        if (::connect(socket, address->ai_addr, address->ai_addrlen) == 0) {
            connected(socket);
            return;
        }
        if (errno == EINPROGRESS) {
            connecting = socket;
            return;
        }
        failure = errno;
        ::close(socket);
    }
    failWith(OpenError::of(failure));
}

void NetworkOpening::connected(int socket) {
    tune(socket);
    line = std::make_unique<NetworkLine>(socket, rate, where.telnet, options);
    settleDeadline = Clock::now() + (where.telnet ? answerTime : settleTime);
    if (!line->telnet) {
        phase = Phase::settling;
        return;
    }
    line->telnet->greet(line->replies);
    phase = Phase::greeting;
    send();
}

void NetworkOpening::step(bool ready) {
    if (ready) advance();
    // As a wait that begins after the deadline ends at once, readable or not: a server that never
    // stops talking still lets the negotiation end.
    if (!done() && Clock::now() >= deadline()) fail(ETIMEDOUT);
}

void NetworkOpening::advance() {
    switch (phase) {
    case Phase::connecting: {
        const int socket = std::exchange(connecting, -1);
        const int status = connectionError(socket);
        if (status == 0) {
            connected(socket);
            return;
        }
        ::close(socket);
        failure = status;
        address = address->ai_next;
        connectNext();
        return;
    }
    case Phase::greeting:
    case Phase::answering:
        send();
        return;
    case Phase::settling:
        receive();
        return;
    case Phase::done:
        return;
    }
}

void NetworkOpening::fail(int number) {
    switch (phase) {
    case Phase::connecting:
        // Out of time, or called off: no other address gets any.
        failWith(OpenError::of(number));
        return;
    case Phase::greeting:
        line->replies.clear();
        failWith(OpenError::of(number));
        return;
    case Phase::answering: {
        line->replies.clear();
        if (number == ETIMEDOUT) {
            settled();  // out of time: the server said nothing to the contrary
            return;
        }
        // A server that turns the connection away closes it after a word, which may have come
        // already: that word says more than the failed send.
        std::uint8_t buffer[512];
        const ssize_t rest = ::recv(line->handle(), buffer, sizeof buffer, MSG_DONTWAIT);
        std::vector<std::uint8_t> none;
        if (rest > 0) line->telnet->receive(buffer, static_cast<std::size_t>(rest), line->early, none);
        failWith(refusal(line->early, OpenError::of(number)));
        return;
    }
    case Phase::settling:
        if (number == ETIMEDOUT) {
            settled();  // the server said nothing to the contrary
            return;
        }
        failWith(OpenError::of(number));
        return;
    case Phase::done:
        return;
    }
}

void NetworkOpening::send() {
    std::vector<std::uint8_t>& replies = line->replies;
    while (sent < replies.size()) {
        const ssize_t count =
            ::send(line->handle(), replies.data() + sent, replies.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
        } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
            fail(errno);
            return;
        } else {
            return;  // the rest once the socket takes it
        }
    }
    replies.clear();
    sent = 0;
    // Over Telnet the server's answers to the rate and the purge end it.
    if (answered()) {
        settled();
    } else {
        phase = Phase::settling;
    }
}

// Once the purge is answered, the server has emptied its buffers: what the device sends from
// then on, that is from the moment the line is handed over, reaches the tracer. The server's
// data from before that answer was in those buffers, and goes as they did (see
// TelnetClient::receive).
bool NetworkOpening::answered() const {
    const auto& telnet = line->telnet;
    return telnet && (telnet->comPortRefused() || (telnet->rateAnswer() && telnet->purged()));
}

void NetworkOpening::receive() {
    std::uint8_t buffer[512];
    const ssize_t count = ::recv(line->handle(), buffer, sizeof buffer, 0);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count <= 0) {
        failWith(refusal(line->early, count == 0 ? OpenError{ECONNRESET, "the server closed the connection"}
                                                 : OpenError::of(errno)));
        return;
    }
    if (!line->telnet) {
        line->early.insert(line->early.end(), buffer, buffer + count);
        return;
    }
    // ser2net sends each answer on its own and, its connection being without TCP_NODELAY,
    // holds the next until this end acknowledges the last: acknowledged at once, its answers
    // come in a millisecond rather than at the delayed acknowledgement's 40 ms.
    const int on = 1;
    ::setsockopt(line->handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    line->telnet->receive(buffer, static_cast<std::size_t>(count), line->early, line->replies);
    phase = Phase::answering;
    send();
}

void NetworkOpening::settled() {
    // A server that ignores the purge keeps what it holds, and so does the line.
    if (line->telnet) line->telnet->abandonPurge();
    line->checkRate();
    phase = Phase::done;
}

void NetworkOpening::failWith(OpenError why) {
    error = std::move(why);
    line.reset();
    phase = Phase::done;
}

std::unique_ptr<Line> NetworkOpening::take(OpenError& why) {
    if (!line) why = error;
    return std::move(line);
}

void NetworkOpening::dropCopy() {
    if (connecting >= 0) ::close(connecting);
    connecting = -1;
    if (line) line->dropCopy();
    line.reset();
    phase = Phase::done;
}
