// The name resolution of NetworkStream: getaddrinfo has no timeout of its
// own, so a lookup that hangs must not hold the connection past its timeout.
// A stand-in for getaddrinfo takes as long as the test says, then answers for
// 127.0.0.1; what it found after the caller gave up must still be freed (the
// leak checker of the sanitizer builds would see it otherwise).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/tesmo/network/NetworkStream.h"

namespace EMapi {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> gLookupMilliseconds{0};
std::atomic<int> gLookupsDone{0};

int SlowLookup(const char*, const char* service, const addrinfo* hints, addrinfo** found_r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gLookupMilliseconds.load()));
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    const int status = ::getaddrinfo("127.0.0.1", service, &numeric, found_r);
    ++gLookupsDone;
    return status;
}

int UnknownLookup(const char*, const char*, const addrinfo*, addrinfo**) {
    return EAI_NONAME;
}

// Waits until the stand-in has answered count times in all.
void WaitForLookups(int count) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (gLookupsDone.load() < count && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(NetworkStreamResolveTest, ALookupThatHangsGivesUpAtTheTimeout) {
    gLookupMilliseconds = 2500;
    const int done = gLookupsDone.load();
    std::string why;
    const auto start = Clock::now();
    NetworkStream::Addresses found =
        NetworkStream::Resolve("hangs.pylo.test", 143, 1, why, &SlowLookup);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(why, "the address of the server was not found within 1 s");
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 1.5);
    // The lookup ends later on its own and frees its answer.
    WaitForLookups(done + 1);
    EXPECT_EQ(gLookupsDone.load(), done + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(NetworkStreamResolveTest, ALookupInTimeGivesItsAddresses) {
    gLookupMilliseconds = 100;
    std::string why;
    NetworkStream::Addresses found =
        NetworkStream::Resolve("quick.pylo.test", 143, 1, why, &SlowLookup);
    ASSERT_NE(found, nullptr) << why;
    EXPECT_EQ(found->ai_socktype, SOCK_STREAM);
    // IP addresses need no lookup thread, and no name service.
    found = NetworkStream::Resolve("::1", 143, 1, why);
    ASSERT_NE(found, nullptr) << why;
    EXPECT_EQ(found->ai_family, AF_INET6);
    found = NetworkStream::Resolve("unknown.pylo.test", 143, 1, why, &UnknownLookup);
    EXPECT_EQ(found, nullptr);
    EXPECT_NE(why.find("cannot find the address of the server: "), std::string::npos) << why;
}

}  // namespace
}  // namespace EMapi
