#include "fork_registry.h"

#include <pthread.h>

#include <mutex>
#include <unordered_set>

#include "tracer.h"

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_set<Tracer*> tracers;
};

// Made by the first Tracer's constructor, so it outlives every Tracer, static ones included.
Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

void ForkRegistry::add(Tracer* tracer) {
    static std::once_flag installed;
    std::call_once(installed, [] { ::pthread_atfork(&prepare, &parent, &child); });
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.tracers.insert(tracer);
}

void ForkRegistry::remove(Tracer* tracer) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.tracers.erase(tracer);
}

// Holds the registry and every queue lock across fork(), so that the child copies each queue
// whole. None of these is held for long, and none while waiting for a device.
void ForkRegistry::prepare() {
    Registry& r = registry();
    r.mutex.lock();
    for (Tracer* tracer : r.tracers) tracer->prepareFork();
}

void ForkRegistry::parent() {
    Registry& r = registry();
    for (Tracer* tracer : r.tracers) tracer->parentAfterFork();
    r.mutex.unlock();
}

void ForkRegistry::child() {
    Registry& r = registry();
    for (Tracer* tracer : r.tracers) tracer->childAfterFork();
    r.mutex.unlock();
}
