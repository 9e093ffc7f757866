#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trace/message_queue.h"
#include "trace/trace_record.h"

// Where other processes of the holder's user (and root) watch a held line, live and read-only: a
// Unix socket (SOCK_SEQPACKET) in a folder of that user alone (watch_name.h), readable and
// writable by its owner only, and each peer's credentials checked as it attaches. A watcher gets
// the trace from the moment it attaches (watch_wire.h), and nothing it sends is ever read: the
// holder shuts its side for reading.
//
// It never slows the holder and costs nothing while nobody watches: no thread of its own (whoever
// watches the line, the reader or a waiter reading it, polls the socket too and attaches the
// watchers that come), and records go out with non-blocking sends from the threads that make them.
// A watcher whose socket is full misses records: they are counted and told to it, as a `lost`
// record before the next packet it takes. One that has gone is let go of when a send finds it so,
// or when the next one attaches.
class WatchPoint {
public:
    // Watchers of one line at once.
    static constexpr std::size_t maxWatchers = 32;
    // Watchers attached (or refused) at one look: the rest wait in the backlog, which keeps the
    // socket readable, for the next look. A flood of them never holds the thread that watches
    // the line, which reads it between looks.
    static constexpr int attachesPerLook = 8;

    WatchPoint() = default;
    ~WatchPoint() { close(); }
    WatchPoint(const WatchPoint&) = delete;
    WatchPoint& operator=(const WatchPoint&) = delete;

    // Listens at `path` for watchers of `port` (the name the holder gave it). False with `error`
    // set, a line to tell the user, when it cannot: "cannot be watched: why", or, when another
    // live holder listens there, that the port is already traced by that PID and can be watched
    // there. A socket left by a holder that died is taken over; so is a live one's when this holder
    // `holdsDevice` alone (a local line it has locked): the other is a tracer in a gap that kept
    // the name of a number its device no longer has.
    bool open(const std::string& path, const std::string& port, std::string& error, bool holdsDevice = false);
    // Listens at `path` instead, where the port's device is now (it came back as another node),
    // unless another holder has taken the socket's name meanwhile: the watchers attached stay.
    void moveTo(const std::string& path);
    // Stops listening, removes the socket and lets every watcher go.
    void close();

    // The listening socket: readable when a watcher waits to attach. -1 when not listening.
    int descriptor() const { return listener.load(std::memory_order_relaxed); }
    // Attaches the watchers waiting, or refuses them with a word: attachesPerLook of them at most.
    void attach();
    bool watched() const { return count.load(std::memory_order_relaxed) > 0; }

    // Records laid out for the watchers, sent together.
    struct Packet {
        std::vector<std::uint8_t> bytes;
        std::size_t records = 0;
    };
    // What watchers are shown of a read at `time`: the messages it completed, the last `added` of
    // `queue`, after a word of the `dropped` its bound dropped for them. Made under the queue's
    // owner's lock, sent after it.
    static Packet received(const MessageQueue& queue, std::size_t added, std::size_t dropped, std::int64_t time);
    // Sends `packet` to every watcher; nothing when it is empty.
    void send(const Packet& packet);
    // Shows one record made elsewhere (a message sent, an event), if anyone watches.
    void show(TraceRecord::Kind kind, std::int64_t time, std::span<const std::uint8_t> data, std::string_view detail);

    // In a forked child: the socket and the watchers are the parent's; only this process's copies
    // of their descriptors are closed, and the socket's file stays.
    void afterFork();

private:
    // How long a close waits at most for watchers that fell behind to take their last word.
    static constexpr std::chrono::milliseconds lastWordTime{100};
    // Needs the lock.
    void tellLast();
    struct Watcher {
        int fd;
        std::size_t missed = 0;   // records it missed since it last took one
        std::int64_t missedSince = 0;
    };
    // False once the watcher has gone.
    static bool deliver(Watcher& watcher, const Packet& packet);
    static void refuse(int fd, const std::string& why);
    // Lets go of watchers that have gone. Needs `mutex`.
    void reap();
    void dropAll(bool unlink);

    std::mutex mutex;
    std::vector<Watcher> watchers;  // guarded by mutex
    std::atomic<int> count{0};      // watchers.size(), read without the lock
    std::atomic<int> listener{-1};  // set while no one polls it: before the reader starts, after it ends
    std::string path, port;         // guarded by mutex
    // The socket file this holder made at `path`, so that it never removes or moves another's.
    dev_t madeDevice = 0;  // guarded by mutex
    ino_t madeInode = 0;   // guarded by mutex
    // Whether the file at `path` is still the one this holder made. Needs the lock.
    bool stillOurs() const;
};
