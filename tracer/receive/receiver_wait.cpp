#include "receive/receiver.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

// The waiter's side of the receiver: a thread in wait(), which reads the line itself while it
// may, and a line lent to an event loop that awaits an answer, which reads it through
// lookAndTake(). Both hold the claim on the line while they read it, and let go of it however
// their reading ends.

// A waiter's hold on the line (the claim, while it reads the line itself) and on the ready
// descriptor (while it watches it): let go of when the wait ends, however it ends.
class Receiver::Waiting {
public:
    explicit Waiting(Receiver& receiver) : receiver(receiver) {}
    ~Waiting() {
        unwatch();
        letGo(false);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    void letGo(bool withMessages) {
        if (reading) receiver.release(withMessages);
        reading = nullptr;
    }
    void unwatch() {
        if (watching < 0) return;
        std::lock_guard lock(receiver.queueMutex);
        receiver.inbox.unwatch();
        watching = -1;
    }

    Receiver& receiver;
    Line* reading = nullptr;  // the line it holds the claim on, and reads itself
    bool mayClaim = true;     // not after a read failed under it: the reader deals with the line
    int watching = -1;        // the ready descriptor, while it watches it
};

MessageQueue Receiver::lookAndTake(bool withNoted) {
    Line* reading = nullptr;
    {
        std::lock_guard claim(readMutex);
        std::lock_guard lock(queueMutex);
        if (!loopBell && !waiterOwns && isConnected && line && bell >= 0 && goneBell.get() >= 0) {
            reading = line;
            waiterOwns = quiet = true;
        }
    }
    // Let go of the claim however the read ends, an exception too.
    struct Release {
        Receiver& receiver;
        bool held;
        ~Release() {
            if (!held) return;
            {
                std::lock_guard claim(receiver.readMutex);
                std::lock_guard lock(receiver.queueMutex);
                receiver.waiterOwns = receiver.quiet = false;
                receiver.policy.waiterLeft(Clock::now(), false);
                receiver.publish();
            }
            receiver.tellReader();
            receiver.released.notify_all();
        }
    } release{*this, reading != nullptr};
    if (reading) {
        readLine(*reading, drainReads, Who::waiter, false, nullptr);
        answer(*reading);
    }
    if (withNoted && !traced.load(std::memory_order_relaxed)) traced = true;
    MessageQueue taken;
    bool tell = false;
    {
        std::lock_guard claim(readMutex);
        std::lock_guard lock(queueMutex);
        if (withNoted) inbox.setTraced();
        taken = inbox.take(withNoted);
        const auto now = Clock::now();
        if (release.held) {
            waiterOwns = quiet = false;
            release.held = false;
            tell = policy.waiterLeft(now, !taken.empty());
        }
        tell = policy.took(now, taken.size(), waiterOwns) || tell;
        publish();
    }
    if (tell) tellReader();
    if (reading) released.notify_all();
    return taken;
}

int Receiver::lend() {
    std::lock_guard lock(queueMutex);
    if (loopBell || !isConnected || !line || !policy.lendable()) return -1;
    if (lending.get() < 0) {
        if (!lending.open()) return -1;
        lending.watch(line->handle());
    }
    policy.lend(Clock::now() + DeliveryPolicy::loan);
    return lending.get();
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
    if (tell) tellReader();
    released.notify_all();
}

Receiver::Waited Receiver::wait(std::optional<Clock::time_point> deadline) {
    using WaiterStep = DeliveryPolicy::WaiterStep;
    DeliveryPolicy::Waiter self;
    Waiting waiting(*this);
    Waited result = Waited::nothing;
    int failure = 0;  // errno of a failure
    // A read that failed: the waiter lets go, and the reader deals with the line (and says why).
    const auto readOrLetGo = [&](int reads) {
        const Outcome got = readLine(*waiting.reading, reads, Who::waiter, false, nullptr);
        if (got.kind != Outcome::gone && got.kind != Outcome::failed) {
            answer(*waiting.reading);  // the reader rests meanwhile: the peer must not wait for it
            return;
        }
        waiting.letGo(false);
        waiting.mayClaim = false;
    };
    for (;;) {
        WaiterStep step;
        {
            // A claim must not come between the reader's read of the line and the decoding of what
            // it read: the waiter would find the queue empty, then wait on a line that has nothing
            // more to say while the message sits in the queue.
            std::unique_lock claim(readMutex, std::defer_lock);
            if (!waiting.reading && waiting.mayClaim) claim.lock();
            std::lock_guard lock(queueMutex);
            // The claim needs the bells that stop() and a gap ring, which tell the waiter to let go.
            // None in a gap: the reader opens the line again.
            const bool canClaim = !loopBell && !waiting.reading && waiting.mayClaim && !waiterOwns && isConnected &&
                                  bell >= 0 && goneBell.get() >= 0;
            self.reads = waiting.reading || canClaim;
            step = policy.waiter(Clock::now(), deadline, queueState(), self);
            if (step.kind != WaiterStep::queued && step.kind != WaiterStep::nothing) {
                if (canClaim) {
                    waiting.reading = line;
                    waiterOwns = true;
                }
                // The ready descriptor, readable from stop() on too, unless it reads the line: then
                // only for a traced consumer, whom an event noted by another thread must wake.
                const bool watch = !waiting.reading || inbox.isTraced();
                if (watch && waiting.watching < 0) {
                    waiting.watching = inbox.watch();
                    if (waiting.watching < 0 && !waiting.reading) {
                        failure = errno;
                        result = Waited::failed;
                    }
                } else if (!watch && waiting.watching >= 0) {
                    inbox.unwatch();
                    waiting.watching = -1;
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
        // The ready descriptor, then, for a waiter that reads the line: the line (but for a batch
        // not yet due without exact times: the line keeps what comes until then, and the reader
        // rests), the bells, and the watchers that come meanwhile.
        pollfd watched[5] = {{waiting.watching, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}};
        if (waiting.reading) {
            watched[1] = {step.kind == WaiterStep::batch ? -1 : waiting.reading->handle(), POLLIN, 0};
            watched[2] = {bell, POLLIN, 0};
            watched[3] = {goneBell.get(), POLLIN, 0};
            watched[4] = {watchers.descriptor(), POLLIN, 0};
        }
        timespec left{};
        if (step.until) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*step.until - Clock::now()).count();
            if (ns > 0) left = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        }
        const int events = ::ppoll(watched, waiting.reading ? 5 : 1, step.until ? &left : nullptr, nullptr);
        if (events < 0) {
            failure = errno;
            result = failure == EINTR ? Waited::interrupted : Waited::failed;
            break;
        }
        if (watched[4].revents != 0) watchers.attach();
        if (step.kind == WaiterStep::batch && events == 0) {
            readOrLetGo(drainReads);  // the batch is due: whatever the line brought meanwhile, in one go
        } else if (waiting.reading && watched[3].revents != 0) {
            waiting.letGo(false);  // the line has gone: it closes once this waiter has let go
        } else if (waiting.reading && watched[1].revents != 0) {
            readOrLetGo(1);
        }
    }
    // Let go before errno is set: letting go takes locks, and the caller reads errno.
    waiting.unwatch();
    waiting.letGo(result == Waited::queued);
    errno = failure;
    return result;
}
