/*
 * Derives the folder and the file name of a port's watch socket. watchFolder() only picks a path,
 * makeWatchFolder() creates and checks it, and watchName() identifies the port by what is open
 * rather than by the path given. The functions share no state; failure comes back as false with a
 * reason, or as an empty name.
 */
#include "watch/watch_name.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <variant>

#include "line/port_name.h"

namespace {

// FNV-1a, 64 bits: short, stable, and the same in the monitor's Python.
std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : text) {
        // Without the cast, a signed char of 0x80 would be sign-extended and flip the upper 56
        // bits too.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3u;
    }
    return hash;
}

}  // namespace

std::string watchFolder(uid_t uid) {
    const std::string runtime = "/run/user/" + std::to_string(uid);
    struct stat info{};
    if (::stat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid)
        return runtime + "/tracer-watch";
    return "/tmp/tracer-watch-" + std::to_string(uid);
}

bool makeWatchFolder(const std::string& folder, std::string& why) {
    // A folder left from an earlier run is fine here; the checks below decide whether it is used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot be watched: cannot make " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat info{};
    // lstat, so that a symbolic link is seen as a link and fails the directory test.
    if (::lstat(folder.c_str(), &info) != 0) {
        why = "cannot be watched: cannot look at " + folder + ": " + std::strerror(errno);
        return false;
    }
    // Any group or other bit refuses the folder: 0700 passes, 0750 leaves 050.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        why = "cannot be watched: " + folder + " is not this user's alone";
        return false;
    }
    return true;
}

std::string watchName(const std::string& port, int handle) {
    // The longest name, with two 20-digit numbers, takes 46 characters.
    char name[64];
    if (isUrl(port)) {
        // One port of a server, whichever protocol reaches it: it serves one client at a time.
        std::string where = port;
        // Host "Server" with service "4000" is hashed as "server:4000"; a URL that yields no
        // RemotePort is hashed whole.
        const auto parsed = parseUrl(port);
        if (const auto* remote = std::get_if<RemotePort>(&parsed)) {
            where = remote->host;
            std::transform(where.begin(), where.end(), where.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            where += ":" + remote->service;
        }
        std::snprintf(name, sizeof name, "url-%016llx", static_cast<unsigned long long>(fnv1a(where)));
        return name;
    }
    struct stat info{};
    // Asks the open handle, so a path that has since changed does not matter.
    if (::fstat(handle, &info) != 0) return {};
    if (S_ISCHR(info.st_mode)) {
        // The mount too: two pseudo-terminal mounts number their terminals alike.
        std::snprintf(name, sizeof name, "tty-%llu-%u-%u", static_cast<unsigned long long>(info.st_dev),
                      ::major(info.st_rdev), ::minor(info.st_rdev));
    } else {
        std::snprintf(name, sizeof name, "file-%llu-%llu", static_cast<unsigned long long>(info.st_dev),
                      static_cast<unsigned long long>(info.st_ino));
    }
    return name;
}
