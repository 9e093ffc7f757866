#include "tracer.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "seven_bit_encoding.h"

// The writer: messages packed into frames and sent whole under the write lock, which a writer
// holds for at most its frame, and which stop() and a gap take before they close the line.

namespace {

constexpr auto writeLockTimeout = std::chrono::milliseconds(100);

void report(const char* what, int error) { sayLine(what + std::string(std::strerror(error))); }

}  // namespace

std::int64_t Tracer::steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Tracer::writeMessage(const Message& message) { writeMessage(message.data(), message.size()); }

void Tracer::writeMessage(const std::uint8_t* data, std::size_t size) {
    // While stop() runs, the device is about to close: a frame begun now would only be cut,
    // and writers that kept taking the lock would keep stop() from ever getting it.
    if (size == 0 || cancelAt != noCancel) return;
    answerAwaited.store(true, std::memory_order_relaxed);  // the next message is likely its answer
    if (fd < 0) {
        if (inGap()) reportGapWrite();  // said at once, without waiting for the lock
        return;
    }
    // Most frames fit on the stack; only a long message costs an allocation.
    std::array<std::uint8_t, 512> small;
    std::vector<std::uint8_t> large;
    const std::size_t frameSize = SevenBitEncoding::getEncodedBufferSize(size);
    std::uint8_t* frame = small.data();
    if (frameSize > small.size()) {
        large.resize(frameSize);
        frame = large.data();
    }
    SevenBitEncoding::encodeBuffer(data, size, frame);
    std::unique_lock lock(writeMutex, std::try_to_lock);
    // The deadline is read from the wall clock only when the lock is taken.
    if (!lock && !lock.try_lock_until(std::chrono::system_clock::now() + writeLockTimeout)) {
        std::cerr << "Tracer: write busy\n";
        return;
    }
    // stop() or a gap may have closed the device, or stop() begun to, while this writer waited.
    if (cancelAt != noCancel) return;
    if (fd < 0) {
        if (inGap()) reportGapWrite();
    } else if (!sendFrame(*line, frame, frameSize)) {
        report("Tracer write failed: ", errno);
    }
}

void Tracer::reportGapWrite() { report("Tracer write failed: ", ENODEV); }

bool Tracer::sendFrame(Line& to, const std::uint8_t* frame, std::size_t size) {
    if (to.owesAnswers()) to.sendAnswers();  // between frames, never inside one
    std::vector<std::uint8_t> scratch;
    const auto wire = to.carrying({frame, size}, scratch);
    for (std::size_t sent = 0; sent < wire.size();) {
        const ssize_t written = to.write(wire.data() + sent, wire.size() - sent);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN) {
            if (!waitWritable(to.handle())) return false;
        } else {
            if (written == 0) errno = EIO;
            return false;
        }
    }
    return true;
}

bool Tracer::waitWritable(int handle) {
    for (;;) {
        const std::int64_t deadline = cancelAt;
        pollfd ready[2] = {{handle, POLLOUT, 0}, {wake.get(), POLLIN, 0}};
        nfds_t count = 2;
        // Without a doorbell (it could not be made) look at `cancelAt` now and then instead.
        int timeout = wake.get() < 0 ? static_cast<int>(readTimeout.count()) : -1;
        if (deadline != noCancel) {
            const std::int64_t left = deadline - steadyNanoseconds();
            if (left <= 0) {
                errno = ECANCELED;
                return false;
            }
            count = 1;  // the bell has rung: wait for the device alone, until the deadline
            timeout = static_cast<int>((left + 999'999) / 1'000'000);
        }
        const int events = ::poll(ready, count, timeout);
        if (events < 0 && errno != EINTR) return false;
        if (events > 0 && ready[0].revents != 0) return true;  // writable, or the write will say why not
    }
}

void Tracer::answerPeer() {
    std::unique_lock lock(writeMutex, std::try_to_lock);
    if (lock && line) line->sendAnswers();
}
