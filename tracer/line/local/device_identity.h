#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>

#include "os/owned_fd.h"

// Who the system says the character device `device` is, from the sysfs tree at `root` ("/sys"):
// a USB adapter by its vendor and product with its serial number, else by its place on the bus,
// and which of its interfaces and ports it is; any other device by its place in the tree. ""
// when the tree does not know the number (a pseudo-terminal, a device gone from it).
std::string sysfsIdentity(const std::string& root, dev_t device);

// The local device a tracer follows through a gap: that device, not whatever later gets its
// name. What it is is recorded when it is taken, and a reopen compares before anything is done
// to what it opens.
//
// - Known to sysfs (an adapter, an on-board port): its identity as sysfsIdentity() tells it, so
//   that an adapter with the same serial number comes back under any name the path leads to.
// - A pseudo-terminal: only the same pair. Its number and even its devpts inode come back with
//   the next pair (the lowest free index is handed out; the inode's times have a 4 ms grain and
//   change with chmod), so the gap keeps the pair in view instead: an unlocked copy of the dead
//   descriptor, while the pair's node is still linked. While held, the pair cannot be freed, so
//   its number names no other pair; once its other side closes, the node is unlinked (the copy
//   shows no links), the copy is let go at once and the pair is gone for good.
// - Any other terminal: its device number.
// A path that is no terminal never leaves (its end is no gap): anything there is its own.
class FollowedDevice {
public:
    explicit FollowedDevice(std::string sysfsRoot) : root(std::move(sysfsRoot)) {}

    enum class Verdict {
        own,      // the device followed: take it
        another,  // another device has the name: leave it alone
        away,     // nothing to judge there yet
    };

    // The device opened at `handle` is the one followed from now on.
    void took(int handle);
    // The device at `handle` has gone; called before that descriptor closes.
    void lost(int handle);
    // What lies at `path` now, looked at without opening it.
    Verdict at(const std::string& path);
    // What was opened at `handle`, before it is locked, set up or written to.
    Verdict of(int handle);
    // The gap ended without the device: nothing of it is held any more.
    void letGo() { witness.reset(); }
    // A forked child's copy of the pair's descriptor is its own to close.
    void afterFork() { witness.reset(); }

private:
    // Lets go of the pair once its other side has closed.
    void look();
    Verdict judge(const struct stat& status);

    const std::string root;
    enum class Kind { any, named, pair, number } kind = Kind::any;
    std::string identity;  // named: sysfs's words
    dev_t device = 0;      // pair and number: the device number
    dev_t mount = 0;       // pair: its devpts instance (two mounts number their pairs alike)
    OwnedFd witness;       // pair, in a gap: the pair held, unlocked
    bool pairGone = false;
};
