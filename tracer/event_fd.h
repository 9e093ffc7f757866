#pragma once

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

// An owned eventfd used as a doorbell. Without one (creation failed), signal() does nothing and
// get() is -1, which poll() ignores, so a waiter falls back to its own timeout.
class EventFd {
public:
    EventFd() = default;
    ~EventFd() { reset(); }
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;

    // False with errno set when no eventfd could be made.
    bool open() {
        reset();
        handle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return handle >= 0;
    }
    void reset() {
        if (handle >= 0) ::close(handle);
        handle = -1;
    }
    // After fork() the child's copy is the parent's own counter: put a fresh, clear one in its
    // place, under the same number, so that whoever watches that number in the child keeps it.
    void renew() {
        if (handle < 0) return;
        const int fresh = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fresh < 0 || ::dup3(fresh, handle, O_CLOEXEC) < 0) reset();  // closed rather than shared
        if (fresh >= 0) ::close(fresh);
    }
    void signal() const {
        const std::uint64_t one = 1;
        if (handle >= 0) [[maybe_unused]] auto ignored = ::write(handle, &one, sizeof one);
    }
    // Takes back every signal, so that waiters block again.
    void clear() const {
        std::uint64_t count = 0;
        if (handle >= 0) [[maybe_unused]] auto ignored = ::read(handle, &count, sizeof count);
    }
    int get() const { return handle; }

private:
    int handle = -1;
};
