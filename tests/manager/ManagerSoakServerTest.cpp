// The soak: two installations exchanging many messages with files over the
// test servers (SMTP through Postfix, IMAP through Dovecot), as the server
// exchange test does but longer: nothing lost, nothing offered twice, no
// temporary file left, and the memory of both peers flat once warm but for
// what the receiver keeps, by design, of the refused mails in its mailbox: the
// heap in use closely, the resident set with the allocator's slack.
//
// PYLO_SOAK_MESSAGES sets how many orders A sends (default 500, what the
// test command runs; `./run soak` runs 5,000).
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/manager/ExchangeTesting.h"
#include "tests/manager/ServerPeers.h"

namespace {

using namespace pylo::exchange_testing;

// Growth of the heap in use allowed after the warm-up, per 1,000 messages
// handled, and once. A message's files or mail kept by mistake is tens of KiB
// each, so a leak shows at once. (In runs of 500 orders A's heap grew by
// 7 KiB over 300 messages.)
constexpr long kAllowedKiBPerThousand = 512;
constexpr long kAllowedKiB = 256;
// What the receiver keeps, by design, for each refused mail that stays in its
// mailbox: the entry of its discarded list (so it is not offered again) and
// the copy in the process's cache of mails read (ReadMailCache, bounded at
// 64 MiB). In runs of 500 orders B's heap grew by 357 to 409 KiB while it
// fetched 218 and about 124 refused ones arrived: about 3.2 KiB each.
constexpr long kKeptKiBPerRefusedMail = 5;
// The resident set also holds the free memory the allocator keeps for later,
// which comes and goes by whole spans: in the same runs B's grew by -52 KiB to
// 2 MiB for the same heap growth. Since a logon keeps its SMTP connection
// (its TLS session and libcurl's buffers live between the sends, among the
// blocks of the mails read), B's resident set grows by 0.1 to 4.9 MiB over
// the same runs, a step of about 1 MiB at 1,500 orders as at 500, while its
// heap in use grows as before. It may exceed the heap's allowance by this
// much.
constexpr long kAllocatorSlackKiB = 6144;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' own memory grows as the program runs
#else
constexpr bool kSanitized = false;
#endif

int SoakMessages() {
    const char* value = std::getenv("PYLO_SOAK_MESSAGES");
    const int count = value != nullptr ? std::atoi(value) : 0;
    return count > 0 ? count : 500;
}

// A peer's memory from the sample after the first quarter of the messages
// (the warm-up) to the last one.
struct Growth {
    long messages = 0;     // handled between the two samples
    long residentKiB = 0;  // growth between them
    long heapKiB = 0;
    std::string account;
};

Growth Measure(const std::vector<MemorySample>& samples, long total) {
    if (samples.size() < 2) return {0, 0, 0, "too few samples"};
    auto warm = std::find_if(samples.begin(), samples.end(),
                             [total](const MemorySample& s) { return s.count * 4 >= total; });
    if (warm == samples.end() || warm == samples.end() - 1) warm = samples.begin();
    const MemorySample& last = samples.back();
    Growth growth{last.count - warm->count, last.residentKiB - warm->residentKiB,
                  last.heapKiB - warm->heapKiB, ""};
    growth.account = "resident " + std::to_string(warm->residentKiB) + " KiB after " +
                     std::to_string(warm->count) + ", " + std::to_string(last.residentKiB) +
                     " KiB after " + std::to_string(last.count) + " (+" +
                     std::to_string(growth.residentKiB) + " KiB over " +
                     std::to_string(growth.messages) + "), heap in use +" +
                     std::to_string(growth.heapKiB) + " KiB";
    return growth;
}

TEST(ManagerSoak, ManyMessagesBothWaysNothingLostAndMemoryFlat) {
    ExchangeWorld world(PYLO_EXCHANGE_PEER);
    const std::string run = "soak-" + std::to_string(::getpid());
    ServerPeers peers = AddServerPeers(world, run, true);
    ASSERT_TRUE(peers.ok);

    Scenario scenario;
    scenario.seed = 7;
    scenario.orders = SoakMessages();
    scenario.replies = std::min(100, scenario.orders / 10);
    scenario.tag = "S" + std::to_string(::getpid());
    scenario.waitSeconds = 120 + scenario.orders / 5;
    scenario.pollMilliseconds = 200;
    scenario.deleteRefused = true;
    Observed observed;
    RunExchange(world, peers.a, peers.b, scenario, observed);

    const Growth sender = Measure(observed.senderMemory, observed.sent);
    const Growth receiver = Measure(observed.receiverMemory, observed.fetched);
    std::cout << "soak: " << scenario.orders << " orders sent " << observed.sent << ", accepted "
              << observed.accepted << " fetched " << observed.fetched << " in " << observed.scans
              << " scans, refused " << observed.refused << " found again " << observed.refusedFound
              << ", answers " << observed.replied << " sent " << observed.answersFetched
              << " fetched\n"
              << "soak: A " << sender.account << "; B " << receiver.account << "\n";
    EXPECT_EQ(observed.sent, scenario.orders);
    EXPECT_EQ(observed.fetched, observed.accepted) << "lost or offered twice";
    EXPECT_EQ(observed.refusedFound, observed.refused);
    EXPECT_EQ(observed.answersFetched, observed.replied);
    if (kSanitized) return;
    // The refused orders come mixed with the accepted ones: while B fetched
    // `receiver.messages`, about as many refused ones in proportion arrived.
    const long refusedMeanwhile =
        observed.accepted == 0 ? 0 : observed.refused * receiver.messages / observed.accepted;
    const long senderAllowed = kAllowedKiBPerThousand * sender.messages / 1000 + kAllowedKiB;
    const long receiverAllowed = kAllowedKiBPerThousand * receiver.messages / 1000 + kAllowedKiB +
                                 kKeptKiBPerRefusedMail * refusedMeanwhile;
    EXPECT_LE(sender.heapKiB, senderAllowed) << sender.account;
    EXPECT_LE(sender.residentKiB, senderAllowed + kAllocatorSlackKiB) << sender.account;
    EXPECT_LE(receiver.heapKiB, receiverAllowed)
        << receiver.account << ", " << refusedMeanwhile << " refused mails kept meanwhile";
    EXPECT_LE(receiver.residentKiB, receiverAllowed + kAllocatorSlackKiB)
        << receiver.account << ", " << refusedMeanwhile << " refused mails kept meanwhile";
}

}  // namespace
