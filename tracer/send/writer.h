#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "os/event_fd.h"
#include "line/line.h"
#include "send/write_lock.h"

// The sending side of a tracer, and the owner of its line: messages are packed into frames and
// sent whole under the write lock, which a writer holds for at most its frame. The line is put in
// place and closed only under that lock, so a writer never has its descriptor closed (or its
// number reused) in the middle of a frame. Line control goes the same way, in order with the
// frames: the modem lines and a break. It tells its owner when each was done, for the trace.
//
// A writer is in one of these states:
//   normal ──sendBreak()──▶ in a break (holding the lock, frames written meanwhile wait for it)
//   in a break ──its length has passed, stop() came, or the line went (a gap)──▶ normal
//   normal ──detach(gap)──▶ away: writes say the device is gone, until attach(); one blocked on
//                           the line gives its frame up at once
//   any ──cancel() (stop() begins)──▶ stopping: blocked writers get a grace period, new writes
//                                     are refused, until resume()
class Writer {
public:
    explicit Writer(const LineOptions& options) : wanted(options) {}

    // Told when something was done on the line (the wall clock, ns since the epoch), under the
    // write lock: what threads do on one line reaches the trace in the order they did it.
    using Done = std::function<void(std::int64_t)>;

    // Packs and sends one message. An empty one sends nothing; with no line, neither does any,
    // and in a gap each says so in a line. `handed` is told once all of its frame was handed to
    // the line, not when it was not sent.
    void write(const std::uint8_t* data, std::size_t size, const Done& handed);

    // The line to use from now on. `bell` is rung by stop(): writers blocked on the line wait
    // beside it. Not while another line is in place.
    void attach(std::unique_ptr<Line> line, int bell);
    // Takes the line from the writers under the write lock and closes it; `gap`: the device went
    // away, and writes say so until the next attach() or closeLine().
    void closeLine(bool gap) { detach(gap); }
    // The same, but the line is handed over, to be closed once nobody reads it any more: writers
    // say the device is gone from here on, while a waiter still reading the line lets go. A break
    // in progress ends at once: the line it was on is gone.
    std::unique_ptr<Line> detach(bool gap);
    // The line in place, for its owner's thread (the tracer's start() and reader).
    Line* line() const { return current.get(); }
    bool isOpen() const { return handle >= 0; }

    // stop() begins: writers blocked on the line get `grace` to finish their frame (a line that
    // drains never carries a cut frame), then give up; new writes are refused. resume() ends that.
    void cancel(std::chrono::milliseconds grace);
    void resume() { cancelAt = noCancel; }

    // What a line is opened with: the options given, with DTR and RTS as last set.
    LineOptions options();
    // DTR and/or RTS (none: as it is) in one step, now and at every later open; a change the line
    // refuses is a line on standard error. With no line, only the later opens. `made` is told when
    // the change was made on the line.
    void setModemLines(std::optional<bool> dtr, std::optional<bool> rts, const Done& made);
    ModemLines modemLines();
    // A break of `length` once what was written before it has left the line; frames written
    // meanwhile wait for it (past their usual 100 ms) and follow it. A stop() ends it early.
    // `began` is told when it began on the line, before it ends.
    void sendBreak(std::chrono::microseconds length, const Done& began);

    // Sends the answers the line owes its peer, when the write lock is free (writers send them too,
    // between frames).
    void answerPeer();

    // In a forked child: the lock may have been copied while held, and the line is the parent's:
    // only this process's copy of its descriptor is closed.
    void afterFork();

private:
    static std::int64_t steadyNanoseconds();
    // Writes a whole frame, or the line's own commands (`frame` false: as they are, not carried);
    // false with errno set when it could not.
    bool send(Line& to, std::span<const std::uint8_t> bytes, bool frame);
    // Waits until the line has sent all it was given, or until a stop's grace period ends.
    bool waitSent(Line& line);
    // Sleeps until `until`, or until stop() rings.
    void sleepUntil(std::int64_t until) const;
    // Waits until the line takes more bytes, or until a stop's grace period ends (ECANCELED).
    bool waitWritable(int line);

    // Whether a break must end now: stop() has begun or the line is being taken away.
    bool breakCut() const { return cancelAt != noCancel || detaching; }

    // Taken in turn by writers, breaks and line changes (write_lock.h).
    WriteLock writeLock;
    std::unique_ptr<Line> current;  // replaced and closed under writeLock
    // The line's descriptor, read without the lock: a writer with nothing to write to says so at
    // once instead of waiting for the lock.
    std::atomic<int> handle{-1};
    std::atomic<bool> away{false};  // closed by a gap
    int bell = -1;
    LineOptions wanted;  // guarded by writeLock
    // While stop() runs: when a writer blocked on the line gives up (steady clock, ns).
    static constexpr std::int64_t noCancel = INT64_MAX;
    std::atomic<std::int64_t> cancelAt{noCancel};
    // detach() is waiting for the lock: a break in progress ends, rung by `detachBell`.
    std::atomic<bool> detaching{false};
    EventFd detachBell;
    // Rung by a gap's detach(): the device has gone, so a writer blocked on its line (a peer that
    // stopped reading) gives its frame up rather than keep the gap, and whoever follows it, waiting.
    EventFd goneBell;
};
