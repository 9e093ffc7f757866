#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "os/owned_fd.h"

// An owned eventfd used as a doorbell. Without one (creation failed), signal() does nothing and
// get() is -1, which poll() ignores, so a waiter falls back to its own timeout.
class EventFd {
public:
    // False with errno set when no eventfd could be made.
    bool open() { return fd.take(make()); }
    void reset() { fd.reset(); }
    // After fork() the child's copy is the parent's own counter: a fresh, clear one takes its
    // number in the child.
    void renew() { fd.renew(&make); }
    void signal() const {
        const std::uint64_t one = 1;
        if (fd.get() >= 0) [[maybe_unused]] auto ignored = ::write(fd.get(), &one, sizeof one);
    }
    // Takes back every signal, so that waiters block again.
    void clear() const {
        std::uint64_t count = 0;
        if (fd.get() >= 0) [[maybe_unused]] auto ignored = ::read(fd.get(), &count, sizeof count);
    }
    int get() const { return fd.get(); }

private:
    static int make() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

    OwnedFd fd;
};
