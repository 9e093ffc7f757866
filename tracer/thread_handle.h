#pragma once

#include <pthread.h>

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
    template <class T, void (T::*body)()>
    void start(T* object) {
        pthread_t thread;
        const int error = ::pthread_create(&thread, nullptr, &trampoline<T, body>, object);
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
