#pragma once

#include <sys/epoll.h>

#include "os/owned_fd.h"

// A descriptor that stays the same while the line behind it changes: an epoll instance holding
// the tracer's current line, readable when the line is. What an event loop watches when the line
// is lent to it (Receiver::lend()): the loop may keep it registered from one wait to the next,
// and never holds a number that a gap closed and something else may have taken since.
class LineWatch {
public:
    // False with errno set when none could be made.
    bool open() { return fd.take(make()); }
    // After fork() the child's copy is the parent's own instance: a fresh, empty one takes its
    // number in the child.
    void renew() { fd.renew(&make); }
    void watch(int line) const {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = line;
        if (fd.get() >= 0) ::epoll_ctl(fd.get(), EPOLL_CTL_ADD, line, &event);
    }
    void unwatch(int line) const {
        if (fd.get() >= 0) ::epoll_ctl(fd.get(), EPOLL_CTL_DEL, line, nullptr);
    }
    int get() const { return fd.get(); }

private:
    static int make() { return ::epoll_create1(EPOLL_CLOEXEC); }

    OwnedFd fd;
};
