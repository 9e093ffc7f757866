#include "line/remote/network_line.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "os/diagnostics.h"

namespace {

// Why a Telnet server that has not agreed to COM-PORT-OPTION gets no line settings.
constexpr const char* noSerialSettings = "the server takes no serial settings";

}  // namespace

int connectionError(int handle) {
    int status = 0;
    socklen_t length = sizeof status;
    // A connect whose outcome cannot be read is no connection.
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &status, &length) != 0) return errno != 0 ? errno : EIO;
    return status;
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
