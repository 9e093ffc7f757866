#pragma once

#include <fcntl.h>
#include <unistd.h>

// A descriptor owned alone, closed with its owner, and after fork() replaced in the child by a
// fresh one of the same kind under the same number (the child's copy names the parent's object:
// eventfds and epoll instances are shared across fork), so that whoever watches that number in
// the child keeps it.
class OwnedFd {
public:
    OwnedFd() = default;
    ~OwnedFd() { reset(); }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    // Takes `made` (a new descriptor, or -1 with errno set); false when it is -1.
    bool take(int made) {
        reset();
        handle = made;
        return handle >= 0;
    }
    void reset() {
        if (handle >= 0) ::close(handle);
        handle = -1;
    }
    // `make()` makes a fresh one of the kind: it takes this one's number, or this one closes
    // rather than be shared with the parent.
    template <class Make>
    void renew(Make make) {
        if (handle < 0) return;
        const int fresh = make();
        if (fresh < 0 || ::dup3(fresh, handle, O_CLOEXEC) < 0) reset();
        if (fresh >= 0) ::close(fresh);
    }
    int get() const { return handle; }

private:
    int handle = -1;
};
