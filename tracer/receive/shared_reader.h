#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "os/event_fd.h"
#include "os/fork_registry.h"
#include "os/owned_fd.h"
#include "os/thread_handle.h"

// One reader thread for the lines of many tracers, as an event loop serves many sockets: it
// follows every line with epoll and steps each one's receiver when its line is readable, its
// deadline has come, or a rest it was told to end. Nothing here knows what a step does; each
// member says what it waits for next (its line, its watch socket, a deadline, being told) and
// does one step when woken. A step is bounded (a receiver reads at most a due batch's reads, a
// reopening tries once without waiting), so that a line that floods, or one being reopened, takes
// its turn with the others and never holds them.
//
// Members join and leave from any thread; once leave() has returned, the loop never steps that
// member again. The thread starts with the first member and runs until the reader is destroyed,
// which is after its last tracer (they hold it). After fork() the child's copy has no thread and
// no member; it starts a thread of its own when one joins.
class SharedReader {
public:
    using Clock = std::chrono::steady_clock;

    class Member {
    public:
        struct Wants {
            int line = -1;      // readable (writable, when `writable`), or hung up: a step
            bool writable = false;
            int watchers = -1;  // readable: a step that lets the watchers in
            bool told = false;  // a ring of bell() steps it
            std::optional<Clock::time_point> until;  // then, a step
        };
        virtual Wants wants() = 0;
        // One step, woken as the flags say (`readable`: the line is as wanted). False: it leaves
        // the reader (stopped). A step that closes its line calls unwatchLine() first.
        virtual bool step(bool readable, bool hungUp, bool watched) = 0;

    protected:
        ~Member() = default;
    };

    SharedReader();
    ~SharedReader();
    SharedReader(const SharedReader&) = delete;
    SharedReader& operator=(const SharedReader&) = delete;

    // Throws std::system_error when the reader's thread or its epoll cannot be had.
    void join(Member& member);
    void leave(Member& member);
    // Rung by a member's owner when a rest that ends "when told" is to end.
    const EventFd& bell() const { return wake; }
    // From within a step alone: the loop stops watching the stepped member's line, which the step
    // may then close (epoll would go on reporting a closed number whose file a copy keeps open, or
    // miss a new file that got the number). What it wants after the step is watched anew.
    void unwatchLine();

private:
    struct Entry {
        Member* member = nullptr;
        std::uint64_t id = 0;
        Member::Wants wants;
        int line = -1;      // registered with epoll
        std::uint32_t lineEvents = 0;  // what it is registered for
        int watchers = -1;  // registered with epoll
        bool alwaysReady = false;  // a line epoll refuses (a regular file): as poll() sees it, always readable
        bool fresh = true;
        std::uint32_t got = 0;  // this round: the line's events
        bool knocked = false;   // this round: a watcher knocks
    };

    void loop();
    void sync(Entry& entry);
    void forget(Entry& entry);
    static void childAfterFork(void* reader);
    static void noHook(void*) {}

    OwnedFd epoll;
    EventFd wake;
    int bellError = 0;  // why `wake` could not be made
    // The loop's members, touched by the loop under stepMutex, which it holds across a round of
    // steps (leave() waits for it). New members come through `joining`, guarded by listMutex,
    // which is held around nothing else, so that a fork may happen while any other lock is held.
    std::mutex stepMutex;
    std::vector<Entry> entries;  // guarded by stepMutex
    Entry* stepping = nullptr;   // the entry whose step runs; guarded by stepMutex
    std::mutex listMutex;
    std::vector<Entry> joining;  // guarded by listMutex
    std::uint64_t lastId = 0;    // guarded by listMutex
    bool started = false;        // guarded by listMutex
    bool ending = false;         // guarded by listMutex
    ThreadHandle thread;
    ForkRegistration forkHooks{this, {&noHook, &noHook, &childAfterFork}};
};
