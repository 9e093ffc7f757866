#pragma once

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

// A descriptor that stays the same while the line behind it changes: an epoll instance holding
// the tracer's current line, readable when the line is. What an event loop watches when the line
// is lent to it (Receiver::lend()): the loop may keep it registered from one wait to the next,
// and never holds a number that a gap closed and something else may have taken since.
class LineWatch {
public:
    LineWatch() = default;
    ~LineWatch() { reset(); }
    LineWatch(const LineWatch&) = delete;
    LineWatch& operator=(const LineWatch&) = delete;

    // False with errno set when none could be made.
    bool open() {
        reset();
        handle = ::epoll_create1(EPOLL_CLOEXEC);
        return handle >= 0;
    }
    void reset() {
        if (handle >= 0) ::close(handle);
        handle = -1;
    }
    // After fork() the child's copy is the parent's own instance: a fresh, empty one takes its
    // number in the child.
    void renew() {
        if (handle < 0) return;
        const int fresh = ::epoll_create1(EPOLL_CLOEXEC);
        if (fresh < 0 || ::dup3(fresh, handle, O_CLOEXEC) < 0) reset();
        if (fresh >= 0) ::close(fresh);
    }
    void watch(int line) const {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = line;
        if (handle >= 0) ::epoll_ctl(handle, EPOLL_CTL_ADD, line, &event);
    }
    void unwatch(int line) const {
        if (handle >= 0) ::epoll_ctl(handle, EPOLL_CTL_DEL, line, nullptr);
    }
    int get() const { return handle; }

private:
    int handle = -1;
};
