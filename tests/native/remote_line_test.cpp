#include <arpa/inet.h>
#include <linux/sockios.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "frame_of.h"
#include "listener.h"
#include "line/remote/network_line.h"
#include "line/remote/network_opening.h"
#include "line/port_name.h"
#include "tracer.h"
#include "until.h"

// Remote ports against servers played here: a port name read or refused, a server that turns the
// connection away, one that never answers, one that cannot be reached, and a connection lost and
// found again while writers and waiters go on. ser2net itself is met in the Python tests.

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {


void sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(count, 0);
        sent += static_cast<std::size_t>(count);
    }
}

std::vector<std::uint8_t> receive(int fd, std::size_t count) {
    std::vector<std::uint8_t> got;
    const auto deadline = Clock::now() + 10s;
    while (got.size() < count && Clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        std::uint8_t buffer[256];
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - got.size()), 0);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

}  // namespace

TEST(PortNames, UrlsAndPaths) {
    for (const char* path : {"/dev/ttyUSB0", "ttyS0", "./rfc2217:/x", "/tmp/a://b", "COM3", ""})
        EXPECT_FALSE(isUrl(path)) << path;
    for (const char* url : {"rfc2217://h:1", "socket://h:1", "loop://", "spy+x://y"}) EXPECT_TRUE(isUrl(url)) << url;
}

TEST(PortNames, ReadOrRefused) {
    struct Case {
        const char* url;
        const char* host;  // null when refused
        const char* service;
        bool telnet;
        long timeoutMs;
    };
    const Case cases[] = {
        {"rfc2217://exporter.lab:4001", "exporter.lab", "4001", true, 3000},
        {"socket://127.0.0.1:2000/", "127.0.0.1", "2000", false, 3000},
        {"rfc2217://[::1]:4001?ign_set_control", "::1", "4001", true, 3000},
        {"rfc2217://[fe80::1%eth0]:7?timeout=0.25&ign_set_control", "fe80::1%eth0", "7", true, 250},
        {"socket://h:65535?timeout=60", "h", "65535", false, 60000},
        {"rfc2217://h", nullptr, "", false, 0},                  // no port
        {"rfc2217://h:0", nullptr, "", false, 0},
        {"rfc2217://h:65536", nullptr, "", false, 0},
        {"rfc2217://h:40x1", nullptr, "", false, 0},
        {"rfc2217://:4001", nullptr, "", false, 0},               // no host
        {"rfc2217://[::1:4001", nullptr, "", false, 0},           // no closing bracket
        {"rfc2217://[]:4001", nullptr, "", false, 0},
        {"rfc2217://a b:4001", nullptr, "", false, 0},
        {"rfc2217://h:4001?logging=debug", nullptr, "", false, 0},
        {"rfc2217://h:4001?poll_modem", nullptr, "", false, 0},
        {"socket://h:4001?ign_set_control", nullptr, "", false, 0},  // no settings to ignore
        {"rfc2217://h:4001?timeout=0", nullptr, "", false, 0},
        {"rfc2217://h:4001?timeout=61", nullptr, "", false, 0},
        {"loop://", nullptr, "", false, 0},
    };
    for (const Case& c : cases) {
        const auto parsed = parseUrl(c.url);
        if (!c.host) {
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.url;
            EXPECT_FALSE(std::get<std::string>(parsed).empty()) << c.url;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<RemotePort>(parsed)) << c.url << ": " << std::get<std::string>(parsed);
        const auto& port = std::get<RemotePort>(parsed);
        EXPECT_EQ(port.host, c.host);
        EXPECT_EQ(port.service, c.service);
        EXPECT_EQ(port.telnet, c.telnet);
        EXPECT_EQ(port.connectTimeout.count(), c.timeoutMs) << c.url;
    }
}

TEST(RemotePorts, RefusedNamesAndServersSayWhy) {
    Listener listener;
    // The server's word before it closes is the reason given (ser2net's for a port in use).
    std::thread server([&] {
        const int client = listener.accept();
        if (client < 0) return;
        const std::string said = "Port already in use\r\n";
        ::send(client, said.data(), said.size(), MSG_NOSIGNAL);
        ::close(client);
    });
    struct Case {
        std::string url;
        std::string reason;
    };
    const Case cases[] = {
        {listener.url("socket"), "Port already in use"},
        {"rfc2217://127.0.0.1:4001?logging=debug", "unsupported option"},
        {"telnet://127.0.0.1:23", "unsupported port type"},
        {"socket://127.0.0.1:99999", "bad port number"},
    };
    for (const Case& c : cases) {
        Tracer tracer(c.url, 115200);
        CaptureStderr();
        EXPECT_FALSE(tracer.start()) << c.url;
        const std::string said = GetCapturedStderr();
        EXPECT_NE(said.find("Tracer: failed to open port \u201C" + c.url + "\u201D: "), std::string::npos) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        EXPECT_FALSE(tracer.isRunning());
    }
    server.join();
}

// How a connect ended, as the socket says: a descriptor that cannot say is no connection.
TEST(RemotePorts, ConnectOutcomeThatCannotBeReadIsNoConnection) {
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    EXPECT_EQ(connectionError(pipe[0]), ENOTSOCK) << "not a socket: its outcome cannot be read";
    EXPECT_EQ(connectionError(-1), EBADF);
    ::close(pipe[0]);
    ::close(pipe[1]);

    Listener listener;
    const int connected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(listener.port));
    ASSERT_EQ(::connect(connected, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(connectionError(connected), 0);
    ::close(connected);

    const int port = listener.port;
    ::close(listener.fd);  // nothing listens there now
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int refused = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(refused, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EINPROGRESS) {
        pollfd done{refused, POLLOUT, 0};
        ASSERT_EQ(::poll(&done, 1, 5000), 1);
        EXPECT_EQ(connectionError(refused), ECONNREFUSED);
    }
    ::close(refused);
}

TEST(RemotePorts, ServerThatNeverAnswersIsReportedAndUsed) {
    Listener listener;
    std::atomic<int> client{-1};
    std::thread server([&] { client = listener.accept(); });
    Tracer tracer(listener.url("rfc2217"), 250000);
    CaptureStdout();
    CaptureStderr();
    ASSERT_TRUE(tracer.start());
    server.join();
    ASSERT_GE(client.load(), 0);
    EXPECT_NE(GetCapturedStderr().find("Tracer: cannot set speed 250000: the server did not answer"), std::string::npos);
    // The client's greeting came first; then data flows, an 0xFF doubled on the way out and
    // undoubled on the way in.
    const auto greeting = receive(client, 15);
    ASSERT_EQ(greeting.size(), 15u);
    EXPECT_EQ(greeting[0], 0xFF);
    const Message out{0xFF, 0x01, 0xFE};
    tracer.writeMessage(out);
    auto frame = frameOf(out);
    std::vector<std::uint8_t> escaped;
    for (const std::uint8_t b : frame) {
        escaped.push_back(b);
        if (b == 0xFF) escaped.push_back(0xFF);
    }
    EXPECT_EQ(receive(client, escaped.size()), escaped);
    sendAll(client, escaped);
    ASSERT_TRUE(until([&] { return tracer.wait(Clock::now() + 100ms) == Tracer::Waited::queued; }));
    EXPECT_EQ(tracer.getMessages(), std::vector<Message>{out});
    tracer.stop();
    ::close(client);
    GetCapturedStdout();
}

TEST(RemotePorts, StopCallsOffAConnectThatHangs) {
    Listener listener(0);
    // Once the backlog is full, every connect waits for an answer that never comes.
    const int filler[] = {connectOnly(listener), connectOnly(listener), connectOnly(listener), connectOnly(listener)};
    const std::string url = listener.url("socket", "?timeout=60");
    // stop() may come before start() has begun to connect, or while it does: either way the
    // connect is called off, and stop() returns, at once. Rounds vary the order.
    for (int round = 0; round < 20; ++round) {
        Tracer tracer(url, 115200);
        std::atomic<bool> started{false}, returned{false};
        CaptureStderr();
        const auto begun = Clock::now();
        std::thread starter([&] {
            started = tracer.start();
            returned = true;
        });
        if (round % 2 == 1) std::this_thread::yield();
        tracer.stop();
        EXPECT_TRUE(until([&] {
            tracer.stop();  // a stop() that came first has nothing to call off: start() is then stopped
            return returned.load();
        }, 30s)) << round;
        starter.join();
        EXPECT_LT(Clock::now() - begun, 30s) << round;  // far from the minute the connect was given
        const std::string said = GetCapturedStderr();
        if (!started) {
            EXPECT_NE(said.find("failed to open port \u201C" + url + "\u201D: " + std::strerror(ECANCELED)),
                      std::string::npos) << said;
        }
    }
    for (const int fd : filler) ::close(fd);
}

TEST(RemotePorts, LostConnectionIsAGapUnderWritersAndWaiters) {
    // On a reader of its own and on a shared one, whose loop follows the gap in steps.
    for (const bool onShared : {false, true}) {
        SCOPED_TRACE(onShared ? "on a shared reader" : "on a reader of its own");
        const auto reader = onShared ? std::make_shared<SharedReader>() : nullptr;
        Listener listener;
        Tracer tracer(listener.url("socket"), 115200, LineOptions{}, true, "/sys", reader);
        CaptureStdout();
        CaptureStderr();
        std::atomic<int> client = startedAgainst(tracer, listener);
        ASSERT_GE(client.load(), 0);
        std::atomic<bool> done{false}, found{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&] {
                while (!done) tracer.writeMessage(Message{1, 2, 3});
            });
            threads.emplace_back([&] {
                while (!done) {
                    tracer.wait(Clock::now() + 5ms);
                    for (const Message& m : tracer.getMessages())
                        if (m == Message{7, 8, 9}) found = true;
                }
            });
        }
        for (int round = 0; round < 5; ++round) {
            ::close(client);  // the server goes, as a restarted ser2net's connection does
            ASSERT_TRUE(until([&] { return !tracer.isConnected(); })) << round;
            client = listener.accept();  // and comes back: the tracer connects again by itself
            ASSERT_GE(client.load(), 0) << round;
            ASSERT_TRUE(until([&] { return tracer.isConnected(); })) << round;
        }
        // Frames through the connection found again.
        sendAll(client, frameOf(Message{7, 8, 9}));
        EXPECT_TRUE(until([&] { return found.load(); }));
        done = true;
        // The server never reads: a writer may be blocked on a full connection, which stop() ends.
        tracer.stop();
        for (auto& t : threads) t.join();
        ::close(client);
        const std::string said = GetCapturedStderr();
        GetCapturedStdout();
        std::size_t goneLines = 0, backLines = 0;
        for (std::size_t at = 0; (at = said.find("Tracer: device gone: ", at)) != std::string::npos; ++at) ++goneLines;
        for (std::size_t at = 0; (at = said.find("Tracer: device back", at)) != std::string::npos; ++at) ++backLines;
        EXPECT_EQ(goneLines, 5u) << said;
        EXPECT_EQ(backLines, 5u) << said;
    }
}

// An opening in steps, as a loop steps it whenever its socket is ready: a Telnet server that
// talks without end and never answers the rate or the purge still lets the negotiation end once
// its bound is over, and the line is used, as that of a server that never answers is.
TEST(RemotePorts, AnOpeningInStepsEndsThoughTheServerNeverStopsTalking) {
    Listener listener;
    std::atomic<bool> done{false};
    std::thread server([&] {
        const int client = listener.accept();
        const std::vector<std::uint8_t> chatter(4096, 0x41);
        while (client >= 0 && !done) {
            pollfd room{client, POLLOUT, 0};
            if (::poll(&room, 1, 100) > 0 && ::send(client, chatter.data(), chatter.size(), MSG_NOSIGNAL) < 0) break;
        }
        if (client >= 0) ::close(client);
    });
    CaptureStderr();
    NetworkOpening opening(std::get<RemotePort>(parseUrl(listener.url("rfc2217"))), 115200, {});
    const bool ended = until([&] {
        pollfd ready{opening.handle(), static_cast<short>(opening.writable() ? POLLOUT : POLLIN), 0};
        opening.step(::poll(&ready, 1, 100) > 0);
        return opening.done();
    });
    OpenError error;
    const auto line = opening.take(error);
    done = true;
    server.join();
    const std::string said = GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_NE(line, nullptr) << error.text;
    EXPECT_EQ(said, "Tracer: cannot set speed 115200: the server did not answer\n");
}

TEST(RemotePorts, StopCallsOffAReconnectThatHangs) {
    Listener listener(0);
    Tracer tracer(listener.url("socket", "?timeout=60"), 115200);
    CaptureStdout();
    CaptureStderr();
    std::atomic<int> client = startedAgainst(tracer, listener);
    ASSERT_GE(client.load(), 0);
    const int filler[] = {connectOnly(listener), connectOnly(listener), connectOnly(listener), connectOnly(listener)};
    ::close(client);
    ASSERT_TRUE(until([&] { return !tracer.isConnected(); }));
    const auto begun = Clock::now();
    tracer.stop();
    EXPECT_LT(Clock::now() - begun, 30s);  // far from the minute the connect was given
    EXPECT_FALSE(tracer.isRunning());
    for (const int fd : filler) ::close(fd);
    GetCapturedStderr();
    GetCapturedStdout();
}

TEST(RemotePorts, TelnetReadsFillTheBufferWhileMoreWaits) {
    // A short read tells the reader that the line is drained: doubled 0xFF bytes and commands,
    // which make the data shorter than what came, must not make it short while more is there.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    NetworkLine line(ends[0], 115200, true);
    std::vector<std::uint8_t> wire;
    for (int i = 0; i < 300; ++i) wire.insert(wire.end(), {0xFF, 0xFF, 0xFF, 241, 0x01});  // 0xFF, a NOP, 0x01
    sendAll(ends[1], wire);
    std::uint8_t buffer[256];
    std::vector<std::uint8_t> got;
    for (int reads = 0; reads < 2; ++reads) {
        ASSERT_EQ(line.read(buffer, sizeof buffer), static_cast<ssize_t>(sizeof buffer)) << reads;
        got.insert(got.end(), buffer, buffer + sizeof buffer);
    }
    const ssize_t last = line.read(buffer, sizeof buffer);
    ASSERT_EQ(last, 600 - 512);
    got.insert(got.end(), buffer, buffer + last);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i % 2 == 0 ? 0xFF : 0x01) << i;
    EXPECT_EQ(line.read(buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(ends[1]);
    EXPECT_EQ(line.read(buffer, sizeof buffer), 0);
    EXPECT_NE(line.gone(0, 0, false), nullptr);
}

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, DO = 253, COM = 44;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes subnegotiation(std::initializer_list<std::uint8_t> payload) { return cat({{IAC, SB, COM}, payload, {IAC, SE}}); }
Bytes control(std::uint8_t value) { return subnegotiation({5, value}); }
Bytes controlAnswer(std::uint8_t value) { return subnegotiation({105, value}); }

// A frame as it goes on a Telnet connection: each 0xFF doubled.
Bytes carried(const Bytes& frame) {
    Bytes out;
    for (const std::uint8_t byte : frame) {
        out.push_back(byte);
        if (byte == 0xFF) out.push_back(0xFF);
    }
    return out;
}

// The tracer's settings for 115200 bits per second and the purge, as a port server receives them
// once it has agreed to COM-PORT-OPTION.
const Bytes settings115200 = cat({subnegotiation({1, 0x00, 0x01, 0xC2, 0x00}), subnegotiation({2, 8}),
                                  subnegotiation({3, 1}), subnegotiation({4, 1}), subnegotiation({5, 1}),
                                  subnegotiation({12, 3})});
const Bytes rateAnswer115200 = subnegotiation({101, 0x00, 0x01, 0xC2, 0x00});
const Bytes purgeAnswer = subnegotiation({112, 3});
constexpr std::size_t greetingSize = 15;

// A port server played here, on the connection `client`: agrees to COM-PORT-OPTION and takes the
// settings and the purge, then `after` (the line control of the open) and answers the rate and
// the purge, as ser2net does. What came is checked as it goes; false once it is not as expected.
bool playOpening(int client, const Bytes& after = {}) {
    if (receive(client, greetingSize).size() != greetingSize) return false;
    sendAll(client, {IAC, DO, COM});
    const Bytes expected = cat({settings115200, after});
    const Bytes got = receive(client, expected.size());
    EXPECT_EQ(got, expected);
    if (got != expected) return false;
    sendAll(client, cat({rateAnswer115200, purgeAnswer}));
    return true;
}

// Starts `tracer` against `listener`, whose server plays the opening (`after` as there): the
// server's end of the connection, or -1.
int startedWithOpening(Tracer& tracer, const Listener& listener, const Bytes& after = {}) {
    std::atomic<int> client{-1};
    std::thread server([&] {
        const int accepted = listener.accept();
        if (accepted >= 0 && playOpening(accepted, after)) client = accepted;
        else if (accepted >= 0) ::close(accepted);
    });
    const bool started = tracer.start();
    server.join();
    return started ? client.load() : -1;
}

}  // namespace

TEST(RemoteLineControl, CommandsGoInOrderWithTheFramesWithoutWaitingForAnswers) {
    Listener listener;
    Tracer tracer(listener.url("rfc2217"), 115200);
    CaptureStdout();
    CaptureStderr();
    const int client = startedWithOpening(tracer, listener);
    ASSERT_GE(client, 0);
    // The server answers nothing from here on: a hundred changes and a break between frames. Were
    // each to wait for its answer for as little as a third of a second, they would not be done
    // within the bound.
    const Message a{0xFF, 1}, b{2}, c{3, 0xFF};
    std::atomic<bool> done{false};
    std::thread caller([&] {
        tracer.writeMessage(a);
        for (int i = 0; i < 50; ++i) {
            tracer.setModemLines(false, true);  // one run, DTR first
            tracer.setModemLines(true, std::nullopt);
        }
        tracer.setModemLines(std::nullopt, false);
        tracer.writeMessage(b);
        tracer.sendBreak(std::chrono::milliseconds(1));
        tracer.writeMessage(c);
        done = true;
    });
    EXPECT_TRUE(until([&] { return done.load(); }, 30s));
    caller.join();
    Bytes expected = carried(frameOf(a));
    for (int i = 0; i < 50; ++i) expected = cat({expected, control(9), control(11), control(8)});
    expected = cat({expected, control(12), carried(frameOf(b)), control(5), control(6), carried(frameOf(c))});
    EXPECT_EQ(receive(client, expected.size()), expected);
    // Nothing was said: no change was refused, and no answer is known.
    EXPECT_EQ(tracer.modemLines(), ModemLines{});
    tracer.stop();
    ::close(client);
    EXPECT_EQ(GetCapturedStderr(), "");
    GetCapturedStdout();
}

TEST(RemoteLineControl, AnswersAreReadAsTheyComeAndRefusalsSaid) {
    Listener listener;
    Tracer tracer(listener.url("rfc2217"), 115200);
    CaptureStdout();
    CaptureStderr();
    const int client = startedWithOpening(tracer, listener);
    ASSERT_GE(client, 0);
    tracer.setModemLines(true, false);
    tracer.sendBreak(std::chrono::milliseconds(1));
    ASSERT_EQ(receive(client, 4 * control(8).size()), cat({control(8), control(12), control(5), control(6)}));
    // DTR kept off, RTS off as asked, the break's start answered with no state (its end is not
    // checked), then the modem lines reported, and a frame after all of it.
    const Message after{4, 2};
    sendAll(client, cat({controlAnswer(9), controlAnswer(12), controlAnswer(4), controlAnswer(5),
                         subnegotiation({107, 0xB1}), frameOf(after)}));
    ASSERT_TRUE(until([&] { return tracer.wait(Clock::now() + 100ms) == Tracer::Waited::queued; }));
    EXPECT_EQ(tracer.getMessages(), std::vector<Message>{after});
    EXPECT_EQ(tracer.modemLines(), (ModemLines{false, false, true, true, false, true}));
    tracer.stop();
    ::close(client);
    EXPECT_EQ(GetCapturedStderr(), "Tracer: cannot set DTR: the server answered off\n"
                                   "Tracer: cannot send a break: the server answered no state\n");
    GetCapturedStdout();
}

TEST(RemoteLineControl, LinesGivenAtTheOpenAreSetAtEveryOpen) {
    // On a reader of its own and on a shared one, whose loop negotiates the reopen in steps.
    for (const bool onShared : {false, true}) {
        SCOPED_TRACE(onShared ? "on a shared reader" : "on a reader of its own");
        const auto reader = onShared ? std::make_shared<SharedReader>() : nullptr;
        Listener listener;
        Tracer tracer(listener.url("rfc2217"), 115200, LineOptions{.dtr = false, .rts = true}, true, "/sys", reader);
        CaptureStdout();
        CaptureStderr();
        int client = startedWithOpening(tracer, listener, cat({control(9), control(11)}));
        ASSERT_GE(client, 0);
        tracer.setModemLines(true, std::nullopt);
        EXPECT_EQ(receive(client, control(8).size()), control(8));
        // The connection lost and found again: the lines as last set go with the settings.
        ::close(client);
        client = listener.accept();
        ASSERT_GE(client, 0);
        ASSERT_TRUE(playOpening(client, cat({control(8), control(11)})));
        ASSERT_TRUE(until([&] { return tracer.isConnected(); }));
        tracer.stop();
        ::close(client);
        const std::string said = GetCapturedStderr();
        EXPECT_NE(said.find("Tracer: device back"), std::string::npos) << said;
        EXPECT_EQ(said.find("cannot"), std::string::npos) << said;
        GetCapturedStdout();
    }
}

TEST(RemoteLineControl, NoneWithoutTheComPortOption) {
    Listener listener;
    Tracer tracer(listener.url("rfc2217"), 115200);
    CaptureStdout();
    CaptureStderr();
    std::atomic<int> client{-1};
    std::thread server([&] {
        client = listener.accept();
        if (receive(client, greetingSize).size() == greetingSize) sendAll(client, {IAC, 254, COM});  // DONT
    });
    ASSERT_TRUE(tracer.start());
    server.join();
    ASSERT_GE(client.load(), 0);
    EXPECT_EQ(receive(client, 3), (Bytes{IAC, 252, COM}));  // WONT: agreed not to
    tracer.setModemLines(true, false);
    tracer.sendBreak(std::chrono::milliseconds(1));
    tracer.writeMessage(Message{1});
    EXPECT_EQ(receive(client, frameOf(Message{1}).size()), frameOf(Message{1}));  // and nothing before it
    tracer.stop();
    ::close(client);
    EXPECT_EQ(GetCapturedStderr(), "Tracer: cannot set speed 115200: the server takes no serial settings\n"
                                   "Tracer: cannot set DTR and RTS: the server takes no serial settings\n"
                                   "Tracer: cannot send a break: the server takes no serial settings\n");
    GetCapturedStdout();
}

TEST(RemotePorts, StartReturnsOnceThePurgeIsAnswered) {
    // The server sends a frame between the rate's answer and the purge's, as ser2net does with
    // what the device sent before it carried out the purge: it was in the buffers the purge
    // emptied, and is dropped; what follows the answer is delivered. start() returns only once
    // the purge is answered.
    Listener listener;
    Tracer tracer(listener.url("rfc2217"), 115200);
    CaptureStdout();
    CaptureStderr();
    std::atomic<int> client{-1};
    std::atomic<bool> answered{false};
    std::thread server([&] {
        const int accepted = listener.accept();
        if (accepted < 0 || receive(accepted, greetingSize).size() != greetingSize) return;
        sendAll(accepted, {IAC, DO, COM});
        if (receive(accepted, settings115200.size()) != settings115200) return;
        sendAll(accepted, cat({frameOf(Message{1, 1}), rateAnswer115200, frameOf(Message{2, 2})}));
        // Both frames reach the tracer's socket before the answer does.
        ASSERT_TRUE(until([&] {
            int unsent = 0;
            return ::ioctl(accepted, SIOCOUTQ, &unsent) == 0 && unsent == 0;
        }));
        answered = true;
        sendAll(accepted, cat({purgeAnswer, frameOf(Message{3, 3})}));
        client = accepted;
    });
    ASSERT_TRUE(tracer.start());
    EXPECT_TRUE(answered.load());
    server.join();
    ASSERT_GE(client.load(), 0);
    ASSERT_TRUE(until([&] { return tracer.wait(Clock::now() + 100ms) == Tracer::Waited::queued; }));
    sendAll(client, frameOf(Message{4, 4}));
    std::vector<Message> got;
    ASSERT_TRUE(until([&] {
        for (Message& m : tracer.getMessages()) got.push_back(std::move(m));
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<Message>{{3, 3}, {4, 4}}));
    tracer.stop();
    ::close(client);
    EXPECT_EQ(GetCapturedStderr(), "");
    GetCapturedStdout();
}

TEST(RemotePorts, AServerThatIgnoresThePurgeKeepsItsData) {
    // Answered rate, unanswered purge: start() goes on once its bound is over, and what came
    // meanwhile is the device's, as nothing was emptied.
    Listener listener;
    Tracer tracer(listener.url("rfc2217"), 115200);
    CaptureStdout();
    CaptureStderr();
    std::atomic<int> client{-1};
    std::thread server([&] {
        const int accepted = listener.accept();
        if (accepted < 0 || receive(accepted, greetingSize).size() != greetingSize) return;
        sendAll(accepted, {IAC, DO, COM});
        if (receive(accepted, settings115200.size()) != settings115200) return;
        sendAll(accepted, cat({rateAnswer115200, frameOf(Message{5})}));
        client = accepted;
    });
    ASSERT_TRUE(tracer.start());
    server.join();
    ASSERT_GE(client.load(), 0);
    ASSERT_TRUE(until([&] { return tracer.wait(Clock::now() + 100ms) == Tracer::Waited::queued; }));
    EXPECT_EQ(tracer.getMessages(), std::vector<Message>{{5}});
    tracer.stop();
    ::close(client);
    EXPECT_EQ(GetCapturedStderr(), "");
    GetCapturedStdout();
}

namespace {

// Whether thread `tid` of this process rests in ppoll() on `descriptors` descriptors: a waiter
// that reads the line itself watches it with the two bells and the watchers' socket (five), one
// that does not watches the ready descriptor alone.
bool inPpollOn(pid_t tid, int descriptors) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string first, second;
    status >> number >> first >> second;
    return number == SYS_ppoll && second.size() > 2 && std::stol(second, nullptr, 16) == descriptors;
}

}  // namespace

TEST(RemotePorts, AWaiterThatReadsTheLineAnswersTheServer) {
    // A server's request comes while a thread waits for messages, reading the line itself (the
    // reader rests meanwhile): the waiter answers it as the reader does, not once its wait ends.
    Listener listener;
    Tracer tracer(listener.url("rfc2217"), 115200);
    CaptureStdout();
    CaptureStderr();
    const int client = startedWithOpening(tracer, listener);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        waiting = true;
        tracer.wait(Clock::now() + 60s);  // ended by stop()
        waiting = false;
    });
    const bool reads = client >= 0 && until([&] { return waiting && inPpollOn(tid, 5); });
    if (reads) sendAll(client, {IAC, DO, 1});  // ECHO, which the tracer will not do
    const Bytes answer = reads ? receive(client, 3) : Bytes{};
    const bool answeredInTheWait = waiting;
    tracer.stop();
    waiter.join();
    if (client >= 0) ::close(client);
    const std::string said = GetCapturedStderr();
    GetCapturedStdout();
    ASSERT_GE(client, 0) << said;
    ASSERT_TRUE(reads) << "the waiter never read the line itself";
    EXPECT_EQ(answer, (Bytes{IAC, 252, 1})) << said;  // WONT
    EXPECT_TRUE(answeredInTheWait);
    EXPECT_EQ(said, "");
}
