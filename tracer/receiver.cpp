#include "receiver.h"

#include <poll.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "diagnostics.h"
#include "writer.h"

void Receiver::publish() {
    // The flags before the descriptor: a consumer woken by it must find its take counting, or it
    // takes nothing and finds the descriptor still readable, again and again, while the reader
    // that woke it waits for the core.
    takeCounts.store(!inbox.empty() || policy.emptyTakeCounts(), std::memory_order_release);
    writeCounts.store(policy.writeCounts(), std::memory_order_relaxed);
    inbox.show(policy.holds());
}

void Receiver::connect(Line& to) {
    if (!to.early.empty()) {
        // Nobody reads the line yet: these come first, without the claim.
        consume(to.early.data(), to.early.size(), {.bytes = to.early.size(), .byReader = false}, nullptr);
        to.early = {};
    }
    std::lock_guard lock(queueMutex);
    line = &to;
    isConnected = true;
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
}

const char* Receiver::run(Line& from, Writer& writer) {
    Step step = ask();
    while (isRunning) {
        try {
            if (step.kind == Step::rest) {
                step = rest();
                continue;
            }
            if (from.owesAnswers()) writer.answerPeer();
            bool hungUp = false;  // poll() said so; a read tells whether anything came before it
            if (step.kind == Step::watch) {
                // With a bound, so that a stop is seen promptly even where the bell is missing.
                pollfd ready[2] = {{from.handle(), POLLIN, 0}, {bell, POLLIN, 0}};
                const int events = ::poll(ready, 2, static_cast<int>(readTimeout.count()));
                if (events == 0 || (events < 0 && errno == EINTR) || ready[1].revents != 0) continue;
                if (events < 0) {  // the wait itself failed: pause rather than spin
                    pause(Clock::now() + readTimeout);
                    continue;
                }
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
            // Only a lock failure gets here; an exception must not end the process.
            sayLine(std::string("Tracer: read loop error: ") + e.what());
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
            const bool full = count == static_cast<ssize_t>(sizeof buffer);
            // A due batch's reads, and a waiter's, do not pace the reader's gathering.
            const DeliveryPolicy::Read sample{.bytes = static_cast<std::size_t>(count), .full = full,
                                              .byReader = who == Who::reader && reads == 1};
            consume(buffer, static_cast<std::size_t>(count), sample, left == 1 || !full ? next : nullptr);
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

void Receiver::consume(const std::uint8_t* bytes, std::size_t count, const DeliveryPolicy::Read& sample, Step* next) {
    Inbox::Fed fed;
    {
        std::lock_guard lock(queueMutex);
        fed = inbox.feed(bytes, count);
        DeliveryPolicy::Read read = sample;
        read.first = fed.first;
        read.behind = fed.behind;
        const auto now = Clock::now();
        policy.read(now, read, queueState());
        if (next) *next = policy.reader(now, queueState(), waiterOwns);
        publish();
    }
    if (fed.filled) std::cerr << "Tracer: queue full, oldest messages dropped\n";
    for (std::size_t i = 0; i < fed.dropped.tooLong; ++i) std::cerr << "Tracer: frame too long, dropped\n";
    for (std::size_t i = 0; i < fed.dropped.outOfMemory; ++i) std::cerr << "Tracer: out of memory, frame dropped\n";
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

bool Receiver::pause(Clock::time_point until) const {
    while (isRunning) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return true;
        pollfd rung{bell, POLLIN, 0};
        ::poll(&rung, 1, static_cast<int>(left));
    }
    return false;
}

MessageQueue Receiver::take() {
    // Nothing queued and nothing to tell: no lock. (A message queued meanwhile is for the next call.)
    if (!takeCounts.load(std::memory_order_acquire)) return MessageQueue();
    MessageQueue taken;
    bool tell = false;
    {
        std::lock_guard lock(queueMutex);
        taken = inbox.take();
        tell = policy.took(taken.empty() ? Clock::time_point{} : Clock::now(), taken.size(), waiterOwns);
        publish();
    }
    if (tell) restWake.notify_one();
    return taken;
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
    if (tell) restWake.notify_one();
}

int Receiver::readyDescriptor() {
    std::lock_guard lock(queueMutex);
    return inbox.descriptor();
}

void Receiver::release(bool withMessages) {
    bool tell = false;
    {
        std::lock_guard reading(readMutex);
        std::lock_guard lock(queueMutex);
        waiterOwns = false;
        tell = policy.waiterLeft(Clock::now(), withMessages);
        publish();
    }
    if (tell) restWake.notify_one();
    released.notify_all();
}

Receiver::Waited Receiver::wait(std::optional<Clock::time_point> deadline) {
    using WaiterStep = DeliveryPolicy::WaiterStep;
    DeliveryPolicy::Waiter self;
    Line* reading = nullptr;  // the line this waiter holds the claim on, and reads itself
    bool mayClaim = true;     // not after a read failed under it: the reader deals with the line
    int watching = -1;        // the ready descriptor it polls instead (another waiter reads the line)
    Waited result = Waited::nothing;
    int failure = 0;  // errno of a failure
    // A read that failed: the waiter lets go, and the reader deals with the line.
    const auto readOrLetGo = [&](int reads) {
        const Outcome got = readLine(*reading, reads, Who::waiter, false, nullptr);
        if (got.kind != Outcome::gone && got.kind != Outcome::failed) return;
        release(false);
        reading = nullptr;
        mayClaim = false;
        errno = got.error;
    };
    for (;;) {
        WaiterStep step;
        {
            // A claim must not come between the reader's read of the line and the decoding of what
            // it read: the waiter would find the queue empty, then wait on a line that has nothing
            // more to say while the message sits in the queue.
            std::unique_lock claim(readMutex, std::defer_lock);
            if (!reading && mayClaim) claim.lock();
            std::lock_guard lock(queueMutex);
            // The claim needs the bells that stop() and a gap ring, which tell the waiter to let go.
            // None in a gap: the reader opens the line again.
            const bool canClaim = !reading && mayClaim && !waiterOwns && isConnected && bell >= 0 && goneBell.get() >= 0;
            self.reads = reading || canClaim;
            step = policy.waiter(Clock::now(), deadline, queueState(), self);
            if (step.kind != WaiterStep::queued && step.kind != WaiterStep::nothing) {
                if (canClaim) {
                    reading = line;
                    waiterOwns = true;
                    if (watching >= 0) inbox.unwatch();
                    watching = -1;
                } else if (!reading && watching < 0) {
                    watching = inbox.watch();  // readable from stop() on too
                    if (watching < 0) {
                        failure = errno;
                        result = Waited::failed;
                    }
                }
            }
            publish();
            if (step.kind == WaiterStep::queued) result = Waited::queued;
            if (step.kind == WaiterStep::queued || step.kind == WaiterStep::nothing || result == Waited::failed) break;
        }
        if (step.kind == WaiterStep::look) {
            readOrLetGo(drainReads);
            continue;
        }
        pollfd watched[3] = {{watching, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        if (reading) {
            // A batch not yet due: the line keeps what comes until then, and the reader rests.
            watched[0] = {step.kind == WaiterStep::batch ? -1 : reading->handle(), POLLIN, 0};
            watched[1] = {bell, POLLIN, 0};
            watched[2] = {goneBell.get(), POLLIN, 0};
        }
        timespec left{};
        if (step.until) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*step.until - Clock::now()).count();
            if (ns > 0) left = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        }
        const int events = ::ppoll(watched, reading ? 3 : 1, step.until ? &left : nullptr, nullptr);
        if (events < 0) {
            failure = errno;
            result = failure == EINTR ? Waited::interrupted : Waited::failed;
            break;
        }
        if (step.kind == WaiterStep::batch && events == 0) {
            readOrLetGo(drainReads);  // the batch is due: whatever the line brought meanwhile, in one go
        } else if (reading && watched[2].revents != 0) {
            // The line has gone: it closes once this waiter has let go.
            release(false);
            reading = nullptr;
        } else if (reading && watched[0].revents != 0) {
            readOrLetGo(1);
        }
    }
    if (watching >= 0) {
        std::lock_guard lock(queueMutex);
        inbox.unwatch();
    }
    if (reading) release(result == Waited::queued);
    errno = failure;
    return result;
}

void Receiver::childAfterFork() {
    queueMutex.unlock();
    std::construct_at(&readMutex);
    std::construct_at(&restWake);
    std::construct_at(&released);
    isRunning = false;
    isConnected = false;
    waiterOwns = false;
    line = nullptr;
    bell = -1;
    policy.stopped();  // the queue copied at the fork stays
    inbox.afterFork();
    goneBell.reset();
    publish();
}
