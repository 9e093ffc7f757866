// The write lock's rule as a table of comers, hand-overs and give-ups at fixed times: no thread,
// no clock.
#include "send/line_turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Time = LineTurns::Time;
const Time zero = Time(std::chrono::seconds(1000));
constexpr auto patience = 100ms;

// One step of a case: at `at`, one (by name) comes for the line or tries to take it, the holder
// lets go, or a waiter gives up; then whose turn it is (none: free).
struct Step {
    enum Kind { comes, takesIfFree, passes, leaves } kind;
    std::chrono::milliseconds at;
    char who = 0;               // comes, takesIfFree, leaves
    std::optional<char> holder;  // after the step: whose turn it is
};

struct Case {
    const char* what;
    std::vector<Step> steps;
};

Step comes(int at, char who, std::optional<char> holder) { return {Step::comes, std::chrono::milliseconds(at), who, holder}; }
Step takesIfFree(int at, char who, std::optional<char> holder) {
    return {Step::takesIfFree, std::chrono::milliseconds(at), who, holder};
}
Step passes(int at, std::optional<char> holder) { return {Step::passes, std::chrono::milliseconds(at), 0, holder}; }
Step leaves(int at, char who, std::optional<char> holder) { return {Step::leaves, std::chrono::milliseconds(at), who, holder}; }

}  // namespace

TEST(LineTurnsRule, WhoeverCameFirstGetsTheLineNext) {
    const std::optional<char> none;
    const Case cases[] = {
        {"a free line is taken at once", {comes(0, 'a', 'a'), passes(1, none)}},
        {"waiters follow in the order they came",
         {comes(0, 'a', 'a'), comes(1, 'b', 'a'), comes(2, 'c', 'a'), passes(3, 'b'), passes(4, 'c'), passes(5, none)}},
        {"a holder that comes straight back is behind those waiting",
         {comes(0, 'a', 'a'), comes(1, 'b', 'a'), passes(2, 'b'), comes(2, 'a', 'b'), passes(3, 'a'), passes(4, none)}},
        {"a try takes only a free line", {comes(0, 'a', 'a'), takesIfFree(1, 'b', 'a'), passes(2, none), takesIfFree(3, 'b', 'b')}},
        {"a try never jumps a queue",
         {comes(0, 'a', 'a'), comes(1, 'b', 'a'), takesIfFree(2, 'c', 'a'), passes(3, 'b'), passes(4, none)}},
        {"a waiter that gave up is passed over",
         {comes(0, 'a', 'a'), comes(1, 'b', 'a'), comes(2, 'c', 'a'), leaves(3, 'b', 'a'), passes(4, 'c'), passes(5, none)}},
        {"waiters that gave up in any order are passed over",
         {comes(0, 'a', 'a'), comes(1, 'b', 'a'), comes(1, 'c', 'a'), comes(1, 'd', 'a'), leaves(2, 'c', 'a'),
          leaves(3, 'b', 'a'), passes(4, 'd'), passes(5, none)}},
        {"a waiter whose turn came as it gave up passes the line on",
         {comes(0, 'a', 'a'), comes(1, 'b', 'a'), comes(2, 'c', 'a'), passes(3, 'b'), leaves(3, 'b', 'c'), passes(4, none)}},
        {"when all waiting gave up, the line is free",
         {comes(0, 'a', 'a'), comes(1, 'b', 'a'), leaves(2, 'b', 'a'), passes(3, none), takesIfFree(4, 'c', 'c')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LineTurns turns;
        std::vector<std::pair<char, LineTurns::Ticket>> waiting;  // who holds or waits, with its ticket
        const auto holder = [&]() -> std::optional<char> {
            for (const auto& [who, ticket] : waiting)
                if (turns.isTurn(ticket)) return who;
            return std::nullopt;
        };
        for (const Step& step : c.steps) {
            const Time at = zero + step.at;
            if (step.kind == Step::comes) {
                waiting.emplace_back(step.who, turns.draw(at));
            } else if (step.kind == Step::takesIfFree) {
                if (const auto ticket = turns.take(at)) waiting.emplace_back(step.who, *ticket);
            } else if (step.kind == Step::passes) {
                std::erase_if(waiting, [&](const auto& w) { return turns.isTurn(w.second); });
                turns.pass(at);
            } else if (step.kind == Step::leaves) {
                for (const auto& [who, ticket] : waiting)
                    if (who == step.who) turns.leave(ticket, at);
                std::erase_if(waiting, [&](const auto& w) { return w.first == step.who; });
            }
            EXPECT_EQ(holder(), step.holder) << "at " << step.at.count() << " ms";
            EXPECT_EQ(turns.free(), !step.holder.has_value()) << "at " << step.at.count() << " ms";
        }
    }
}

TEST(LineTurnsRule, AWaiterGivesUpOnlyWhenOneHolderKeptTheLineTooLong) {
    struct Case {
        const char* what;
        int heldSince;             // when the holder got the line (ms)
        std::optional<int> kept;   // the end of a break it keeps the line for
        std::optional<int> passedAt;  // it let go to the next holder, who holds it still
        int came;                  // when the waiter came
        int givesUpAt;
    } cases[] = {
        {"one holder since before the waiter came", 0, {}, {}, 10, 110},
        {"the waiter came first", 20, {}, {}, 10, 120},
        {"the line changed hands meanwhile: counted from then", 0, {}, 60, 10, 160},
        {"a break: counted from its end", 0, 300, {}, 10, 400},
        {"a break that ends soon adds nothing", 0, 5, {}, 10, 110},
        {"a break's end goes with its holder", 0, 300, 20, 10, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LineTurns turns;
        const auto ms = [](int at) { return zero + std::chrono::milliseconds(at); };
        turns.draw(ms(c.heldSince));
        if (c.kept) turns.keepUntil(ms(*c.kept));
        if (c.passedAt) {
            turns.draw(ms(c.heldSince));  // the next holder, waiting
            turns.pass(ms(*c.passedAt));
        }
        EXPECT_EQ(turns.giveUpAt(ms(c.came), patience), ms(c.givesUpAt));
    }
}
