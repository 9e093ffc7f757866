#include "receive/receiver.h"

#include <poll.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "os/diagnostics.h"
#include "trace/wall_clock.h"
#include "send/writer.h"

void Receiver::publish() {
    // The flags before the descriptor: a consumer woken by it must find its take counting, or it
    // takes nothing and finds the descriptor still readable, again and again, while the reader
    // that woke it waits for the core.
    takeCounts.store(!inbox.empty() || policy.emptyTakeCounts(), std::memory_order_release);
    notedCounts.store(inbox.hasNoted(), std::memory_order_release);
    writeCounts.store(policy.writeCounts(), std::memory_order_relaxed);
    if (!quiet) inbox.show(policy.holds());
}

void Receiver::connect(Line& to) {
    if (!to.early.empty()) {
        // Nobody reads the line yet: these come first, without the claim.
        consume(to.early.data(), to.early.size(), wallNanoseconds(), {.bytes = to.early.size(), .byReader = false},
                nullptr);
        to.early = {};
    }
    std::lock_guard lock(queueMutex);
    line = &to;
    isConnected = true;
    lending.watch(to.handle());
}

void Receiver::disconnect(bool cut) {
    std::unique_lock lock(queueMutex);
    isConnected = false;  // no waiter claims the line from here on
    if (waiterOwns) {
        // One reads it: it lets go when rung, before the line closes and its number may be reused.
        goneBell.signal();
        released.wait(lock, [this] { return !waiterOwns; });
        goneBell.clear();
    }
    if (line) lending.unwatch(line->handle());  // before it closes
    line = nullptr;
    if (cut) {
        // Half a frame from before the gap is noise: never joined to the bytes after it. And what
        // came before the gap is not held through it.
        inbox.cut();
        policy.release();
        publish();
    }
}

bool Receiver::start(int doorbell) {
    std::lock_guard lock(queueMutex);
    if (goneBell.get() < 0) goneBell.open();
    bell = doorbell;
    const bool wasStopped = inbox.isStopped();
    inbox.setStopped(false);
    policy.started();
    isRunning = true;
    publish();
    return wasStopped;
}

void Receiver::unstart(bool wasStopped) {
    {
        std::lock_guard lock(queueMutex);
        isRunning = false;
        policy.stopped();
        inbox.setStopped(wasStopped);
        publish();
    }
    disconnect(false);
}

void Receiver::stop() {
    {
        std::lock_guard lock(queueMutex);
        // Whoever watches the ready descriptor, or waits, learns of the stop, and of every message
        // queued before it.
        if (isRunning.exchange(false)) inbox.setStopped(true);
        policy.stopped();
        publish();
    }
    restWake.notify_all();
    if (loopBell) loopBell->signal();
}

void Receiver::tellReader() {
    restWake.notify_one();
    if (loopBell) loopBell->signal();
}

const char* Receiver::run(Line& from) {
    Step step = ask();
    while (isRunning) {
        try {
            if (step.kind == Step::rest) {
                step = rest();
                continue;
            }
            answer(from);
            bool hungUp = false;  // poll() said so; a read tells whether anything came before it
            if (step.kind == Step::watch) {
                // With a bound, so that a stop is seen promptly even where the bell is missing, and
                // no later than a held batch falls due.
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(readTimeout);
                if (step.until) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*step.until - Clock::now()));
                pollfd ready[3] = {{from.handle(), POLLIN, 0}, {bell, POLLIN, 0}, {watchers.descriptor(), POLLIN, 0}};
                const int events = wait.count() <= 0 ? 0 : ::poll(ready, 3, static_cast<int>(wait.count()));
                const int failure = events < 0 ? errno : 0;
                if (ready[2].revents != 0) watchers.attach();
                if (events == 0 && step.until && Clock::now() >= *step.until) {
                    step = ask();  // the held batch is due
                    continue;
                }
                if (failure != 0 && failure != EINTR) {  // the wait itself failed: pause rather than spin
                    pause(Clock::now() + readTimeout);
                    continue;
                }
                if (events <= 0 || ready[1].revents != 0 || ready[0].revents == 0) continue;
                hungUp = (ready[0].revents & (POLLHUP | POLLERR)) != 0;
            }
            const bool drain = step.kind == Step::drain;
            const Outcome got = readLine(from, drain ? drainReads : 1, Who::reader, hungUp, drain ? nullptr : &step);
            if (got.kind == Outcome::gone) return got.why;
            if (got.kind == Outcome::failed && step.kind == Step::watch) {
                // A file or FIFO that has ended, or a read that failed: look again after a while.
                pause(Clock::now() + readTimeout);
            }
            // After a due batch's reads, all the line brought meanwhile goes with it. A read that
            // found nothing after a full one (the buffer's worth was all there was) is the policy's
            // to know too: the line is watched again, not read in a loop.
            if (drain || got.kind != Outcome::read)
                step = ask(drain && got.kind != Outcome::claimed, !drain && got.kind != Outcome::claimed);
        } catch (const std::exception& e) {
            // Only a lock failure or a lack of memory gets here; an exception must not end the process.
            say(Said::readFailed, std::string("Tracer: read loop error: ") + e.what());
            pause(Clock::now() + readTimeout);
            step = {Step::watch};
        }
    }
    return nullptr;
}

Receiver::Outcome Receiver::readLine(Line& from, int reads, Who who, bool hungUp, Step* next) {
    std::uint8_t buffer[readChunk];
    std::lock_guard reading(readMutex);
    Outcome outcome;
    if (who == Who::reader && waiterOwns) {
        outcome.kind = Outcome::claimed;  // a waiter reads it now
        return outcome;
    }
    for (int left = reads; left > 0; --left) {
        const ssize_t count = from.read(buffer, sizeof buffer);
        const int error = errno;
        if (count > 0) {
            // When the bytes arrived, as near as the line tells: now, the moment they were read.
            const std::int64_t time = wallNanoseconds();
            const bool full = count == static_cast<ssize_t>(sizeof buffer);
            // A due batch's reads, and a waiter's, do not pace the reader's gathering.
            const DeliveryPolicy::Read sample{.bytes = static_cast<std::size_t>(count), .full = full,
                                              .byReader = who == Who::reader && reads == 1};
            consume(buffer, static_cast<std::size_t>(count), time, sample, left == 1 || !full ? next : nullptr);
            outcome.kind = Outcome::read;
            if (!full) break;
            continue;
        }
        if (count < 0 && (error == EAGAIN || error == EINTR)) break;  // nothing for now
        if (outcome.kind == Outcome::read) break;  // a failure after data shows at the next read
        outcome.why = who == Who::reader ? from.gone(count, error, hungUp) : nullptr;
        outcome.kind = outcome.why ? Outcome::gone : Outcome::failed;
        outcome.error = count < 0 ? error : EIO;
        break;
    }
    return outcome;
}

void Receiver::answer(Line& to) {
    if (to.owesAnswers()) answering.answerPeer();
}

void Receiver::consume(const std::uint8_t* bytes, std::size_t count, std::int64_t time,
                       const DeliveryPolicy::Read& sample, Step* next) {
    Inbox::Fed fed;
    WatchPoint::Packet shown;  // what the watchers are shown of it
    {
        std::lock_guard lock(queueMutex);
        fed = inbox.feed(bytes, count, time);
        DeliveryPolicy::Read read = sample;
        read.first = fed.first;
        read.behind = fed.behind;
        const auto now = Clock::now();
        policy.read(now, read, queueState());
        if (next) *next = policy.reader(now, queueState(), waiterOwns);
        publish();
        if (watchers.watched()) shown = WatchPoint::received(inbox.messages(), fed.added, fed.dropped, time);
    }
    watchers.send(shown);
    if (fed.filled) say(Said::queueFull, "Tracer: queue full, oldest messages dropped");
    for (std::size_t i = 0; i < fed.frames.tooLong; ++i) say(Said::frameDropped, "Tracer: frame too long, dropped");
    for (std::size_t i = 0; i < fed.frames.outOfMemory; ++i) say(Said::frameDropped, "Tracer: out of memory, frame dropped");
}

Receiver::Step Receiver::ask(bool drained, bool readNothing) {
    std::lock_guard lock(queueMutex);
    const auto now = Clock::now();
    if (drained) policy.drained();
    if (readNothing) policy.read(now, {}, queueState());
    const Step step = policy.reader(now, queueState(), waiterOwns);
    publish();
    return step;
}

Receiver::Step Receiver::rest() {
    std::unique_lock lock(queueMutex);
    while (isRunning) {
        const auto end = policy.restEnd();
        if (!end) break;
        if (*end == Clock::time_point::max()) {
            restWake.wait(lock);
        } else if (Clock::now() < *end) {
            restWake.wait_until(lock, *end);
        } else {
            break;
        }
    }
    const Step step = policy.reader(Clock::now(), queueState(), waiterOwns);
    publish();
    return step;
}

bool Receiver::pause(Clock::time_point until) {
    while (isRunning) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return true;
        pollfd rung[2] = {{bell, POLLIN, 0}, {watchers.descriptor(), POLLIN, 0}};
        ::poll(rung, 2, static_cast<int>(left));
        if (rung[1].revents != 0) watchers.attach();
    }
    return false;
}

MessageQueue Receiver::take(bool withNoted) {
    const bool becomesTraced = withNoted && !traced.load(std::memory_order_relaxed);
    // Nothing queued and nothing to tell: no lock. (A message queued meanwhile is for the next call.)
    if (!becomesTraced && !takeCounts.load(std::memory_order_acquire) &&
        !(withNoted && notedCounts.load(std::memory_order_acquire)))
        return MessageQueue();
    MessageQueue taken;
    bool tell = false;
    {
        std::lock_guard lock(queueMutex);
        if (becomesTraced) {
            traced = true;
            inbox.setTraced();
        }
        taken = inbox.take(withNoted);
        tell = policy.took(Clock::now(), taken.size(), waiterOwns);
        publish();
    }
    if (tell) tellReader();
    return taken;
}

void Receiver::recycle(MessageQueue&& spent) {
    if (spent.empty()) return;  // an empty take brought no storage: no lock
    std::lock_guard lock(queueMutex);
    inbox.recycle(std::move(spent));
}

void Receiver::wrote() {
    // As for every write after the first since a take: an answer is awaited already.
    if (!writeCounts.load(std::memory_order_relaxed)) return;
    bool tell = false;
    {
        std::lock_guard lock(queueMutex);
        tell = policy.wrote(Clock::now());
        publish();
    }
    if (tell) tellReader();
}

void Receiver::sent(std::int64_t time, std::span<const std::uint8_t> message) {
    watchers.show(TraceRecord::Kind::sent, time, message, {});
    if (!traced.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(queueMutex);
    inbox.note({TraceRecord::Kind::sent, time, {}, Message(message.begin(), message.end())});
    publish();
}

void Receiver::happened(TraceRecord record) {
    watchers.show(record.kind, record.time, record.data, record.detail);
    std::lock_guard lock(queueMutex);
    inbox.note(std::move(record));
    // A traced consumer is woken for it at once, with whatever is held back for its batch.
    if (inbox.isTraced()) policy.release();
    publish();
}

int Receiver::readyDescriptor() {
    // The same number for the tracer's life once handed out: a waiter in an event loop asks for it
    // at every wait, without the lock.
    if (const int handed = readyHanded.load(std::memory_order_acquire); handed >= 0) return handed;
    std::lock_guard lock(queueMutex);
    const int handle = inbox.descriptor();
    readyHanded.store(handle, std::memory_order_release);
    return handle;
}

void Receiver::childAfterFork() {
    queueMutex.unlock();
    std::construct_at(&readMutex);
    std::construct_at(&restWake);
    std::construct_at(&released);
    isRunning = false;
    isConnected = false;
    waiterOwns = quiet = false;
    line = nullptr;
    bell = -1;
    loopStep = {};
    pausedUntil.reset();
    policy.stopped();  // the queue copied at the fork stays
    inbox.afterFork();
    readyHanded = -1;  // renewed under the same number, unless that failed
    goneBell.reset();
    lending.renew();
    publish();
}
