#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

// Whose turn it is on the line, and when a waiter gives up: the rule of the write lock, with the
// times as data, so it holds no lock and reads no clock.
//
// Whoever comes for the line draws a ticket and gets the line in the order drawn: writers, breaks
// and line changes alike. A holder that lets go and comes straight back draws a new ticket behind
// everyone already waiting, so it can never take the line back before them.
//
// A waiter with a deadline gives up once the line has stayed with one holder for `patience`:
// counted from when the waiter came, or from when the holder got the line if that was later, or
// from the end of a break the holder said it keeps the line for. A line that changes hands in turn
// keeps its waiters waiting; only a holder that keeps it too long sends them away. One that gives
// up leaves the queue: its ticket is passed over when its turn comes, so nobody behind it waits
// for it.
class LineTurns {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Ticket = std::uint64_t;

    // Whether nobody holds the line nor waits for it.
    bool free() const { return serving == next; }
    // A place in the queue, drawn at `now`; the line is the ticket's once isTurn() says so (at
    // once on a free line).
    Ticket draw(Time now);
    // Takes the line at `now` if it is free (its ticket, whose turn it is); never a place in a queue.
    std::optional<Ticket> take(Time now);
    bool isTurn(Ticket ticket) const { return ticket == serving; }
    // The holder lets go at `now`: the next ticket still waiting holds the line from then on.
    void pass(Time now);
    // A waiter gives up its place; one whose turn came as it gave up passes the line on.
    void leave(Ticket ticket, Time now);

    // The holder keeps the line until `until` on purpose (a break): waiters wait for it as well.
    void keepUntil(Time until) { kept = until; }
    // When a waiter that came at `came` gives up, if its turn has not come by then.
    Time giveUpAt(Time came, std::chrono::nanoseconds patience) const;

private:
    Ticket next = 0;     // the ticket the next one to come draws
    Ticket serving = 0;  // the ticket whose turn it is (free when it equals `next`)
    std::vector<Ticket> left;  // tickets given up while waiting, all after `serving`
    Time heldSince{};    // when the line's present holder got it
    Time kept{};         // the end of a break the present holder keeps the line for
};
