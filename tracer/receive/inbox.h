#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "os/event_fd.h"
#include "codec/frame_assembler.h"
#include "trace/message_queue.h"

// Received messages waiting for their consumer: the frame cutter that makes them from the line's
// bytes, the bounded queue that keeps them (with the trace's other records noted beside them), and
// the descriptor that tells of them. It has no lock of its own: its owner's guards every member.
class Inbox {
public:
    struct Fed {
        bool first = false;    // messages came into an empty queue
        bool behind = false;   // the queue held messages before these bytes
        bool filled = false;   // the queue began to drop its oldest since it was last taken
        std::size_t added = 0;    // messages these bytes completed
        std::size_t dropped = 0;  // messages the bound dropped to make room for them
        FrameAssembler::Dropped frames;
    };

    // Cuts `count` bytes of the line, read at `time`, into frames and queues their messages.
    Fed feed(const std::uint8_t* bytes, std::size_t count, std::int64_t time);
    // Keeps a record of the trace beside the messages (see traced()).
    void note(TraceRecord record) { queue.note(std::move(record)); }
    // Every queued message, and the count of those the bound dropped; `withNoted`: and every noted
    // record, in order with them. The queue is left empty of what was taken.
    MessageQueue take(bool withNoted) { return withNoted ? queue.take() : queue.takeMessages(); }
    // See MessageQueue::recycle().
    void recycle(MessageQueue&& spent) { queue.recycle(std::move(spent)); }
    // The stream was cut (a gap): half a frame from before it is noise.
    void cut() { frames.reset(); }

    // Whether the consumer takes the whole trace (it has taken it once): then the line's events
    // wake it as messages do.
    void setTraced() { traced = true; }
    bool isTraced() const { return traced; }

    bool empty() const { return queue.empty(); }
    // Whether anything is queued that its consumer is woken for: messages, or for a traced one,
    // the line's events.
    bool pending() const { return !queue.empty() || (traced && queue.notedEvents() > 0); }
    bool hasNoted() const { return queue.noted() > 0; }
    bool nearlyFull() const { return queue.nearlyFull(); }
    // Messages queued now: what a watcher is shown of a feed is its last `added` of them.
    const MessageQueue& messages() const { return queue; }

    // The descriptor a consumer waits on: readable while messages are queued but not held back
    // (or, for a traced consumer, events), and while `stopped`, as a socket at its end. Kept up to
    // date only while somebody may look at it: once handed out, or while waiters poll it.
    void show(bool heldBack);
    void setStopped(bool on) { stopped = on; }
    bool isStopped() const { return stopped; }
    // Hands the descriptor out for good; -1 with errno set when none can be made.
    int descriptor();
    // A waiter polls the descriptor until unwatch(); -1 with errno set when none can be made.
    int watch();
    void unwatch() { --watchers; }

    // In a forked child: the descriptor is the parent's, so the child's copy of the number gets a
    // fresh one that tells of the child's queue alone; the parent's stop is not the child's.
    void afterFork();

private:
    bool open();

    FrameAssembler frames;
    MessageQueue queue;
    EventFd ready;
    bool readyOn = false;  // whether `ready` is signalled now
    bool shown = false;    // handed out by descriptor()
    int watchers = 0;      // waiters that poll it
    bool stopped = false;  // from stop() until the next start()
    bool heldBack = false; // the last show()'s
    bool traced = false;
};
