#pragma once

// Keeps whatever must put itself right in a forked child known to fork() handlers, so that the
// child never blocks on, or signals, what belongs to its parent: a tracer's reader exists only in
// the parent, its locks may have been copied while held, and its descriptors are copies of the
// parent's connection. Each registration's hooks run with no other thread inside them: `prepare`
// before fork(), then `parent` in the parent or `child` in the child.
class ForkRegistration {
public:
    struct Hooks {
        void (*prepare)(void* owner);
        void (*parent)(void* owner);
        void (*child)(void* owner);
    };

    ForkRegistration(void* owner, Hooks hooks);
    ~ForkRegistration();
    ForkRegistration(const ForkRegistration&) = delete;
    ForkRegistration& operator=(const ForkRegistration&) = delete;

private:
    static void prepare();
    static void parent();
    static void child();

    void* const owner;
    const Hooks hooks;
};
