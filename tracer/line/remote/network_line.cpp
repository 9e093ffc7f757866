#include "line/remote/network_line.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "os/diagnostics.h"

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
// Why a Telnet server that has not agreed to COM-PORT-OPTION gets no line settings.
constexpr const char* noSerialSettings = "the server takes no serial settings";

// Waits until `handle` has `events`, `deadline` passes (ETIMEDOUT) or `cancel` rings (ECANCELED).
bool waitFor(int handle, short events, int cancel, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd watched[2] = {{handle, events, 0}, {cancel, POLLIN, 0}};
        const int ready = ::poll(watched, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (watched[1].revents != 0) {
            errno = ECANCELED;
            return false;
        }
        if (ready > 0) return true;
    }
}

bool sendAll(int handle, const std::vector<std::uint8_t>& bytes, int cancel, Clock::time_point deadline) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t count = ::send(handle, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
        } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else if (!waitFor(handle, POLLOUT, cancel, deadline)) {
            return false;
        }
    }
    return true;
}

struct Socket {
    int fd;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

}  // namespace

int connectionError(int handle) {
    int status = 0;
    socklen_t length = sizeof status;
    // A connect whose outcome cannot be read is no connection.
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &status, &length) != 0) return errno != 0 ? errno : EIO;
    return status;
}

namespace {

int connectTo(const RemotePort& where, int cancel, Clock::time_point deadline, OpenError& error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int failed = ::getaddrinfo(where.host.c_str(), where.service.c_str(), &hints, &found); failed != 0) {
        // A name that resolves to nothing is no host there.
        error = failed == EAI_SYSTEM ? OpenError::of(errno) : OpenError{EHOSTUNREACH, ::gai_strerror(failed)};
        return -1;
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    int failure = ECONNREFUSED;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        Socket connection{::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
        if (connection.fd < 0) {
            failure = errno;
            continue;
        }
        if (::connect(connection.fd, address->ai_addr, address->ai_addrlen) == 0) return connection.release();
        if (errno != EINPROGRESS) {
            failure = errno;
            continue;
        }
        if (!waitFor(connection.fd, POLLOUT, cancel, deadline)) {
            failure = errno;
            break;  // out of time, or called off: no other address gets any
        }
        const int status = connectionError(connection.fd);
        if (status == 0) return connection.release();
        failure = status;
    }
    error = OpenError::of(failure);
    return -1;
}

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

std::unique_ptr<Line> NetworkLine::open(const RemotePort& where, std::uint32_t rate, const LineOptions& options, int cancel,
                                        OpenError& error) {
    const auto start = Clock::now();
    const int handle = connectTo(where, cancel, start + where.connectTimeout, error);
    if (handle < 0) return nullptr;
    tune(handle);
    auto line = std::make_unique<NetworkLine>(handle, rate, where.telnet, options);
    if (!line->settle(cancel, Clock::now() + (where.telnet ? answerTime : settleTime), error)) return nullptr;
    line->checkRate();
    return line;
}

NetworkLine::NetworkLine(int handle, std::uint32_t rate, bool telnet, const LineOptions& options)
    : Line(handle), rate(rate) {
    if (telnet) this->telnet.emplace(rate, options.dtr, options.rts);
}

NetworkLine::~NetworkLine() {
    if (fd < 0) return;  // a forked child's copy, already dropped
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

bool NetworkLine::settle(int cancel, Clock::time_point deadline, OpenError& error) {
    if (telnet) {
        telnet->greet(replies);
        if (!sendReplies(cancel, deadline)) {
            error = OpenError::of(errno);
            return false;
        }
    }
    // Over Telnet the server's answers to the rate and the purge end it. Once the purge is
    // answered, the server has emptied its buffers: what the device sends from then on, that is
    // from the moment start() returns, reaches the tracer. The server's data from before that
    // answer was in those buffers, and goes as they did (see TelnetClient::receive).
    const auto settled = [this] {
        return telnet && (telnet->comPortRefused() || (telnet->rateAnswer() && telnet->purged()));
    };
    std::uint8_t buffer[512];
    while (!settled()) {
        if (!waitFor(fd, POLLIN, cancel, deadline)) {
            if (errno == ETIMEDOUT) break;  // the server said nothing to the contrary
            error = OpenError::of(errno);
            return false;
        }
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (count <= 0) {
            error = refusal(early, count == 0 ? OpenError{ECONNRESET, "the server closed the connection"} : OpenError::of(errno));
            return false;
        }
        if (!telnet) {
            early.insert(early.end(), buffer, buffer + count);
            continue;
        }
        // ser2net sends each answer on its own and, its connection being without TCP_NODELAY,
        // holds the next until this end acknowledges the last: acknowledged at once, its answers
        // come in a millisecond rather than at the delayed acknowledgement's 40 ms.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        telnet->receive(buffer, static_cast<std::size_t>(count), early, replies);
        if (!sendReplies(cancel, deadline) && errno != ETIMEDOUT) {
            // A server that turns the connection away closes it after a word, which may have
            // come already: that word says more than the failed send.
            const int failure = errno;
            const ssize_t rest = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (rest > 0) telnet->receive(buffer, static_cast<std::size_t>(rest), early, replies);
            error = refusal(early, OpenError::of(failure));
            return false;
        }
    }
    // A server that ignores the purge keeps what it holds, and so does the line.
    if (telnet) telnet->abandonPurge();
    return true;
}

bool NetworkLine::sendReplies(int cancel, Clock::time_point deadline) {
    const bool sent = sendAll(fd, replies, cancel, deadline);
    replies.clear();
    return sent;
}

void NetworkLine::checkRate() const {
    if (!telnet) return;  // the rate of a raw port is its server's business
    const std::string said = "Tracer: cannot set speed " + std::to_string(rate) + ": ";
    if (telnet->comPortRefused()) {
        say(Said::speedRefused, said + noSerialSettings);
    } else if (!telnet->rateAnswer()) {
        say(Said::speedRefused, said + "the server did not answer");
    } else if (*telnet->rateAnswer() != rate) {
        say(Said::speedRefused, said + "the server set " + std::to_string(*telnet->rateAnswer()));
    }
}

ssize_t NetworkLine::read(std::uint8_t* buffer, std::size_t size) {
    if (!telnet) return ::recv(fd, buffer, size, 0);
    // Doubled 0xFF bytes and commands make the data shorter than what came: read on until the
    // buffer is full or the connection has nothing more, so that a full buffer still means that
    // more is waiting, as the reader takes it to.
    data.clear();
    replies.clear();
    received.resize(size);
    ssize_t count = 0;
    int error = 0;
    std::vector<std::string> refused;
    while (data.size() < size) {
        const std::size_t want = size - data.size();
        count = ::recv(fd, received.data(), want, 0);
        error = errno;
        if (count <= 0) break;
        {
            std::lock_guard lock(telnetMutex);
            telnet->receive(received.data(), static_cast<std::size_t>(count), data, replies);
            for (std::string& why : telnet->takeRefusals()) refused.push_back(std::move(why));
        }
        if (static_cast<std::size_t>(count) < want) break;  // all there was
    }
    for (const std::string& why : refused) say(Said::serverSaid, "Tracer: " + why);
    if (!replies.empty()) {
        std::lock_guard lock(answersMutex);
        answers.insert(answers.end(), replies.begin(), replies.end());
        owing = true;
    }
    if (!data.empty()) {
        // A failure after data shows at the next read.
        std::memcpy(buffer, data.data(), data.size());
        return static_cast<ssize_t>(data.size());
    }
    errno = count > 0 ? EAGAIN : error;  // commands alone, or why nothing came
    return count > 0 ? -1 : count;
}

std::span<const std::uint8_t> NetworkLine::carrying(std::span<const std::uint8_t> frame,
                                                    std::vector<std::uint8_t>& scratch) const {
    if (!telnet || std::find(frame.begin(), frame.end(), 0xFF) == frame.end()) return frame;
    scratch.clear();
    TelnetClient::escape(frame.data(), frame.size(), scratch);
    return scratch;
}

ssize_t NetworkLine::write(const std::uint8_t* bytes, std::size_t size) {
    return ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

const char* NetworkLine::gone(ssize_t count, int error, bool /*hungUp*/) const {
    if (count == 0) return "the server closed the connection";
    if (count < 0 && error != EAGAIN && error != EINTR) return std::strerror(error);
    return nullptr;
}

std::string NetworkLine::setModemLines(std::optional<bool> dtr, std::optional<bool> rts,
                                       std::vector<std::uint8_t>& commands) {
    if (!telnet) return Line::setModemLines(dtr, rts, commands);
    std::lock_guard lock(telnetMutex);
    return telnet->setModemLines(dtr, rts, commands) ? std::string() : noSerialSettings;
}

std::string NetworkLine::setBreak(bool on, std::vector<std::uint8_t>& commands) {
    if (!telnet) return Line::setBreak(on, commands);
    std::lock_guard lock(telnetMutex);
    return telnet->setBreak(on, commands) ? std::string() : noSerialSettings;
}

ModemLines NetworkLine::modemLines() const {
    if (!telnet) return {};
    std::lock_guard lock(telnetMutex);
    return telnet->modemLines();
}

void NetworkLine::sendAnswers() {
    std::lock_guard lock(answersMutex);
    // What the socket takes now; the rest waits for the next frame or the reader's next look.
    // A failed connection drops them: the reader is about to see it gone.
    const ssize_t sent = ::send(fd, answers.data(), answers.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
        answers.erase(answers.begin(), answers.begin() + sent);
    } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        answers.clear();
    }
    owing = !answers.empty();
}
