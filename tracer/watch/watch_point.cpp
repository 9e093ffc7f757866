#include "watch/watch_point.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "trace/wall_clock.h"
#include "watch/watch_wire.h"

namespace {

bool addressOf(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Who listens at `path`: nobody (a socket a holder that died left behind answers nobody), or a
// process whose PID its credentials tell (0 when they cannot be had).
struct Listening {
    bool answered = false;
    pid_t pid = 0;
};

Listening listenerAt(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return {true, 0};  // cannot tell: leave it be
    Listening found;
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        ucred peer{};
        socklen_t size = sizeof peer;
        found = {true, ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.pid : 0};
    } else {
        found.answered = errno != ECONNREFUSED && errno != ENOENT;
    }
    ::close(probe);
    return found;
}

}  // namespace

bool WatchPoint::open(const std::string& at, const std::string& name, std::string& error, bool holdsDevice) {
    close();
    sockaddr_un address;
    if (!addressOf(at, address)) {
        error = "cannot be watched: the path is too long: " + at;
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = "cannot be watched: " + std::string(std::strerror(errno));
        return false;
    }
    auto bound = [&] { return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0; };
    bool ok = bound();
    Listening other;
    if (!ok && errno == EADDRINUSE && (!(other = listenerAt(address)).answered || holdsDevice)) {
        ::unlink(at.c_str());  // left by a holder that died, or one that no longer has the device
        ok = bound();
    }
    // Its owner alone: the folder is already, but a socket is checked on its own too.
    if (!ok || ::chmod(at.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
        // Another tracer of this user has the port (a server that takes many clients lets it):
        // that one is watched, and this one runs as well.
        if (errno == EADDRINUSE) {
            const std::string who = other.pid > 0 ? "PID " + std::to_string(other.pid) : "another process";
            error = name + " is already traced by " + who + ", which can be watched: tracer-monitor --watch " + name;
        } else {
            error = "cannot be watched: " + std::string(std::strerror(errno));
        }
        if (ok) ::unlink(at.c_str());
        ::close(fd);
        return false;
    }
    struct stat made {};
    ::stat(at.c_str(), &made);
    std::lock_guard lock(mutex);
    path = at;
    port = name;
    madeDevice = made.st_dev;
    madeInode = made.st_ino;
    listener = fd;
    return true;
}

bool WatchPoint::stillOurs() const {
    struct stat now {};
    return !path.empty() && ::lstat(path.c_str(), &now) == 0 && now.st_dev == madeDevice && now.st_ino == madeInode;
}

void WatchPoint::moveTo(const std::string& at) {
    std::lock_guard lock(mutex);
    if (listener < 0 || at == path || !stillOurs()) return;
    if (::rename(path.c_str(), at.c_str()) == 0) path = at;
}

void WatchPoint::close() { dropAll(true); }

void WatchPoint::afterFork() {
    std::construct_at(&mutex);
    dropAll(false);
}

void WatchPoint::dropAll(bool unlink) {
    std::lock_guard lock(mutex);
    if (unlink) tellLast();
    for (const Watcher& watcher : watchers) ::close(watcher.fd);
    watchers.clear();
    count = 0;
    if (const int fd = listener.exchange(-1); fd >= 0) {
        if (unlink && stillOurs()) ::unlink(path.c_str());
        ::close(fd);
    }
    path.clear();
}

void WatchPoint::tellLast() {
    // A watcher that fell behind at the end is told what it missed last, or the trace it keeps
    // would end short without a word: all get until one deadline to make room, so one that never
    // reads costs a close that long at most.
    std::vector<pollfd> behind;
    std::vector<Watcher*> whose;
    for (Watcher& watcher : watchers) {
        if (watcher.missed == 0) continue;
        behind.push_back({watcher.fd, POLLOUT, 0});
        whose.push_back(&watcher);
    }
    const auto deadline = std::chrono::steady_clock::now() + lastWordTime;
    while (!behind.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (::poll(behind.data(), behind.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (std::size_t i = behind.size(); i-- > 0;) {
            if (behind[i].revents == 0) continue;
            Watcher& watcher = *whose[i];
            std::vector<std::uint8_t> lost;
            watch_wire::append(lost, static_cast<std::uint8_t>(TraceRecord::Kind::lost), watcher.missedSince, {},
                               std::to_string(watcher.missed));
            // Sent, or the watcher gone: either way nothing more to wait for.
            if (::send(watcher.fd, lost.data(), lost.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EAGAIN) continue;
            behind.erase(behind.begin() + static_cast<std::ptrdiff_t>(i));
            whose.erase(whose.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void WatchPoint::refuse(int fd, const std::string& why) {
    std::vector<std::uint8_t> packet;
    watch_wire::append(packet, watch_wire::refused, wallNanoseconds(), {}, why);
    ::send(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
}

void WatchPoint::reap() {
    for (auto it = watchers.begin(); it != watchers.end();) {
        pollfd state{it->fd, 0, 0};
        if (::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR)) != 0) {
            ::close(it->fd);
            it = watchers.erase(it);
        } else {
            ++it;
        }
    }
    count = static_cast<int>(watchers.size());
}

void WatchPoint::attach() {
    std::lock_guard lock(mutex);
    const int fd = listener;
    if (fd < 0) return;
    for (int looked = 0; looked < attachesPerLook; ++looked) {
        const int peer = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (peer < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // none left (or none can be had now: it waits in the backlog)
        }
        ucred peerCredentials{};
        socklen_t size = sizeof peerCredentials;
        const uid_t owner = ::geteuid();
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &peerCredentials, &size) != 0 ||
            (peerCredentials.uid != owner && peerCredentials.uid != 0)) {
            refuse(peer, "only its own user may watch this port (uid " + std::to_string(owner) + ")");
            continue;
        }
        reap();
        if (watchers.size() >= maxWatchers) {
            refuse(peer, "too many watchers (" + std::to_string(maxWatchers) + ")");
            continue;
        }
        ::shutdown(peer, SHUT_RD);  // what a watcher sends is never read
        std::vector<std::uint8_t> hello;
        watch_wire::append(hello, watch_wire::hello, wallNanoseconds(), {}, port, watch_wire::version);
        if (::send(peer, hello.data(), hello.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            ::close(peer);
            continue;
        }
        watchers.push_back({peer});
        count = static_cast<int>(watchers.size());
    }
}

WatchPoint::Packet WatchPoint::received(const MessageQueue& queue, std::size_t added, std::size_t dropped,
                                        std::int64_t time) {
    Packet packet;
    if (dropped > 0) {
        watch_wire::append(packet.bytes, static_cast<std::uint8_t>(TraceRecord::Kind::dropped), time, {},
                           std::to_string(dropped) + " messages");
        ++packet.records;
    }
    queue.forEachLast(added, [&](std::span<const std::uint8_t> message, std::int64_t at) {
        watch_wire::append(packet.bytes, static_cast<std::uint8_t>(TraceRecord::Kind::received), at, message, {});
        ++packet.records;
    });
    return packet;
}

void WatchPoint::show(TraceRecord::Kind kind, std::int64_t time, std::span<const std::uint8_t> data,
                      std::string_view detail) {
    if (!watched()) return;
    Packet packet{{}, 1};
    watch_wire::append(packet.bytes, static_cast<std::uint8_t>(kind), time, data, detail);
    send(packet);
}

bool WatchPoint::deliver(Watcher& watcher, const Packet& packet) {
    std::vector<std::uint8_t> lost;
    if (watcher.missed > 0)
        watch_wire::append(lost, static_cast<std::uint8_t>(TraceRecord::Kind::lost), watcher.missedSince, {},
                           std::to_string(watcher.missed));
    iovec parts[2] = {{lost.data(), lost.size()},
                      {const_cast<std::uint8_t*>(packet.bytes.data()), packet.bytes.size()}};
    msghdr message{};
    message.msg_iov = lost.empty() ? parts + 1 : parts;
    message.msg_iovlen = lost.empty() ? 1 : 2;
    if (::sendmsg(watcher.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
        watcher.missed = 0;
        return true;
    }
    if (errno == EAGAIN || errno == ENOBUFS || errno == EMSGSIZE || errno == EINTR) {
        // Full (or a packet too large for its buffer): this one is missed, and told later.
        if (watcher.missed == 0) watcher.missedSince = wallNanoseconds();
        watcher.missed += packet.records;
        return true;
    }
    return false;  // gone
}

void WatchPoint::send(const Packet& packet) {
    if (packet.records == 0) return;
    std::lock_guard lock(mutex);
    for (auto it = watchers.begin(); it != watchers.end();) {
        if (deliver(*it, packet)) {
            ++it;
        } else {
            ::close(it->fd);
            it = watchers.erase(it);
        }
    }
    count = static_cast<int>(watchers.size());
}
