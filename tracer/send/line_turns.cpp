#include "send/line_turns.h"

#include <algorithm>

LineTurns::Ticket LineTurns::draw(Time now) {
    if (free()) {
        heldSince = now;
        kept = {};
    }
    return next++;
}

std::optional<LineTurns::Ticket> LineTurns::take(Time now) {
    if (!free()) return std::nullopt;
    return draw(now);
}

void LineTurns::pass(Time now) {
    if (free()) return;  // nobody holds it
    ++serving;
    // Tickets given up come in any order: the turn skips each one it reaches.
    for (auto gone = std::find(left.begin(), left.end(), serving); gone != left.end();
         gone = std::find(left.begin(), left.end(), serving)) {
        left.erase(gone);
        ++serving;
    }
    heldSince = now;
    kept = {};
}

void LineTurns::leave(Ticket ticket, Time now) {
    if (ticket < serving || ticket >= next) return;  // not waiting
    if (ticket == serving) {
        // Its turn came as it gave up: it passes the line on as a holder would.
        pass(now);
    } else if (std::find(left.begin(), left.end(), ticket) == left.end()) {
        left.push_back(ticket);
    }
}

LineTurns::Time LineTurns::giveUpAt(Time came, std::chrono::nanoseconds patience) const {
    return std::max({came, heldSince, kept}) + patience;
}
