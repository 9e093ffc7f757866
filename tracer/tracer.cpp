#include "tracer.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include <unistd.h>

#include "os/diagnostics.h"
#include "line/open_line.h"
#include "line/port_name.h"
#include "line/local/speed_codes.h"
#include "watch/watch_name.h"

namespace {

// How long stop() lets a writer blocked on the device go on: long enough for a frame on a line
// that drains to finish, so that a healthy line never carries a cut frame.
constexpr auto writeGrace = std::chrono::milliseconds(300);

// Half the time the line's read buffer takes to fill at its rate, within a gather's time and
// 0.1 s: how long the reader may leave a line to a waiter that comes and goes.
std::chrono::microseconds guardFor(std::uint32_t baud) {
    const std::uint64_t rate = lineRate(baud);
    // Ten bits on the line for each byte: a start bit, eight data bits, a stop bit.
    const auto half = rate == 0 ? 0 : static_cast<std::int64_t>(DeliveryPolicy::lineBuffer * 10 * 1'000'000 / 2 / rate);
    return std::clamp(std::chrono::microseconds(half), DeliveryPolicy::gatherTime, std::chrono::microseconds(100'000));
}

}  // namespace

Tracer::Tracer(const std::string& port, std::uint32_t baud, const LineOptions& options, bool exactTimes,
               std::string sysfs, std::shared_ptr<SharedReader> sharedReader)
    : port(port), baud(baud), followed(std::move(sysfs)), shared(std::move(sharedReader)),
      receiver(guardFor(baud), exactTimes, watchPoint, writer, shared ? &shared->bell() : nullptr), writer(options) {
    if (isUrl(port)) connectBell.open();  // without it, a connect waits out its bound
}

Tracer::~Tracer() { stop(); }

bool Tracer::openPort() {
    OpenError error;
    auto opened = openLine(port, baud, writer.options(), connectBell.get(), error, {}, &hostAddresses);
    {
        std::lock_guard lock(startErrorMutex);
        lastStartError = opened ? std::nullopt : std::optional(error);
    }
    if (!opened) {
        say(Said::openFailed, "Tracer: failed to open port \u201C" + port + "\u201D: " + error.text);
        return false;
    }
    if (stopBell.get() < 0) stopBell.open();
    if (!isUrl(port)) followed.took(opened->handle());  // whatever a start() finds is the device from now on
    writer.attach(std::move(opened), stopBell.get());
    return true;
}

bool Tracer::start() {
    std::lock_guard life(lifecycleMutex);
    if (receiver.running()) return true;  // in a gap too, where the reader opens the device
    // Any stop() that waits now, or from here on, calls the connect off.
    connectBell.clear();
    if (stopsWaiting > 0) connectBell.signal();
    const bool opened = !writer.isOpen();
    if (opened && !openPort()) return false;
    receiver.connect(*writer.line());
    openWatch(*writer.line());
    const bool wasStopped = receiver.start(stopBell.get());
    try {
        if (shared) {
            follower.line = writer.line();
            receiver.follow();
            shared->join(follower);
        } else {
            readThread.start<Tracer, &Tracer::readLoop>(this);
        }
    } catch (...) {
        receiver.unstart(wasStopped);
        watchPoint.close();
        if (opened) writer.closeLine(false);
        throw;
    }
    return true;
}

void Tracer::openWatch(const Line& line) {
    std::string why;
    const std::string folder = watchFolder(::geteuid());
    if (!makeWatchFolder(folder, why) ||
        !watchPoint.open(folder + "/" + watchName(port, line.handle()) + ".sock", port, why, !isUrl(port)))
        say(Said::notWatchable, "Tracer: " + why);
}

void Tracer::stop() {
    ++stopsWaiting;
    connectBell.signal();  // a start() connecting meanwhile gives up
    std::lock_guard life(lifecycleMutex);
    --stopsWaiting;
    receiver.stop();
    // Writers blocked on the device get a grace period to finish their frame, then give up.
    writer.cancel(writeGrace);
    stopBell.signal();
    // Off the shared reader: from here on its loop never steps this tracer, in a gap or not.
    if (shared) shared->leave(follower);
    readThread.join();
    if (gap.active()) gap.quit();  // stopped in a gap on the shared reader: a try's connection goes
    // A waiter reading the device has seen the stop too; the device closes once it has let go.
    receiver.disconnect(false);
    writer.closeLine(false);
    watchPoint.close();
    stopBell.clear();
    writer.resume();
}

MessageQueue Tracer::told(MessageQueue taken) {
    if (taken.dropped() > 0)
        say(Said::dropped, "Tracer: " + std::to_string(taken.dropped()) + " messages dropped while the queue was full");
    return taken;
}

void Tracer::writeMessage(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    receiver.wrote();  // the next message is likely its answer
    writer.write(data, size, [&](std::int64_t handed) { receiver.sent(handed, {data, size}); });
}

void Tracer::setModemLines(std::optional<bool> dtr, std::optional<bool> rts) {
    writer.setModemLines(dtr, rts, [&](std::int64_t made) {
        if (dtr) receiver.happened({TraceRecord::Kind::dtr, made, *dtr ? "on" : "off", {}});
        if (rts) receiver.happened({TraceRecord::Kind::rts, made, *rts ? "on" : "off", {}});
    });
}

void Tracer::sendBreak(std::chrono::microseconds length) {
    // Noted as it begins, before the writer sleeps through it.
    writer.sendBreak(length, [&](std::int64_t began) {
        char text[32];
        std::snprintf(text, sizeof text, "%g ms", std::chrono::duration<double, std::milli>(length).count());
        receiver.happened({TraceRecord::Kind::lineBreak, began, text, {}});
    });
}

void Tracer::readLoop() {
    std::fputs("Read loop\n", stdout);
    std::fflush(stdout);
    Line* from = writer.line();  // changed by this thread alone, in a gap
    while (const char* gone = receiver.run(*from)) {
        from = followGap(gone);
        if (!from) return;  // stopped in the gap
    }
}

SharedReader::Member::Wants Tracer::Follower::wants() {
    if (tracer.gap.active())
        return {.line = where.handle, .writable = where.writable, .watchers = tracer.watchPoint.descriptor(),
                .until = where.kind == Gap::Next::wait || where.kind == Gap::Next::trying
                             ? std::optional(where.until)
                             : std::nullopt};
    const Receiver::Wanted wanted = tracer.receiver.wanted();
    return {.line = wanted.line ? line->handle() : -1, .watchers = tracer.watchPoint.descriptor(),
            .told = wanted.told, .until = wanted.until};
}

bool Tracer::Follower::step(bool readable, bool hungUp, bool watched) {
    if (watched) tracer.receiver.attachWatchers();
    if (!tracer.gap.active()) {
        const char* gone = tracer.receiver.turn(*line, readable, hungUp);
        if (!tracer.receiver.running()) return false;  // stopped: stop() does the rest
        if (!gone) return true;
        // A gap, followed here in steps that never wait: the loop lets go of the dead line first.
        tracer.shared->unwatchLine();
        line = nullptr;
        tracer.gap.enter(gone);
        readable = false;
    } else if (where.handle >= 0) {
        tracer.shared->unwatchLine();  // the try may close its socket, or move to another
    }
    where = tracer.gap.step(readable, true);
    if (where.kind == Gap::Next::ended) return false;
    if (where.kind == Gap::Next::back) {
        line = where.line;
        where = {};
        tracer.receiver.follow();
    }
    return true;
}

void Tracer::prepareFork(void* tracer) { static_cast<Tracer*>(tracer)->receiver.prepareFork(); }

void Tracer::parentAfterFork(void* tracer) { static_cast<Tracer*>(tracer)->receiver.parentAfterFork(); }

// The child has this one thread: no other can hold or wait for anything here. Locks that a parent
// thread may have held at the fork are made anew, the reader (which exists only in the parent) is
// forgotten, and only the child's own copies of the descriptors are closed: the lock and the
// terminal's exclusive mode belong to the parent's open device, which a release here would hand
// to any other opener.
void Tracer::childAfterFork(void* object) {
    auto* tracer = static_cast<Tracer*>(object);
    tracer->receiver.childAfterFork();
    tracer->writer.afterFork();
    std::construct_at(&tracer->lifecycleMutex);
    tracer->readThread.forget();
    tracer->follower.line = nullptr;
    tracer->follower.where = {};
    tracer->gap.afterFork();
    tracer->watchPoint.afterFork();
    tracer->followed.afterFork();
    tracer->stopBell.reset();
    tracer->connectBell.renew();
}
