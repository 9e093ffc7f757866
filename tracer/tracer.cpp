#include "tracer.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "seven_bit_encoding.h"

namespace {

// The line's read timeout (VTIME 1); also the longest the reader goes without looking at `running`.
constexpr auto readTimeout = std::chrono::milliseconds(100);
constexpr auto writeLockTimeout = std::chrono::milliseconds(100);
constexpr std::size_t readChunk = 256;

void report(const char* what, int error) {
    std::cerr << what << std::strerror(error) << '\n';
}

}  // namespace

Tracer::Tracer(const std::string& port, std::uint32_t baud) : port(port), baud(baud) {}

Tracer::~Tracer() { stop(); }

bool Tracer::openPort() {
    // open() would stop at an embedded NUL and open a different, shorter path.
    const int handle = port.find('\0') == std::string::npos
                           ? ::open(port.c_str(), O_RDWR | O_NOCTTY | O_SYNC)
                           : (errno = EINVAL, -1);
    if (handle < 0) {
        const int error = errno;
        std::cerr << "Tracer: failed to open port \u201C" << port << "\u201D: " << std::strerror(error) << '\n';
        return false;
    }
    termios tty{};
    if (::tcgetattr(handle, &tty) != 0) report("Tracer: tcgetattr failed: ", errno);
    ::cfmakeraw(&tty);
    ::cfsetospeed(&tty, static_cast<speed_t>(baud));
    ::cfsetispeed(&tty, static_cast<speed_t>(baud));
    tty.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    tty.c_cflag |= CLOCAL | CREAD;
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 1;
    ::tcflush(handle, TCIOFLUSH);
    if (::tcsetattr(handle, TCSANOW, &tty) != 0) report("Tracer: tcsetattr failed: ", errno);
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags >= 0) ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
    fd = handle;
    return true;
}

bool Tracer::isOpen() const { return fd >= 0; }

void Tracer::closePort() {
    const int handle = fd.exchange(-1);
    if (handle >= 0) ::close(handle);
}

// Closes under the write lock, so that a writer never sees its descriptor closed (or its
// number reused) in the middle of a frame.
void Tracer::closeDevice() {
    std::lock_guard lock(writeMutex);
    closePort();
}

bool Tracer::start() {
    const bool opened = fd < 0;
    if (opened && !openPort()) return false;
    if (running) return true;
    wake.open();
    running = true;
    try {
        readThread = std::thread(&Tracer::readLoop, this);
    } catch (...) {
        running = false;
        wake.reset();
        if (opened) closeDevice();
        throw;
    }
    return true;
}

void Tracer::stop() {
    running = false;
    if (readThread.joinable()) {
        wake.signal();
        readThread.join();
    }
    wake.reset();
    if (fd >= 0) closeDevice();
}

std::vector<Message> Tracer::getMessages() {
    std::deque<Message> taken;
    {
        std::lock_guard lock(queueMutex);
        taken.swap(messageQueue);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

namespace {

// Whether reads on this descriptor return within a bounded time even without data: a terminal
// that took the read timeout set by openPort().
bool readsAreBounded(int handle) {
    termios tty{};
    return ::tcgetattr(handle, &tty) == 0 && tty.c_cc[VMIN] == 0 && tty.c_cc[VTIME] > 0;
}

}  // namespace

void Tracer::readLoop() {
    std::fputs("Read loop\n", stdout);
    std::fflush(stdout);
    const int handle = fd;  // fixed while this thread runs
    const bool bounded = readsAreBounded(handle);
    std::uint8_t buffer[readChunk];
    bool full = false;
    while (running) {
        // Wait with a bound before reading: not every descriptor honours the terminal's read
        // timeout (a FIFO blocks until data comes), and `running` must be seen promptly. While
        // data streams in full chunks on a terminal, its own read timeout bounds the read and the
        // wait is skipped, saving a system call per chunk.
        if (!(bounded && full)) {
            pollfd ready[2] = {{handle, POLLIN, 0}, {wake.get(), POLLIN, 0}};
            const int events = ::poll(ready, 2, static_cast<int>(readTimeout.count()));
            if (events == 0 || (events < 0 && errno == EINTR) || ready[1].revents != 0) continue;
            if (events < 0) {  // the wait itself failed: pause rather than spin
                pause();
                continue;
            }
        }
        const ssize_t count = ::read(handle, buffer, sizeof buffer);
        full = count == static_cast<ssize_t>(sizeof buffer);
        if (count <= 0) {
            // Ready yet nothing to read: the device has gone away or a file has ended.
            pause();
            continue;
        }
        FrameAssembler::Dropped dropped;
        try {
            std::lock_guard lock(queueMutex);
            dropped = rxBuffer.feed(buffer, static_cast<std::size_t>(count), messageQueue);
        } catch (const std::exception& e) {
            // Only a lock failure gets here; an exception must not end the process.
            std::cerr << "Tracer: read loop error: " << e.what() << '\n';
        }
        for (std::size_t i = 0; i < dropped.tooLong; ++i) std::cerr << "Tracer: frame too long, dropped\n";
        for (std::size_t i = 0; i < dropped.outOfMemory; ++i) std::cerr << "Tracer: out of memory, frame dropped\n";
    }
}

// Waits one read timeout, or until stop() rings: a failing descriptor must not make the reader spin.
void Tracer::pause() const {
    pollfd rung{wake.get(), POLLIN, 0};
    ::poll(&rung, 1, static_cast<int>(readTimeout.count()));
}

void Tracer::writeMessage(const Message& message) {
    std::vector<std::uint8_t> frame(SevenBitEncoding::getEncodedBufferSize(message.size()));
    const std::size_t size = SevenBitEncoding::encodeBuffer(message.data(), message.size(), frame.data());
    if (size == 0 || fd < 0) return;
    std::unique_lock lock(writeMutex, std::defer_lock);
    if (!lock.try_lock_until(std::chrono::system_clock::now() + writeLockTimeout)) {
        std::cerr << "Tracer: write busy\n";
        return;
    }
    const int handle = fd;  // stop() may have closed the device while this writer waited
    if (handle < 0) return;
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t written = ::write(handle, frame.data() + sent, size - sent);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
        } else if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        } else {
            report("Tracer write failed: ", written == 0 ? EIO : errno);
            return;
        }
    }
}
