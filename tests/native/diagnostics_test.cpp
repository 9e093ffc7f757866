// What a start() that fails tells a program: the code of its line, and the system's error behind
// it, so that nothing needs to read the words.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/diagnostics.h"
#include "pty_pair.h"
#include "tracer.h"
#include "until.h"

namespace {

// Guards `heard`, since the tracer's reader can report from its own thread while a test looks.
std::mutex heardMutex;
std::vector<Diagnostic> heard;

void collect(const Diagnostic& said) {
    std::lock_guard lock(heardMutex);
    heard.push_back(said);
}

// Collects what is said meanwhile, in place of standard error.
class Listening {
public:
    Listening() {
        heard.clear();
        // The sink in place before is kept and put back by the destructor, so a test that ends
        // early restores it too.
        previous = swapDiagnosticSink(collect);
    }
    ~Listening() { swapDiagnosticSink(previous); }
    // Returns a copy made under the lock, so a caller can walk it while more lines arrive.
    std::vector<Diagnostic> said() {
        std::lock_guard lock(heardMutex);
        return heard;
    }

private:
    DiagnosticSink previous;
};

// A server on 127.0.0.1 that answers one connection as `answer` says, then closes it.
class OneShotServer {
public:
    // The port is left at 0, so the system picks a free one and getsockname() reads it back for
    // url(). The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns.
    explicit OneShotServer(std::function<void(int)> answer) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no server");
        port = ntohs(address.sin_port);
        serving = std::thread([this, answer] {
            const int connection = ::accept(listener, nullptr, nullptr);
            // accept() fails when the destructor shuts the listener down before a client came; the
            // thread then ends without an answer.
            if (connection < 0) return;
            answer(connection);
            ::close(connection);
        });
    }
    // The order matters: the shutdown releases a thread still in accept(), the join waits for it,
    // and the descriptor is closed once nobody uses it.
    ~OneShotServer() {
        ::shutdown(listener, SHUT_RDWR);
        serving.join();
        ::close(listener);
    }
    std::string url() const { return "socket://127.0.0.1:" + std::to_string(port); }

private:
    int listener = -1;
    int port = 0;
    std::thread serving;
};

// A port nothing listens on: one that was bound and let go.
std::string closedPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return "socket://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

void expectFailedStart(const std::string& port, int number, const std::string& words) {
    // Declared before the tracer and so destroyed after it: what the tracer says up to its end is
    // still collected.
    Listening listening;
    Tracer tracer(port, 115200);
    EXPECT_FALSE(tracer.start());
    const auto error = tracer.startError();
    // Must stop here when there is no error, as the lines below dereference it.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->number, number) << error->text;
    EXPECT_EQ(error->text, words);
    const auto said = listening.said();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].code, Said::openFailed);
    EXPECT_EQ(said[0].text, "Tracer: failed to open port \u201C" + port + "\u201D: " + words);
}

}  // namespace

TEST(StartError, LocalPortsSayTheSystemsError) {
    expectFailedStart("/nonexistent/tty", ENOENT, "No such file or directory");
    PtyPair device;
    Tracer holder(device.path, 115200);
    // The holder keeps the device open, which is what makes the second start fail with EBUSY.
    ASSERT_TRUE(holder.start());
    EXPECT_FALSE(holder.startError().has_value());
    expectFailedStart(device.path, EBUSY, "Device or resource busy");
    holder.stop();
}

// The number follows from what the server does: "Port already in use" becomes EBUSY, other words
// ECONNREFUSED, and a close without a word ECONNRESET. The line ending sent after the words is not
// part of the expected text.
TEST(StartError, RemotePortsSayTheSystemsErrorOrTheServersWords) {
    expectFailedStart(closedPort(), ECONNREFUSED, "Connection refused");
    {
        OneShotServer busy([](int connection) { ::write(connection, "Port already in use\r\n", 21); });
        expectFailedStart(busy.url(), EBUSY, "Port already in use");
    }
    {
        OneShotServer refusing([](int connection) { ::write(connection, "access denied\r\n", 15); });
        expectFailedStart(refusing.url(), ECONNREFUSED, "access denied");
    }
    {
        OneShotServer silent([](int) {});
        expectFailedStart(silent.url(), ECONNRESET, "the server closed the connection");
    }
    // Here the address itself is malformed, so the error is EINVAL.
    expectFailedStart("rfc2217://[::1", EINVAL, "no \u201C]\u201D after the IPv6 address");
}

TEST(StartError, AStartThatOpensForgetsTheLastFailure) {
    PtyPair device;
    Tracer holder(device.path, 115200);
    ASSERT_TRUE(holder.start());
    Tracer second(device.path, 115200);
    {
        // Keeps the expected failure line off standard error.
        Listening quiet;
        EXPECT_FALSE(second.start());
    }
    ASSERT_TRUE(second.startError().has_value());
    holder.stop();
    // The same tracer starts again now that the device is free, and its stored error must be gone.
    EXPECT_TRUE(second.start());
    EXPECT_FALSE(second.startError().has_value());
    second.stop();
}

TEST(Diagnostics, TheReadersLinesInAGapComeWithTheirCodes) {
    PtyPair device;
    Listening listening;
    Tracer tracer(device.path, 115200);
    ASSERT_TRUE(tracer.start());
    // An adapter unplugged: the line hung up, its path stays, and it is back at once.
    const int line = ::open(device.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0);
    ::ioctl(line, TIOCVHANGUP);
    ::close(line);
    const auto codes = [&] {
        std::vector<Said> seen;
        for (const Diagnostic& said : listening.said()) seen.push_back(said.code);
        return seen;
    };
    // The reader notices the hangup in its own time, so the test waits for both lines before it
    // stops the tracer.
    EXPECT_TRUE(until([&] { return codes().size() >= 2; }));
    tracer.stop();
    // Compares the whole list, so a repeated line, a swapped order or an extra line from stop()
    // fails.
    EXPECT_EQ(codes(), (std::vector<Said>{Said::deviceGone, Said::deviceBack}));
    EXPECT_EQ(listening.said().at(0).text, "Tracer: device gone: hung up");
}
