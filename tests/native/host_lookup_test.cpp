// A remote port given by a name, on a shared reader: a gap's tries connect to the addresses
// start() looked up, so that the reader's loop never waits for a name server while other lines
// stream. Played by interposing getaddrinfo(), which answers for one made-up name, slowly while
// the test says so.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "listener.h"
#include "shared_rig.h"

namespace {

constexpr const char* slowName = "slow-exporter.test";
std::atomic<bool> slow{false};
std::atomic<int> slowLookups{0};

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && std::strcmp(node, slowName) == 0) {
        if (slow) {
            ++slowLookups;
            std::this_thread::sleep_for(std::chrono::seconds(2));  // a name server that is slow to answer
        }
        node = "127.0.0.1";
    }
    return real(node, service, hints, found);
}

TEST(HostLookup, AGapOnASharedReaderTriesTheAddressesStartFound) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Rig rig;
    for (auto& tracer : rig.tracers) ASSERT_TRUE(tracer->start());
    Listener server;
    Tracer remote("socket://" + std::string(slowName) + ":" + std::to_string(server.port), 115200, LineOptions{}, true,
                  "/sys", rig.reader);
    const int client = startedAgainst(remote, server);
    ASSERT_GE(client, 0);
    slow = true;
    ::close(client);  // the exporter restarts: a gap, whose tries must not look the name up
    ASSERT_TRUE(until([&] { return !remote.isConnected(); }));
    rig.healthyLoseNothing([](const std::atomic<bool>&) {});
    const int back = server.accept();
    ASSERT_GE(back, 0);
    EXPECT_TRUE(until([&] { return remote.isConnected(); }));
    EXPECT_EQ(slowLookups.load(), 0) << "the reader's loop looked the name up";
    slow = false;
    remote.stop();
    ::close(back);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
}
