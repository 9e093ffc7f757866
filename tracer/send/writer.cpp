#include "send/writer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "os/diagnostics.h"
#include "codec/seven_bit_encoding.h"
#include "trace/wall_clock.h"

namespace {

constexpr auto writeLockTimeout = std::chrono::milliseconds(100);
// How often a writer without a doorbell looks whether stop() has begun.
constexpr int bellessLook = 100;

void report(Said code, const char* what, int error) { say(code, what + std::string(std::strerror(error))); }

void reportGapWrite() { report(Said::writeFailed, "Tracer write failed: ", ENODEV); }

}  // namespace

std::int64_t Writer::steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Writer::write(const std::uint8_t* data, std::size_t size, const Done& handed) {
    // While stop() runs, the line is about to close: a frame begun now would only be cut, and
    // writers that kept taking the lock would keep stop() from ever getting it.
    if (size == 0 || cancelAt != noCancel) return;
    if (handle < 0) {
        if (away) reportGapWrite();  // said at once, without waiting for the lock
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
    // In turn behind whoever came for the line first; busy only when one holder kept it too long.
    if (!writeLock.tryLockFor(writeLockTimeout)) {
        say(Said::writeBusy, "Tracer: write busy");
        return;
    }
    std::lock_guard lock(writeLock, std::adopt_lock);
    // stop() or a gap may have closed the line, or stop() begun to, while this writer waited.
    if (cancelAt != noCancel) return;
    if (!current) {
        if (away) reportGapWrite();
        return;
    }
    const std::int64_t when = wallNanoseconds();
    if (!send(*current, {frame, frameSize}, true)) {
        report(Said::writeFailed, "Tracer write failed: ", errno);
    } else {
        handed(when);
    }
}

LineOptions Writer::options() {
    std::lock_guard lock(writeLock);
    return wanted;
}

void Writer::setModemLines(std::optional<bool> dtr, std::optional<bool> rts, const Done& made) {
    if (!dtr && !rts) return;
    std::lock_guard lock(writeLock);
    if (dtr) wanted.dtr = dtr;
    if (rts) wanted.rts = rts;
    if (!current || cancelAt != noCancel) return;  // the next open sets them
    std::vector<std::uint8_t> commands;
    const std::int64_t when = wallNanoseconds();
    if (const std::string why = current->setModemLines(dtr, rts, commands); !why.empty()) {
        say(Said::linesRefused, "Tracer: cannot set " + modemLineNames(dtr, rts) + ": " + why);
    } else if (!commands.empty() && !send(*current, commands, false)) {
        report(Said::writeFailed, "Tracer write failed: ", errno);
    } else {
        made(when);
    }
}

ModemLines Writer::modemLines() {
    std::lock_guard lock(writeLock);
    return current ? current->modemLines() : ModemLines{};
}

void Writer::sendBreak(std::chrono::microseconds length, const Done& began) {
    std::lock_guard lock(writeLock);
    if (cancelAt != noCancel) return;
    if (!current) {
        if (away) report(Said::breakFailed, "Tracer: cannot send a break: ", ENODEV);
        return;
    }
    const auto refused = [](const std::string& why) { say(Said::breakFailed, "Tracer: cannot send a break: " + why); };
    std::vector<std::uint8_t> commands;
    // Frames written before it leave the line first: a break never cuts one.
    if (!waitSent(*current)) return;
    const std::int64_t on = wallNanoseconds();
    if (const std::string why = current->setBreak(true, commands); !why.empty()) return refused(why);
    const std::int64_t ends = steadyNanoseconds() + std::chrono::nanoseconds(length).count();
    // Writers that wait meanwhile count their deadline from its end.
    writeLock.keepUntil(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ends)));
    if (!commands.empty() && !send(*current, commands, false)) {
        report(Said::writeFailed, "Tracer write failed: ", errno);
    } else {
        began(on);
        sleepUntil(ends);
    }
    commands.clear();
    // Ended even when stop() cut it short: the line must not be left in a break. A line that went
    // away meanwhile has no break to end, nor anything to say about it.
    const bool gone = detaching;
    if (const std::string why = current->setBreak(false, commands); !why.empty()) {
        if (!gone) refused(why);
    } else if (!commands.empty() && !send(*current, commands, false) && !gone) {
        report(Said::writeFailed, "Tracer write failed: ", errno);
    }
}

bool Writer::waitSent(Line& line) {
    while (line.unsent() > 0) {
        if ((cancelAt != noCancel && cancelAt - steadyNanoseconds() <= 0) || detaching) return false;
        // A millisecond is a byte or two at the usual rates: a break begins that close to the last frame.
        pollfd rung{cancelAt == noCancel ? bell : -1, POLLIN, 0};
        ::poll(&rung, 1, 1);
    }
    return true;
}

void Writer::sleepUntil(std::int64_t until) const {
    for (;;) {
        const std::int64_t left = until - steadyNanoseconds();
        if (left <= 0 || breakCut()) return;
        pollfd rung[2] = {{bell, POLLIN, 0}, {detachBell.get(), POLLIN, 0}};
        const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        ::ppoll(rung, 2, &wait, nullptr);
    }
}

void Writer::attach(std::unique_ptr<Line> line, int doorbell) {
    std::lock_guard lock(writeLock);
    if (detachBell.get() < 0) detachBell.open();  // without it, a break cut by a gap ends when rung by stop()
    if (goneBell.get() < 0) goneBell.open();      // without it, a writer blocked in a gap waits for the line
    current = std::move(line);
    handle = current ? current->handle() : -1;
    bell = doorbell;
    away = false;
}

std::unique_ptr<Line> Writer::detach(bool gap) {
    // A break holds the lock for its whole length: it ends now, so that the line goes at once.
    detaching = true;
    detachBell.signal();
    if (gap) goneBell.signal();
    std::lock_guard lock(writeLock);
    detaching = false;
    detachBell.clear();
    goneBell.clear();
    handle = -1;
    away = gap;
    return std::move(current);
}

void Writer::cancel(std::chrono::milliseconds grace) {
    cancelAt = steadyNanoseconds() + std::chrono::nanoseconds(grace).count();
}

bool Writer::send(Line& to, std::span<const std::uint8_t> bytes, bool frame) {
    if (to.owesAnswers()) to.sendAnswers();  // between frames, never inside one
    std::vector<std::uint8_t> scratch;
    const auto wire = frame ? to.carrying(bytes, scratch) : bytes;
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

bool Writer::waitWritable(int line) {
    for (;;) {
        const std::int64_t deadline = cancelAt;
        pollfd ready[3] = {{line, POLLOUT, 0}, {goneBell.get(), POLLIN, 0}, {bell, POLLIN, 0}};
        nfds_t count = 3;
        // Without a doorbell (it could not be made) look at `cancelAt` now and then instead.
        int timeout = bell < 0 ? bellessLook : -1;
        if (deadline != noCancel) {
            const std::int64_t left = deadline - steadyNanoseconds();
            if (left <= 0) {
                errno = ECANCELED;
                return false;
            }
            count = 2;  // the bell has rung: wait for the line (or its end) alone, until the deadline
            timeout = static_cast<int>((left + 999'999) / 1'000'000);
        }
        const int events = ::poll(ready, count, timeout);
        if (events < 0 && errno != EINTR) return false;
        if (events > 0 && ready[1].revents != 0) {
            errno = ENODEV;  // a gap took the line: the device has gone
            return false;
        }
        if (events > 0 && ready[0].revents != 0) return true;  // writable, or the write will say why not
    }
}

void Writer::answerPeer() {
    std::unique_lock lock(writeLock, std::try_to_lock);
    if (lock && current) current->sendAnswers();
}

void Writer::afterFork() {
    writeLock.afterFork();
    detachBell.renew();
    goneBell.renew();
    detaching = false;
    handle = -1;
    if (current) current->dropCopy();
    current.reset();
    away = false;
    bell = -1;
    cancelAt = noCancel;
}
