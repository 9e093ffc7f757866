#pragma once

// What the benchmark tools share: the clocks they report and opening a line raw.
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace bench {

// Moments on the lines, as lines.py reads them: a line each, "LINE FIRST NS", where FIRST is the
// number of the first message a write (or read) ended on that line and NS the wall clock then.
// False, said on standard error, when the file cannot be written.
template <class Moments>
bool writeMoments(const char* path, const Moments& moments) {
    FILE* out = std::fopen(path, "w");
    if (!out) {
        std::perror(path);
        return false;
    }
    for (const auto& m : moments)
        std::fprintf(out, "%u %llu %lld\n", static_cast<unsigned>(m.line), static_cast<unsigned long long>(m.first), m.ns);
    return std::fclose(out) == 0;
}

// Request/response rounds before the timed ones: the answering device has just been started.
constexpr std::size_t warmUpRounds = 200;

// CPU seconds of the whole process, all threads.
inline double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Opens a line raw (reads return what has come, at least one byte unless non-blocking); exits
// the tool when it cannot.
inline int openRaw(const char* path, int flags = 0) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | flags);
    if (fd < 0) {
        std::perror(path);
        std::exit(1);
    }
    termios tty{};
    ::tcgetattr(fd, &tty);
    ::cfmakeraw(&tty);
    tty.c_cc[VMIN] = 1;
    tty.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &tty);
    return fd;
}

}  // namespace bench
