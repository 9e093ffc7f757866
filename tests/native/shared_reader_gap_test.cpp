#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame_of.h"
#include "listener.h"
#include "pty_pair.h"
#include "said.h"
#include "shared_rig.h"
#include "tracer.h"
#include "until.h"

// Gaps on a shared reader are followed in its loop: no thread of their own, no try that holds
// the other lines (a remote port's connect that hangs, a server silent through the negotiation),
// and a stop in the middle of a try lets go of its connection at once.

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

std::size_t threadCount() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// This process's descriptors, each as its number and what it names ("socket:[4711]").
std::set<std::string> descriptors() {
    std::set<std::string> found;
    DIR* folder = ::opendir("/proc/self/fd");
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
        char target[256] = {};
        if (::readlinkat(own, entry->d_name, target, sizeof target - 1) > 0)
            found.insert(std::string(entry->d_name) + " " + target);
    }
    ::closedir(folder);
    return found;
}

int localPort(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Whether a connect to `port` on this host is in progress (SYN-SENT) from a port not in `besides`.
bool connecting(int port, const std::set<int>& besides) {
    std::ifstream table("/proc/net/tcp");
    std::string row;
    std::getline(table, row);  // the heading
    while (std::getline(table, row)) {
        std::istringstream fields(row);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const int from = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        const int to = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
        if (to == port && state == "02" && !besides.count(from)) return true;
    }
    return false;
}

void hangUp(const std::string& path) {
    const int line = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0);
    ::ioctl(line, TIOCVHANGUP);
    ::close(line);
}


// A port server whose backlog is full, after one connection it took: every later connect hangs
// as one to a host that drops the request does, for as long as the tracer gives it.
struct BlackHole {
    Listener listener{0};
    std::vector<int> fillers;
    std::set<int> fillerPorts;
    void fill() {
        for (int i = 0; i < 4; ++i) {
            fillers.push_back(connectOnly(listener));
            fillerPorts.insert(localPort(fillers.back()));
        }
    }
    bool tried() const { return connecting(listener.port, fillerPorts); }
    ~BlackHole() {
        for (const int fd : fillers) ::close(fd);
    }
};

}  // namespace

// Eight devices unplugged at once (hung up, their links gone) and plugged back: the loop follows
// all eight gaps itself, and every line reads again, losing nothing, once it is back.
TEST(SharedReaderGaps, StartNoThreadAndTheLinesComeBack) {
    CaptureStdout();
    CaptureStderr();
    constexpr int lines = 8;
    char folder[] = "/tmp/shared-gaps-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    auto reader = std::make_shared<SharedReader>();
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::string> links;
    std::vector<std::unique_ptr<Tracer>> tracers;
    for (int k = 0; k < lines; ++k) {
        ptys.push_back(std::make_unique<PtyPair>());
        links.push_back(std::string(folder) + "/adapter" + std::to_string(k));
        ASSERT_EQ(::symlink(ptys[k]->path.c_str(), links[k].c_str()), 0);
        tracers.push_back(std::make_unique<Tracer>(links[k], B115200, LineOptions{}, true, "/sys", reader));
        ASSERT_TRUE(tracers[k]->start());
    }
    const std::size_t before = threadCount();
    for (int k = 0; k < lines; ++k) {
        ASSERT_EQ(::unlink(links[k].c_str()), 0);
        hangUp(ptys[k]->path);
    }
    ASSERT_TRUE(until([&] {
        for (auto& tracer : tracers)
            if (tracer->isConnected()) return false;
        return true;
    }));
    EXPECT_EQ(threadCount(), before) << "a thread for a gap";
    for (int k = 0; k < lines; ++k) ASSERT_EQ(::symlink(ptys[k]->path.c_str(), links[k].c_str()), 0);
    ASSERT_TRUE(until([&] {
        for (auto& tracer : tracers)
            if (!tracer->isConnected()) return false;
        return true;
    }));
    EXPECT_EQ(threadCount(), before);
    constexpr std::uint32_t each = 100;
    for (int k = 0; k < lines; ++k) {
        tracers[k]->takeMessages();
        for (std::uint32_t n = 0; n < each; ++n) ptys[k]->send(frameOf(numbered(n)));
    }
    for (int k = 0; k < lines; ++k) {
        std::vector<std::uint32_t> got;
        ASSERT_TRUE(until([&] {
            for (const Message& m : tracers[k]->getMessages()) got.push_back(numberOf(m));
            return got.size() >= each;
        })) << "line " << k;
        ASSERT_EQ(got.size(), each) << "line " << k;
        for (std::uint32_t n = 0; n < each; ++n) ASSERT_EQ(got[n], n) << "line " << k;
    }
    for (auto& tracer : tracers) tracer->stop();
    for (const std::string& link : links) ::unlink(link.c_str());
    ::rmdir(folder);
    const std::string said = GetCapturedStderr();
    EXPECT_EQ(count(said, "Tracer: device gone: "), std::size_t{lines}) << said;
    EXPECT_EQ(count(said, "Tracer: device back\n"), std::size_t{lines}) << said;
    EXPECT_EQ(count(GetCapturedStdout(), "Read loop\n"), 1u);
}

// Two remote ports in gaps beside the healthy lines of the rig, each in a try that a connect or a
// negotiation waited for would hold the loop with: one whose connect hangs (given a minute, twice
// the bound the healthy lines have), one whose Telnet server takes the connection and stays
// silent through the negotiation. The healthy lines lose nothing, in order; the silent one's
// line is used once its negotiation's bound is over, and the other is still trying.
TEST(SharedReaderGaps, RemoteTriesHoldNoOtherLine) {
    CaptureStdout();
    CaptureStderr();
    Rig rig;
    for (auto& tracer : rig.tracers) ASSERT_TRUE(tracer->start());
    BlackHole hole;
    Tracer hanging(hole.listener.url("socket", "?timeout=60"), 115200, LineOptions{}, true, "/sys", rig.reader);
    const int hangingClient = startedAgainst(hanging, hole.listener);
    ASSERT_GE(hangingClient, 0);
    hole.fill();
    Listener server;
    Tracer silent(server.url("rfc2217"), 115200, LineOptions{}, true, "/sys", rig.reader);
    const int silentClient = startedAgainst(silent, server);
    ASSERT_GE(silentClient, 0);
    ::close(hangingClient);
    ::close(silentClient);
    ASSERT_TRUE(until([&] { return !hanging.isConnected() && !silent.isConnected(); }));
    ASSERT_TRUE(until([&] { return hole.tried(); })) << "no connect in progress";
    // The silent one's try: connected, its requests sent, and no answer coming.
    const int tried = server.accept();
    ASSERT_GE(tried, 0);
    const timeval patience{10, 0};
    ::setsockopt(tried, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::uint8_t greeting[15];
    ASSERT_EQ(::recv(tried, greeting, sizeof greeting, MSG_WAITALL), static_cast<ssize_t>(sizeof greeting));
    rig.healthyLoseNothing([](const std::atomic<bool>&) {});
    EXPECT_FALSE(hanging.isConnected());
    EXPECT_TRUE(hole.tried());
    ASSERT_TRUE(until([&] { return silent.isConnected(); }));
    silent.takeMessages();
    const auto frame = frameOf(Message{4, 2});
    ASSERT_EQ(::send(tried, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(until([&] { return !silent.takeMessages().empty(); }));
    const auto began = Clock::now();
    hanging.stop();
    silent.stop();
    EXPECT_LT(Clock::now() - began, 10s);
    ::close(tried);
    const std::string said = GetCapturedStderr();
    EXPECT_EQ(count(said, "Tracer: cannot set speed 115200: the server did not answer\n"), 2u) << said;
    EXPECT_EQ(count(said, "Tracer: device back\n"), 1u) << said;
    GetCapturedStdout();
}

// stop() while a remote port's try in a gap hangs in its connect: it returns at once and leaves
// nothing of the try open, in the parent or in a child forked meanwhile; start() puts the tracer
// back on the same reader.
TEST(SharedReaderGaps, StopInARemoteTryLetsGoOfIt) {
    CaptureStdout();
    CaptureStderr();
    auto reader = std::make_shared<SharedReader>();
    BlackHole hole;
    Tracer tracer(hole.listener.url("socket", "?timeout=60"), 115200, LineOptions{}, true, "/sys", reader);
    const int client = startedAgainst(tracer, hole.listener);
    ASSERT_GE(client, 0);
    hole.fill();
    const std::set<std::string> before = descriptors();
    ::close(client);
    ASSERT_TRUE(until([&] { return !tracer.isConnected(); }));
    ASSERT_TRUE(until([&] { return hole.tried(); })) << "no connect in progress";
    std::vector<int> opened;
    for (const std::string& descriptor : descriptors())
        if (!before.count(descriptor)) opened.push_back(std::stoi(descriptor));
    ASSERT_FALSE(opened.empty()) << "the try's socket";
    const pid_t child = ::fork();
    if (child == 0) {
        // The child's copy of the try is stopped: none of its descriptors stays open here.
        for (const int fd : opened)
            if (::fcntl(fd, F_GETFD) != -1) ::_exit(1);
        ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept the try's socket";
    const auto began = Clock::now();
    tracer.stop();
    EXPECT_LT(Clock::now() - began, 2s);
    EXPECT_FALSE(tracer.isRunning());
    for (const std::string& descriptor : descriptors()) EXPECT_TRUE(before.count(descriptor)) << descriptor;
    EXPECT_FALSE(hole.tried());
    // The server takes connections again: a start() is back on the reader.
    for (const int fd : hole.fillers) ::close(fd);
    hole.fillers.clear();
    while (true) {
        const int queued = hole.listener.accept(100ms);
        if (queued < 0) break;
        ::close(queued);
    }
    const int again = startedAgainst(tracer, hole.listener);
    ASSERT_GE(again, 0);
    const auto frame = frameOf(Message{7});
    ASSERT_EQ(::send(again, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(until([&] { return !tracer.getMessages().empty(); }));
    tracer.stop();
    ::close(again);
    GetCapturedStderr();
    EXPECT_EQ(count(GetCapturedStdout(), "Read loop\n"), 1u) << "a reader thread of its own";
}

// A writer blocked on a port whose peer has stopped reading, when that peer then closes its side:
// the gap takes the line at once, the writer gives its frame up as the device's gone, and the
// other lines on the reader lose nothing meanwhile.
TEST(SharedReaderGaps, AWriterBlockedOnAGoneLineHoldsNoOtherLine) {
    CaptureStdout();
    CaptureStderr();
    Rig rig;
    for (auto& tracer : rig.tracers) ASSERT_TRUE(tracer->start());
    Listener server;
    Tracer stuck(server.url("socket"), 115200, LineOptions{}, true, "/sys", rig.reader);
    const int peer = startedAgainst(stuck, server);
    ASSERT_GE(peer, 0);
    // Far more than the sockets' buffers hold: the writer blocks once they are full.
    constexpr int messages = 1000;
    std::atomic<int> written{0};
    std::thread writer([&] {
        const Message big(64 * 1024, 0x11);
        for (int n = 0; n < messages; ++n, ++written) stuck.writeMessage(big);
    });
    // However the test ends, the writer ends: stop() gives up a blocked frame after its grace.
    struct Ended {
        Tracer& tracer;
        std::thread& writer;
        ~Ended() {
            tracer.stop();
            writer.join();
        }
    } ended{stuck, writer};
    // Blocked: no message written for a while, with most still to go.
    bool blocked = false;
    for (int seen = -1, looks = 0; !blocked && looks < 60; ++looks) {
        std::this_thread::sleep_for(300ms);
        const int now = written;
        blocked = now == seen && now > 0 && now < messages;
        seen = now;
    }
    ASSERT_TRUE(blocked) << "the writer never blocked";
    ::shutdown(peer, SHUT_WR);
    rig.healthyLoseNothing([](const std::atomic<bool>&) {});
    EXPECT_TRUE(until([&] { return written == messages; }, 30s)) << "the writer is still blocked";
    const std::string said = GetCapturedStderr();
    ::close(peer);
    EXPECT_NE(said.find("Tracer: device gone: the server closed the connection\n"), std::string::npos) << said.substr(0, 300);
    // The blocked frame is given up as the device's gone, not when the connection times out.
    EXPECT_EQ(said.find("Tracer write failed: No such device\n"), said.find("Tracer write failed: ")) << said.substr(0, 300);
    GetCapturedStdout();
}
