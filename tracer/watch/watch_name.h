#pragma once

#include <sys/types.h>

#include <string>

// Where a held port is watched (watch_point.h): a Unix socket named after the port, in a folder of
// the holding user alone, so that any path of the same device finds it, and the same URL a remote
// port. The monitor finds it the same way (tracer_monitor.watch).

// The folder of `uid`'s watch sockets: under its runtime folder (/run/user/UID) when that is the
// user's own, else /tmp/tracer-watch-UID.
std::string watchFolder(uid_t uid);
// Makes the folder, readable by its owner alone; false with `why` ("cannot be watched: ...") when
// it cannot, or when it is there but not this user's alone (another user made it first: its
// sockets could not be trusted).
bool makeWatchFolder(const std::string& folder, std::string& why);
// The socket's name for `port`, opened as `handle`: a terminal by the mount of its node and its
// device number (tty-MOUNT-MAJOR-MINOR: every path of it names the same, and the terminals of one
// number in two pseudo-terminal mounts differ), another file by its inode (file-DEVICE-INODE), a
// remote port by its URL (url- and a hash of the scheme, host and port).
std::string watchName(const std::string& port, int handle);
