// Makes thread creation fail on demand, to see how start() recovers. Interposing
// pthread_create clashes with the sanitizers' own, so this binary is built without them.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "pty_pair.h"
#include "tracer.h"

namespace {
std::atomic<bool> refuseThreads{false};
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (refuseThreads) return EAGAIN;
    return real(thread, attr, body, arg);
}

TEST(TracerStart, ThreadFailureLeavesTheObjectUsable) {
    PtyPair pty;
    Tracer tracer(pty.path, B115200);
    refuseThreads = true;
    EXPECT_THROW(tracer.start(), std::system_error);
    refuseThreads = false;
    EXPECT_FALSE(tracer.isOpen()) << "the device this start opened is closed again";

    testing::internal::CaptureStdout();
    ASSERT_TRUE(tracer.start()) << "a later start starts a reader";
    pty.send({0xB0, 0xD8, 0xCC, 0x30});
    std::vector<Message> got;
    for (int i = 0; i < 300 && got.empty(); ++i) {
        got = tracer.getMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(got, (std::vector<Message>{{'a', 'b', 'c'}}));

    // Already open and running: a failing start must not close the device it did not open.
    tracer.stop();
    ASSERT_TRUE(tracer.openPort());
    refuseThreads = true;
    EXPECT_THROW(tracer.start(), std::system_error);
    refuseThreads = false;
    EXPECT_TRUE(tracer.isOpen());
    EXPECT_TRUE(tracer.start());
    tracer.stop();
    testing::internal::GetCapturedStdout();
}
