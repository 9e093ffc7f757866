// Watching a held line, from the watcher's side of the socket: what it is told, what it misses, and
// how the holder deals with watchers that misbehave or go.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame_of.h"
#include "pty_pair.h"
#include "tracer.h"
#include "until.h"
#include "watch/watch_name.h"
#include "watch/watch_point.h"
#include "watch/watch_wire.h"

namespace {

struct Record {
    int kind;
    std::int64_t time;
    std::string detail;
    std::string data;
    bool operator==(const Record&) const = default;
};

std::vector<Record> parse(const std::vector<std::uint8_t>& packet) {
    std::vector<Record> records;
    for (std::size_t at = 0; at + watch_wire::headSize <= packet.size();) {
        const std::uint8_t* head = packet.data() + at;
        std::uint16_t detail;
        std::uint32_t data;
        std::int64_t time;
        std::memcpy(&detail, head + 2, 2);
        std::memcpy(&data, head + 4, 4);
        std::memcpy(&time, head + 16, 8);
        const char* text = reinterpret_cast<const char*>(head + watch_wire::headSize);
        records.push_back({head[0], time, std::string(text, detail), std::string(text + detail, data)});
        at += watch_wire::headSize + detail + data;
    }
    return records;
}

// A temporary folder for the sockets.
struct Folder {
    Folder() {
        char name[] = "/tmp/watch-test-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~Folder() {
        ::unlink((path + "/line.sock").c_str());
        ::rmdir(path.c_str());
    }
    std::string socket() const { return path + "/line.sock"; }
    std::string path;
};

class Watcher {
public:
    explicit Watcher(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Watcher() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // The records of the next packet, or none when nothing comes within the timeout.
    std::vector<Record> next(int timeoutMs = 5000) const {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, timeoutMs) <= 0) return {};
        std::vector<std::uint8_t> packet(1 << 20);
        const ssize_t size = ::recv(fd, packet.data(), packet.size(), 0);
        packet.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        return parse(packet);
    }
    int fd;
    bool connected = false;
};

WatchPoint::Packet packetOf(TraceRecord::Kind kind, std::int64_t time, const std::string& data) {
    WatchPoint::Packet packet{{}, 1};
    watch_wire::append(packet.bytes, static_cast<std::uint8_t>(kind), time,
                       {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, {});
    return packet;
}

// Looks as the holder's reader does, whenever the socket is readable, until nobody waits: each
// look attaches a few.
void attachAll(WatchPoint& point) {
    for (pollfd waiting{point.descriptor(), POLLIN, 0}; ::poll(&waiting, 1, 0) > 0; waiting.revents = 0) point.attach();
}

constexpr int received = static_cast<int>(TraceRecord::Kind::received);
constexpr int lost = static_cast<int>(TraceRecord::Kind::lost);

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

}  // namespace

TEST(WatchPoint, AWatcherIsGreetedThenShownEveryRecordFromThenOn) {
    Folder folder;
    WatchPoint point;
    std::string error;
    ASSERT_TRUE(point.open(folder.socket(), "/dev/ttyUSB0", error)) << error;
    struct stat info{};
    ASSERT_EQ(::stat(folder.socket().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "its owner's alone";
    EXPECT_FALSE(point.watched());
    point.send(packetOf(TraceRecord::Kind::received, 1, "before"));  // nobody watches: nothing happens

    Watcher watcher(folder.socket());
    ASSERT_TRUE(watcher.connected);
    point.attach();
    EXPECT_TRUE(point.watched());
    const auto hello = watcher.next();
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0].kind, watch_wire::hello);
    EXPECT_EQ(hello[0].detail, "/dev/ttyUSB0");
    point.send(packetOf(TraceRecord::Kind::received, 42, "after"));
    EXPECT_EQ(watcher.next(), (std::vector<Record>{{received, 42, "", "after"}}));
    const char garbage[] = "stop\nwrite 01\n";
    EXPECT_LT(::send(watcher.fd, garbage, sizeof garbage, MSG_NOSIGNAL), 0) << "a watcher's bytes are never read";

    point.close();
    EXPECT_NE(::access(folder.socket().c_str(), F_OK), 0) << "the socket goes with the holder";
    EXPECT_TRUE(watcher.next().empty());
}

TEST(WatchPoint, AWatcherThatFallsBehindMissesRecordsAndIsToldHowMany) {
    Folder folder;
    WatchPoint point;
    std::string error;
    ASSERT_TRUE(point.open(folder.socket(), "line", error)) << error;
    Watcher slow(folder.socket());
    point.attach();
    ASSERT_EQ(slow.next().size(), 1u);  // hello
    const std::string big(32 * 1024, 'x');
    std::size_t sent = 0;
    for (; sent < 1000; ++sent) point.send(packetOf(TraceRecord::Kind::received, static_cast<std::int64_t>(sent), big));
    EXPECT_TRUE(point.watched()) << "a full watcher is kept, never waited for";
    std::size_t got = 0;
    for (auto records = slow.next(100); !records.empty(); records = slow.next(100)) got += records.size();
    ASSERT_LT(got, sent) << "its socket took everything: nothing was missed";
    point.send(packetOf(TraceRecord::Kind::received, 5000, "next"));
    const auto told = slow.next();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].kind, lost);
    EXPECT_EQ(std::stoul(told[0].detail), sent - got);
    EXPECT_EQ(told[1], (Record{received, 5000, "", "next"}));
}

TEST(WatchPoint, AWatcherBehindAtTheCloseIsToldWhatItMissedLast) {
    // The holder stops while the watcher's socket is full: once the watcher reads on, its trace
    // ends with what it missed, not short without a word.
    Folder folder;
    WatchPoint point;
    std::string error;
    ASSERT_TRUE(point.open(folder.socket(), "line", error)) << error;
    Watcher slow(folder.socket());
    point.attach();
    ASSERT_EQ(slow.next().size(), 1u);  // hello
    const std::string big(32 * 1024, 'x');
    std::size_t sent = 0;
    for (; sent < 1000; ++sent) point.send(packetOf(TraceRecord::Kind::received, static_cast<std::int64_t>(sent), big));
    std::thread reading([&] {
        std::size_t got = 0, missed = 0;
        for (auto records = slow.next(2000); !records.empty(); records = slow.next(2000))
            for (const Record& record : records) (record.kind == lost ? missed += std::stoul(record.detail) : ++got);
        EXPECT_GT(missed, 0u);
        EXPECT_EQ(got + missed, sent) << "every record it did not get is told";
    });
    point.close();
    reading.join();
}

TEST(WatchPoint, WatchersThatGoAreLetGoOfAndTheRestServed) {
    Folder folder;
    WatchPoint point;
    std::string error;
    ASSERT_TRUE(point.open(folder.socket(), "line", error)) << error;
    // A thousand come and go: each is let go of once the next comes, or a send finds it gone.
    for (int i = 0; i < 1000; ++i) {
        Watcher passing(folder.socket());
        ASSERT_TRUE(passing.connected) << i;
        passing.close();
        point.attach();
    }
    Watcher staying(folder.socket());
    point.attach();
    ASSERT_EQ(staying.next().size(), 1u);
    point.send(packetOf(TraceRecord::Kind::received, 7, "m"));
    EXPECT_EQ(staying.next(), (std::vector<Record>{{received, 7, "", "m"}}));
    // More than it takes: the rest are refused, with a word.
    std::vector<std::unique_ptr<Watcher>> crowd;
    for (std::size_t i = 0; i < WatchPoint::maxWatchers + 3; ++i) crowd.push_back(std::make_unique<Watcher>(folder.socket()));
    attachAll(point);
    int refused = 0;
    for (auto& watcher : crowd) {
        const auto first = watcher->next();
        ASSERT_EQ(first.size(), 1u);
        if (first[0].kind == watch_wire::refused) {
            ++refused;
            EXPECT_EQ(first[0].detail, "too many watchers (32)");
        }
    }
    EXPECT_EQ(refused, 4);
}

TEST(WatchPoint, ASocketLeftByAHolderThatDiedIsTakenOverAndALiveOneIsNot) {
    Folder folder;
    const pid_t child = ::fork();
    if (child == 0) {
        WatchPoint died;
        std::string error;
        died.open(folder.socket(), "line", error);
        ::_exit(0);  // as SIGKILL would: nothing removed
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(::access(folder.socket().c_str(), F_OK), 0) << "left behind";
    WatchPoint next;
    std::string error;
    ASSERT_TRUE(next.open(folder.socket(), "line", error)) << error;
    WatchPoint second;
    EXPECT_FALSE(second.open(folder.socket(), "line", error));
    EXPECT_EQ(error, "line is already traced by PID " + std::to_string(::getpid()) +
                         ", which can be watched: tracer-monitor --watch line");
    Watcher watcher(folder.socket());
    next.attach();
    EXPECT_EQ(watcher.next().size(), 1u) << "the first holder still serves";
}

TEST(WatchPoint, AHolderOfTheDeviceTakesTheNameFromOneInAGapThatKeptIt) {
    // A tracer in a gap keeps listening under the name of a number its device no longer has; the
    // tracer that holds the device of that number now is the one watchers find, and the first one,
    // when it goes or moves, leaves the other's socket alone.
    Folder folder;
    WatchPoint gapped, holder;
    std::string error;
    ASSERT_TRUE(gapped.open(folder.socket(), "old", error)) << error;
    EXPECT_FALSE(WatchPoint().open(folder.socket(), "remote", error)) << "a live one keeps it from a mere sharer";
    ASSERT_TRUE(holder.open(folder.socket(), "new", error, true)) << error;
    const auto greeting = [&](WatchPoint& point) {
        Watcher watcher(folder.socket());
        point.attach();
        const auto hello = watcher.next(1000);
        return hello.empty() ? std::string() : hello[0].detail;
    };
    EXPECT_EQ(greeting(holder), "new");
    gapped.moveTo(folder.path + "/elsewhere.sock");
    gapped.close();
    EXPECT_EQ(::access((folder.path + "/elsewhere.sock").c_str(), F_OK), -1) << "it moved another's socket";
    EXPECT_EQ(greeting(holder), "new") << "the first one's close removed the holder's socket";
    holder.close();
    EXPECT_NE(::access(folder.socket().c_str(), F_OK), 0);
}

TEST(WatchPoint, NamesFollowTheDeviceNotThePath) {
    EXPECT_EQ(watchName("rfc2217://Rack-07.lab:4001", -1), watchName("socket://rack-07.lab:4001/?timeout=5", -1));
    EXPECT_NE(watchName("rfc2217://rack-07.lab:4001", -1), watchName("rfc2217://rack-07.lab:4002", -1));
    EXPECT_EQ(watchName("rfc2217://[::1]:4001", -1).rfind("url-", 0), 0u);
    const int tty = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct stat node{};
    ASSERT_EQ(::fstat(tty, &node), 0);
    EXPECT_EQ(watchName("/dev/null", tty), "tty-" + std::to_string(node.st_dev) + "-1-3") << "the mount, then the device";
    ::close(tty);
    EXPECT_EQ(watchFolder(4242), "/tmp/tracer-watch-4242") << "no runtime folder of its own";
    Folder folder;
    std::string why;
    ::chmod(folder.path.c_str(), 0755);
    EXPECT_FALSE(makeWatchFolder(folder.path, why)) << "others may look in it";
    EXPECT_NE(why.find("is not this user's alone"), std::string::npos) << why;
    ::chmod(folder.path.c_str(), 0700);
    EXPECT_TRUE(makeWatchFolder(folder.path, why)) << why;
}

// Watchers that come in a flood, from several threads that connect and go again and again for as
// long as the test lasts: the thread that reads the line attaches a few at each look, and reads the
// line between, so that the device's messages reach their consumer all along.
TEST(WatchPoint, AFloodOfWatchersDoesNotHoldTheLine) {
    PtyPair pty;
    Tracer tracer(pty.path, B115200);
    // What is found is said once the capture of the tracer's output (and of failures) ends.
    CaptureStdout();
    CaptureStderr();
    const bool started = tracer.start();
    const std::string socket = watchFolder(::geteuid()) + "/" + watchName(pty.path, pty.slaveFd) + ".sock";
    std::atomic<bool> done{false};
    std::atomic<long> came{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 8; ++i)
        flood.emplace_back([&] {
            // Each keeps its last connections open a while, and connects again the moment the
            // backlog has room: the backlog is never empty for long.
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, socket.c_str());
            std::vector<int> open(64, -1);
            for (std::size_t next = 0; !done; next = (next + 1) % open.size()) {
                if (open[next] >= 0) ::close(open[next]);
                open[next] = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (::connect(open[next], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ++came;
            }
            for (const int fd : open) ::close(fd);
        });
    const bool on = started && until([&] { return came > 1000; });
    int messages = 0;
    for (; on && messages < 20; ++messages) {
        const Message message{'m', static_cast<std::uint8_t>(messages)};
        pty.send(frameOf(message));
        bool got = false;
        until([&] {  // taken as the reader queues it: no thread of the test's reads the line
            for (const Message& m : tracer.getMessages()) got = got || m == message;
            return got;
        });
        if (!got) break;
    }
    const long during = came;
    done = true;
    tracer.stop();  // a connect still waiting in the backlog is refused now
    for (auto& thread : flood) thread.join();
    GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(started) << err;
    ASSERT_TRUE(on) << "the watchers never came: " << socket << "\n" << err;
    EXPECT_EQ(messages, 20) << "the line was held while " << during << " watchers came\n" << err;
}
