// The delivery policy's three concerns, each as a table of events with fixed times: when the
// consumer is woken, how soon the reader reads again, and whom the line is left to.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "receive/consumer_batches.h"
#include "receive/line_loan.h"
#include "receive/read_pace.h"

using namespace std::chrono_literals;

namespace {

using Time = std::chrono::steady_clock::time_point;
// The grid matters to the expected numbers: a take at 0us is due at 11000us but one at 300us at
// 12000us, a whole millisecond of the clock each time.
const Time zero = Time(std::chrono::seconds(1000));  // on the millisecond grid
Time when(std::chrono::microseconds offset) { return zero + offset; }
// Gives times as text relative to zero, so that a table can compare times and states alike as
// strings.
std::string at(std::optional<Time> t) {
    if (!t) return "none";
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(*t - zero).count()) + "us";
}

// One event and what must be seen right after it. The answer function both applies the event to
// the part and reports on it, so running a step changes what later steps see.
template <class Part>
struct Step {
    std::string what;
    std::function<std::string(Part&)> answer;
    std::string expected;
};

// The part is taken by value and built afresh by default, so tables don't affect each other, while
// the steps within one share its state and depend on their order. EXPECT_EQ carries on after a
// mismatch, so one wrong step can make later ones in the same table fail too.
template <class Part>
void play(const char* rule, const std::vector<Step<Part>>& steps, Part part = {}) {
    for (const auto& step : steps) EXPECT_EQ(step.answer(part), step.expected) << rule << "\n  at: " << step.what;
}

}  // namespace

// Each table is a story told to one ConsumerBatches: takes set the time until which messages are
// held, and the answers show whether a message would wake the consumer now.
TEST(ConsumerBatches, AConsumerThatKeepsFindingMessagesGetsThemABatchAgeAfterItsTake) {
    using B = ConsumerBatches;
    // The builders leave the expected text empty for expect to fill in. Their inner functions
    // capture by value, because they run in play, long after the builder has returned.
    const auto took = [](std::chrono::microseconds t, std::size_t n) {
        return Step<B>{"took " + std::to_string(n), [=](B& b) { b.took(when(t), n); return at(b.due(when(t), false)); }, ""};
    };
    const auto queued = [](std::chrono::microseconds t, bool first, bool nearlyFull = false) {
        return Step<B>{"queued", [=](B& b) { b.queued(when(t), first, nearlyFull); return std::string(b.holds() ? "held" : "wake"); }, ""};
    };
    // Works on a copy of the step, so a shared one such as wrote stays unchanged for other tables.
    const auto expect = [](Step<B> step, std::string expected) { step.expected = std::move(expected); return step; };
    const auto start = Step<B>{"started", [](B& b) { b.started(); return std::string("-"); }, "-"};
    // Settles first and asks holds afterwards, since settling at the due time is what ends the
    // hold: 11999us still answers held, 12ms answers wake.
    const auto settle = [](std::chrono::microseconds t) {
        return Step<B>{"settle", [=](B& b) { const auto due = b.settle(when(t), false); return at(due) + (b.holds() ? " held" : " wake"); }, ""};
    };
    const auto wrote = Step<B>{"wrote", [](B& b) { return std::string(b.wrote() ? "let go" : "-"); }, ""};

    play<B>("a quiet line: the first message wakes at once", {start, expect(queued(0us, true), "wake")});
    play<B>("a take that brought messages times the next batch on the tick after batchAge",
            {start, expect(took(300us, 4), "12000us"), expect(queued(2ms, true), "held"), expect(settle(11999us), "12000us held"),
             expect(settle(12ms), "none wake")});
    // The empty take at 1ms cancels the 11000us set by the take before it, so the message at 2ms
    // finds nothing to wait for.
    play<B>("a take that found nothing: the next message wakes at once",
            {start, expect(took(0us, 4), "11000us"), expect(took(1ms, 0), "none"), expect(queued(2ms, true), "wake")});
    // The write's effect outlasts an empty take: the messages at 2ms and 4ms both wake. Only the
    // take at 5ms, which brings a message, starts holding again, until 16000us.
    play<B>("a write lets the held batch go, and its answer is not held; a take that brings it ends that",
            {start, expect(took(0us, 4), "11000us"), expect(queued(1ms, true), "held"), expect(wrote, "let go"),
             expect(queued(2ms, true), "wake"), expect(took(3ms, 0), "none"), expect(queued(4ms, true), "wake"),
             expect(took(5ms, 1), "16000us"), expect(queued(6ms, true), "held")});
    // The second message wakes although 11000us is still ahead and it is not the first in the
    // queue.
    play<B>("a queue past half its bound is never held",
            {start, expect(took(0us, 4), "11000us"), expect(queued(1ms, true), "held"), expect(queued(2ms, false, true), "wake")});
    // The message at 2ms is held with no new take after the start, so the take at 0us still counts
    // once batches are started.
    play<B>("before the start and after the stop nothing is held",
            {expect(took(0us, 4), "none"), expect(queued(1ms, true), "wake"), start, expect(queued(2ms, true), "held"),
             {"stopped", [](B& b) { b.stopped(); return std::string(b.holds() ? "held" : "wake"); }, "wake"}});
}

// Each read tells the pace how it went, and the gather after it answers how long to let bytes
// collect before the next read. A gather's answer depends on the reads since the one before.
TEST(ReadPace, ReadsAgainAtOnceWhileReadsComeFullAndGathersOnlyWithoutExactTimes) {
    using P = ReadPace;
    const auto read = [](std::chrono::microseconds t, std::size_t bytes, bool full, bool behind, bool gathers = true) {
        return [=](P& p) {
            p.read(when(t), bytes, full, behind, gathers);
            return std::string(p.again() ? "again" : "wait");
        };
    };
    // Asks again only after gather, which can change it. A time with "again" means wait until then
    // and read; "none again" means read at once; plain "none" means wait for the line.
    const auto gather = [](std::chrono::microseconds t, bool queued = true) {
        return [=](P& p) {
            const std::string until = at(p.gather(when(t), queued));
            return until + (p.again() ? " again" : "");
        };
    };
    const auto s = [](std::string what, std::function<std::string(P&)> answer, std::string expected) {
        return Step<P>{std::move(what), std::move(answer), std::move(expected)};
    };
    play<P>("a full read is read again at once, and the read after it that is not is waited for",
            {s("full", read(0us, 256, true, false), "again"), s("gather", gather(0us), "none again"),
             s("short", read(10us, 40, false, false), "wait"), s("gather", gather(10us), "none")});
    // One read that is behind earns one gather. The second call, at 1ms, gives no time although
    // the 8000us have not passed, but the read is still due.
    play<P>("behind without exact times: one gather of gatherTime, then none",
            {s("behind", read(0us, 40, false, true), "wait"), s("gather", gather(0us), "8000us again"),
             s("again", gather(1ms), "none again")});
    // The last pair shows that gatherTime counts from the read and not from the call: 3ms + 8ms =
    // 11ms, so a gather asked for at 11ms is already over.
    play<P>("with exact times, or a full read, or nothing queued any more: no gather",
            {s("exact", read(0us, 40, false, true, false), "wait"), s("gather", gather(0us), "none"),
             s("full", read(1ms, 256, true, true), "again"), s("gather", gather(1ms), "none again"),
             s("behind", read(2ms, 40, false, true), "wait"), s("taken", gather(2ms, false), "none"),
             s("behind", read(3ms, 40, false, true), "wait"), s("passed", gather(11ms), "none")});
    // Bursts of more than half the line's buffer between gathers halve the gather, down to none;
    // small ones double it back.
    std::vector<Step<P>> halving;
    // Each round brings 3000 + 40 bytes since the last gather. The halving comes before the
    // answer, so the first round already gives 4000us rather than 8000us, and the one after 500us
    // gives none.
    for (const char* expected : {"4000us again", "2000us again", "1000us again", "500us again", "none"}) {
        halving.push_back(s("burst", read(0us, 3000, true, false), "again"));
        halving.push_back(s("behind", read(0us, 40, false, true), "wait"));
        halving.push_back(s("gather", gather(0us), expected));
    }
    // The way back from none starts at 500us, the shortest gather, and then doubles. All rounds go
    // to one play, because the halved time must carry over from one to the next.
    halving.push_back(s("small", read(0us, 40, false, true), "wait"));
    halving.push_back(s("gather", gather(0us), "500us again"));
    halving.push_back(s("small", read(0us, 40, false, true), "wait"));
    halving.push_back(s("gather", gather(0us), "1000us again"));
    play<P>("a flood is read at once, a trickle gathers again", halving);
}

// Loan and expected waiter are separate end times in one LineLoan. Asking with the current time
// gives the end while it lies ahead, and none from the end itself on.
TEST(LineLoan, TheLineIsLeftToABorrowerOrAReturningWaiterUntilTheirTimeEnds) {
    using L = LineLoan;
    const auto lent = [](std::chrono::microseconds t) { return [=](L& l) { return at(l.lent(when(t))); }; };
    const auto expected = [](std::chrono::microseconds t) { return [=](L& l) { return at(l.expected(when(t))); }; };
    const auto s = [](std::string what, std::function<std::string(L&)> answer, std::string expected) {
        return Step<L>{std::move(what), std::move(answer), std::move(expected)};
    };
    // The renewal comes after the loan was seen to end at 1ms, so an ended loan can be taken up
    // again, here until 3000us.
    play<L>("a loan lasts until it ends, and a renewal moves its end",
            {s("lend", [](L& l) { l.lend(when(1ms)); return std::string("-"); }, "-"), s("lent", lent(0us), "1000us"),
             s("ended", lent(1ms), "none"), s("renew", [](L& l) { l.lend(when(3ms)); return std::string("-"); }, "-"),
             s("lent", lent(2ms), "3000us")});
    // expectNobody cancels a wait that still had until 5ms, so the question at 2ms gets none.
    play<L>("a waiter expected back is waited for until then, or until nobody is",
            {s("expect", [](L& l) { l.expect(when(1ms)); return std::string("-"); }, "-"), s("expected", expected(0us), "1000us"),
             s("late", expected(1ms), "none"), s("again", [](L& l) { l.expect(when(5ms)); l.expectNobody(); return std::string("-"); }, "-"),
             s("nobody", expected(2ms), "none")});
    // Both ends lie 5ms ahead when end is called, so the two answers of none at 0us come from end
    // and not from time running out.
    play<L>("the end of both at a stop",
            {s("both", [](L& l) { l.lend(when(5ms)); l.expect(when(5ms)); l.end(); return std::string("-"); }, "-"),
             s("lent", lent(0us), "none"), s("expected", expected(0us), "none")});
}
