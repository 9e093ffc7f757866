#pragma once

#include <pthread.h>
#include <signal.h>

#include <optional>
#include <system_error>

// A joinable thread that, unlike std::thread, can be forgotten: after fork() the child holds a
// handle to a thread that exists only in the parent, which it may neither join nor detach.
class ThreadHandle {
public:
    ThreadHandle() = default;
    ~ThreadHandle() { join(); }
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;

    // Runs (object->*body)() on a new thread; throws std::system_error when none can be had.
    // The thread blocks the signals that are sent to the process, so that they reach a thread
    // that handles them: Ctrl-C must interrupt the program's own wait, not a reader's poll.
    template <class T, void (T::*body)()>
    void start(T* object) {
        sigset_t blocked, previous;
        ::sigfillset(&blocked);
        for (const int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) ::sigdelset(&blocked, own);
        ::pthread_sigmask(SIG_SETMASK, &blocked, &previous);
        pthread_t thread;
        const int error = ::pthread_create(&thread, nullptr, &trampoline<T, body>, object);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
        handle = thread;
    }
    void join() {
        if (handle) ::pthread_join(*handle, nullptr);
        handle.reset();
    }
    void forget() { handle.reset(); }

private:
    template <class T, void (T::*body)()>
    static void* trampoline(void* object) noexcept {
        (static_cast<T*>(object)->*body)();
        return nullptr;
    }

    std::optional<pthread_t> handle;
};
