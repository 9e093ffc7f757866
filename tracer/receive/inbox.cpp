/*
 * Feeds line bytes through the framer into the queue, and mirrors the queue's state onto a ready
 * descriptor, opened on first use and touched only when that state changes.
 */
#include "receive/inbox.h"

Inbox::Fed Inbox::feed(const std::uint8_t* bytes, std::size_t count, std::int64_t time) {
    Fed fed;
    const std::size_t droppedBefore = queue.dropped(), sizeBefore = queue.size();
    fed.behind = !queue.empty();
    fed.frames = frames.feed(bytes, count, queue, time);
    fed.first = !fed.behind && !queue.empty();
    fed.dropped = queue.dropped() - droppedBefore;
    fed.filled = droppedBefore == 0 && fed.dropped > 0;
    // Size alone misses what drops made up for: 10 before, 10 after and 3 dropped means 3 added.
    fed.added = queue.size() + fed.dropped - sizeBefore;
    return fed;
}

void Inbox::show(bool held) {
    heldBack = held;
    // A waiter that reads the line itself needs it not (nor its two calls).
    if (ready.get() < 0 || (!shown && watchers == 0)) return;
    const bool on = (!queue.empty() && !held) || (traced && queue.notedEvents() > 0) || stopped;
    if (on == readyOn) return;
    if (on) {
        ready.signal();
    } else {
        ready.clear();
    }
    readyOn = on;
}

bool Inbox::open() {
    if (ready.get() >= 0) return true;
    if (!ready.open()) return false;
    readyOn = false;
    return true;
}

int Inbox::descriptor() {
    if (!open()) return -1;
    // Set before show(), which returns early while nobody looks at the descriptor.
    shown = true;
    show(heldBack);
    return ready.get();
}

int Inbox::watch() {
    if (!open()) return -1;
    ++watchers;
    show(heldBack);
    return ready.get();
}

void Inbox::afterFork() {
    ready.renew();
    // Cleared before show(), which would otherwise see no change and not signal the renewed
    // descriptor.
    readyOn = false;
    watchers = 0;
    stopped = false;
    show(heldBack);
}
