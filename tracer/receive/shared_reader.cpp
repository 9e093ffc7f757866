#include "receive/shared_reader.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace {

// An event's number: a member's id with one bit for which of its descriptors; the bell's is 0.
constexpr std::uint64_t bellEvent = 0;
constexpr std::uint64_t lineEvent(std::uint64_t id) { return id << 1; }
constexpr std::uint64_t watchEvent(std::uint64_t id) { return id << 1 | 1; }

constexpr int eventsPerWake = 64;

}  // namespace

// The bell is made at once, not with the first member: it may be rung (a tracer's stop(), a
// consumer's take) from any thread while another tracer joins.
SharedReader::SharedReader() {
    if (!wake.open()) bellError = errno;
}

SharedReader::~SharedReader() {
    {
        std::lock_guard lock(listMutex);
        ending = true;
    }
    wake.signal();
    thread.join();
}

void SharedReader::join(Member& member) {
    std::lock_guard lock(listMutex);
    if (!started) {
        if (epoll.get() < 0 && !epoll.take(::epoll_create1(EPOLL_CLOEXEC)))
            throw std::system_error(errno, std::generic_category(), "epoll_create1");
        if (wake.get() < 0) throw std::system_error(bellError, std::generic_category(), "eventfd");
        epoll_event ringing{.events = EPOLLIN, .data = {.u64 = bellEvent}};
        if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ringing) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
        thread.start<SharedReader, &SharedReader::loop>(this);
        started = true;
    }
    Entry entry;
    entry.member = &member;
    entry.id = ++lastId;
    joining.push_back(entry);
    wake.signal();
}

void SharedReader::leave(Member& member) {
    std::lock_guard step(stepMutex);
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->member == &member) {
            forget(*it);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    std::lock_guard lock(listMutex);
    std::erase_if(joining, [&](const Entry& entry) { return entry.member == &member; });
}

// Registers what the entry waits for now with epoll, and nothing else: a line that rests is not
// watched, so that its hang-up does not wake the loop meanwhile.
void SharedReader::sync(Entry& entry) {
    // `had`: what the line is registered for (the watchers are always for reading).
    const auto follow = [&](int& registered, std::uint32_t* had, int wanted, std::uint32_t events, std::uint64_t event,
                            bool* refused) {
        if (registered == wanted && (wanted < 0 || !had || *had == events)) return;
        if (registered >= 0) ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, registered, nullptr);
        registered = -1;
        if (refused) *refused = false;
        if (wanted < 0) return;
        epoll_event watched{.events = events, .data = {.u64 = event}};
        if (had) *had = events;
        if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wanted, &watched) == 0) {
            registered = wanted;
        } else if (refused && errno == EPERM) {
            registered = wanted;  // not registered, but followed as poll() would: readable at once
            *refused = true;
        }
    };
    bool refused = entry.alwaysReady;
    const int wasLine = entry.line;
    follow(entry.line, &entry.lineEvents, entry.wants.line, entry.wants.writable ? EPOLLOUT : EPOLLIN,
           lineEvent(entry.id), &refused);
    if (entry.line != wasLine) entry.alwaysReady = refused;
    follow(entry.watchers, nullptr, entry.wants.watchers, EPOLLIN, watchEvent(entry.id), nullptr);
}

void SharedReader::unwatchLine() {
    if (!stepping || stepping->line < 0) return;
    if (!stepping->alwaysReady) ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, stepping->line, nullptr);
    stepping->line = -1;
    stepping->alwaysReady = false;
}

void SharedReader::forget(Entry& entry) {
    if (entry.line >= 0 && !entry.alwaysReady) ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, entry.line, nullptr);
    if (entry.watchers >= 0) ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, entry.watchers, nullptr);
    entry.line = entry.watchers = -1;
}

void SharedReader::loop() {
    std::fputs("Read loop\n", stdout);
    std::fflush(stdout);
    epoll_event events[eventsPerWake];
    int count = 0;
    for (;;) {
        std::optional<Clock::time_point> next;  // the next wake: the earliest deadline
        // The bell is taken back before anything it rings for is looked at: a ring that comes
        // after this is seen at the next wait, never taken back unseen.
        const bool rung = std::any_of(events, events + count, [](const epoll_event& e) { return e.data.u64 == bellEvent; });
        if (rung) wake.clear();
        {
            std::lock_guard step(stepMutex);
            {
                std::lock_guard lock(listMutex);
                if (ending) return;
                for (Entry& entry : joining) entries.push_back(entry);  // ids rise: the list stays sorted
                joining.clear();
            }
            for (int i = 0; i < count; ++i) {
                const std::uint64_t event = events[i].data.u64;
                if (event == bellEvent) continue;
                // A member that left since the wait is not found.
                const auto at = std::lower_bound(entries.begin(), entries.end(), event >> 1,
                                                 [](const Entry& entry, std::uint64_t id) { return entry.id < id; });
                if (at == entries.end() || at->id != event >> 1) continue;
                if (event & 1)
                    at->knocked = true;
                else
                    at->got = events[i].events;
            }
            const auto now = Clock::now();
            for (auto it = entries.begin(); it != entries.end();) {
                Entry& entry = *it;
                if (entry.alwaysReady && entry.line >= 0) entry.got = EPOLLIN;
                const bool due = entry.wants.until && *entry.wants.until <= now;
                const bool told = rung && entry.wants.told;
                if (entry.fresh || entry.got != 0 || entry.knocked || due || told) {
                    stepping = &entry;
                    const bool stays = entry.fresh || entry.member->step(entry.got != 0,
                                                                         (entry.got & (EPOLLHUP | EPOLLERR)) != 0,
                                                                         entry.knocked);
                    stepping = nullptr;
                    entry.fresh = entry.knocked = false;
                    entry.got = 0;
                    if (!stays) {
                        forget(entry);
                        it = entries.erase(it);
                        continue;
                    }
                    entry.wants = entry.member->wants();
                    sync(entry);
                }
                std::optional<Clock::time_point> until = entry.wants.until;
                if (entry.alwaysReady && entry.line >= 0) until = Clock::time_point::min();
                if (until && (!next || *until < *next)) next = until;
                ++it;
            }
        }
        int timeout = -1;
        if (next) {
            const auto now = Clock::now();  // compared first: `next` may be time_point::min()
            const auto left = *next <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
            timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
        }
        count = ::epoll_wait(epoll.get(), events, eventsPerWake, timeout);
        if (count < 0) count = 0;  // EINTR: look again
    }
}

// The child has no loop thread: it forgets the parent's members (stopped in the child too) and
// makes its own epoll when one joins. The locks may have been held by the parent's loop, and the
// lists may be mid-change: both are made anew, the old storage left as it is.
void SharedReader::childAfterFork(void* object) {
    auto* reader = static_cast<SharedReader*>(object);
    std::construct_at(&reader->stepMutex);
    std::construct_at(&reader->listMutex);
    std::construct_at(&reader->entries);
    std::construct_at(&reader->joining);
    reader->stepping = nullptr;
    reader->thread.forget();
    reader->started = false;
    reader->epoll.reset();
    reader->wake.renew();
}
