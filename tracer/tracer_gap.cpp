#include "tracer.h"

#include <unistd.h>

#include <string>
#include <utility>
#include <variant>

#include "line/local/speed_codes.h"
#include "line/open_line.h"
#include "line/port_name.h"
#include "line/remote/network_opening.h"
#include "os/diagnostics.h"
#include "trace/wall_clock.h"
#include "watch/watch_name.h"

// A gap's steps (see ReopenPolicy), one code path for both readers: the reader of its own waits
// between them, the shared reader's loop steps them when their time or their socket is ready.

namespace {

using Clock = std::chrono::steady_clock;

// A number in [0, 1) for the reopen's jitter: only needs to differ between tracers and tries.
double jitter() {
    thread_local std::uint64_t state =
        static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^ reinterpret_cast<std::uintptr_t>(&state);
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) / static_cast<double>(std::uint64_t{1} << 53);
}

}  // namespace

Tracer::Gap::Gap(Tracer& tracer) : tracer(tracer) {}

Tracer::Gap::~Gap() = default;

void Tracer::Gap::enter(const char* why) {
    Tracer& t = tracer;
    say(Said::deviceGone, std::string("Tracer: device gone: ") + why);
    t.receiver.happened({TraceRecord::Kind::gone, wallNanoseconds(), why, {}});
    policy.emplace(isUrl(t.port));
    policy->lost(Clock::now());
    toldAnother = false;
    inGap = true;
    // Writers say the device is gone from before anyone sees `connected` fall. The line is closed
    // at once, once a waiter reading it has let go: the kernel can free the device (a USB adapter
    // plugged back gets its old name), and nothing of the tracer's touches that number again. A
    // pseudo-terminal's pair alone stays in view while its other side lives (device_identity.h).
    const bool local = !isUrl(t.port);
    std::unique_ptr<Line> dead = t.writer.detach(true);
    t.receiver.disconnect(true);
    if (dead && local) t.followed.lost(dead->handle());
}

Tracer::Gap::Next Tracer::Gap::step(bool ready, bool stepped) {
    Tracer& t = tracer;
    const bool local = !isUrl(t.port);
    std::unique_ptr<Line> opened;
    bool tried = false;
    if (opening) {
        opening->step(ready);
        if (!opening->done()) return trying();
        OpenError error;
        opened = opening->take(error);
        opening.reset();
        tried = true;
    }
    for (;; tried = false) {
        if (!tried) {
            const ReopenPolicy::Step step = policy->next(Clock::now(), t.receiver.running());
            if (step.kind == ReopenPolicy::Step::wait) return {Next::wait, step.until};
            if (step.kind == ReopenPolicy::Step::end) return quit();
            // Only the device followed is opened, and what opens is judged again before it is
            // locked, set up or written to: the path may have moved on in between. A remote port
            // is its URL.
            using Verdict = FollowedDevice::Verdict;
            Verdict verdict = local ? t.followed.at(t.port) : Verdict::own;
            OpenError error;
            if (verdict == Verdict::own && !local && stepped) {
                if (auto where = parseUrl(t.port); const auto* port = std::get_if<RemotePort>(&where)) {
                    opening = std::make_unique<NetworkOpening>(*port, lineRate(t.baud), t.writer.options(), t.hostAddresses);
                    if (!opening->done()) return trying();
                    opened = opening->take(error);
                    opening.reset();
                }
            } else if (verdict == Verdict::own) {
                // A connect in progress gives up when stop() rings.
                opened = openLine(t.port, t.baud, t.writer.options(), t.stopBell.get(), error, [&](int handle) {
                    verdict = t.followed.of(handle);
                    return verdict == Verdict::own;
                });
            }
            if (verdict == Verdict::another && !toldAnother) {
                say(Said::anotherDevice, "Tracer: \u201C" + t.port + "\u201D is now another device; not taking it");
                toldAnother = true;
            }
        }
        const ReopenPolicy::Step step = policy->tried(Clock::now(), opened != nullptr, t.receiver.running(), jitter());
        if (step.kind == ReopenPolicy::Step::end) return quit();  // a line that opened meanwhile closes
        if (step.kind == ReopenPolicy::Step::use) return takeBack(std::move(opened));
        opened.reset();
    }
}

Tracer::Gap::Next Tracer::Gap::takeBack(std::unique_ptr<Line> opened) {
    Tracer& t = tracer;
    const bool local = !isUrl(t.port);
    Line& line = *opened;
    if (local) t.followed.took(line.handle());
    t.writer.attach(std::move(opened), t.stopBell.get());
    // Watched where the device is now: a stable name may point at another node after a re-plug.
    if (local) t.watchPoint.moveTo(watchFolder(::geteuid()) + "/" + watchName(t.port, line.handle()) + ".sock");
    t.receiver.happened({TraceRecord::Kind::back, wallNanoseconds(), {}, {}});
    t.receiver.connect(line);
    say(Said::deviceBack, "Tracer: device back");
    inGap = false;
    return {Next::back, {}, -1, false, &line};
}

Tracer::Gap::Next Tracer::Gap::trying() const {
    return {Next::trying, opening->deadline(), opening->handle(), opening->writable()};
}

Tracer::Gap::Next Tracer::Gap::quit() {
    opening.reset();
    tracer.followed.letGo();  // stopped: nothing of the device stays held
    inGap = false;
    return {};
}

void Tracer::Gap::afterFork() {
    if (opening) opening->dropCopy();
    opening.reset();
    inGap = false;
}

Line* Tracer::followGap(const char* why) {
    gap.enter(why);
    for (;;) {
        const Gap::Next next = gap.step(false, false);
        if (next.kind != Gap::Next::wait) return next.line;  // back, or stopped
        receiver.pause(next.until);
    }
}
