#include "os/fork_registry.h"

#include <pthread.h>

#include <mutex>
#include <unordered_set>

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_set<ForkRegistration*> registered;
};

// Made by the first registration, so it outlives every one, static ones included.
Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

ForkRegistration::ForkRegistration(void* owner, Hooks hooks) : owner(owner), hooks(hooks) {
    static std::once_flag installed;
    std::call_once(installed, [] { ::pthread_atfork(&prepare, &parent, &child); });
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.registered.insert(this);
}

ForkRegistration::~ForkRegistration() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.registered.erase(this);
}

// Holds the registry across fork(), and whatever each `prepare` takes (a tracer's queue lock, so
// that the child copies its queue whole). None of these is held for long, and none while waiting
// for a device.
void ForkRegistration::prepare() {
    Registry& r = registry();
    r.mutex.lock();
    for (ForkRegistration* each : r.registered) each->hooks.prepare(each->owner);
}

void ForkRegistration::parent() {
    Registry& r = registry();
    for (ForkRegistration* each : r.registered) each->hooks.parent(each->owner);
    r.mutex.unlock();
}

void ForkRegistration::child() {
    Registry& r = registry();
    for (ForkRegistration* each : r.registered) each->hooks.child(each->owner);
    r.mutex.unlock();
}
