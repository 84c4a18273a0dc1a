// The soak: two installations exchanging many messages with files over the
// test servers (SMTP through Postfix, IMAP through Dovecot), as the server
// exchange test does but longer: nothing lost, nothing offered twice, no
// temporary file left, and the resident set of both peers flat once warm but
// for what the receiver keeps, by design, of the refused mails in its mailbox.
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

// Growth of the resident set allowed after the warm-up, per 1,000 messages
// handled. A message's files or mail kept by mistake is tens of KiB each, so
// a leak shows at once; the allocator's slack stays well below.
constexpr long kAllowedKiBPerThousand = 512;
// What the receiver keeps, by design, for each refused mail that stays in its
// mailbox: the entry of its discarded list (so it is not offered again) and
// the copy in the process's cache of mails read (ReadMailCache, bounded at
// 64 MiB). In a run of 5,000 orders B grew by 6.9 MiB while about 1,470
// refused ones arrived after its warm-up: at most 4.7 KiB each, the rest of
// the process (A, B's accepted mails) staying within 0.1 MiB.
constexpr long kKeptKiBPerRefusedMail = 5;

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

// The resident set from the sample after the first quarter of the messages
// (the warm-up) to the last one.
struct Growth {
    long messages = 0;  // handled between the two samples
    long kib = 0;       // growth between them
    std::string account;
};

Growth Measure(const std::vector<std::pair<long, long>>& samples, long total) {
    if (samples.size() < 2) return {0, 0, "too few samples"};
    auto warm = std::find_if(samples.begin(), samples.end(),
                             [total](const auto& s) { return s.first * 4 >= total; });
    if (warm == samples.end() || warm == samples.end() - 1) warm = samples.begin();
    const auto& last = samples.back();
    Growth growth{last.first - warm->first, last.second - warm->second, ""};
    growth.account = std::to_string(warm->second) + " KiB after " + std::to_string(warm->first) +
                     ", " + std::to_string(last.second) + " KiB after " +
                     std::to_string(last.first) + " (+" + std::to_string(growth.kib) + " KiB over " +
                     std::to_string(growth.messages) + ")";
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

    const Growth sender = Measure(observed.senderResident, observed.sent);
    const Growth receiver = Measure(observed.receiverResident, observed.fetched);
    std::cout << "soak: " << scenario.orders << " orders sent " << observed.sent << ", accepted "
              << observed.accepted << " fetched " << observed.fetched << " in " << observed.scans
              << " scans, refused " << observed.refused << " found again "
              << observed.refusedFound << ", answers " << observed.replied << " sent "
              << observed.answersFetched << " fetched\n"
              << "soak: resident set of A " << sender.account << "; of B " << receiver.account
              << "\n";
    EXPECT_EQ(observed.sent, scenario.orders);
    EXPECT_EQ(observed.fetched, observed.accepted) << "lost or offered twice";
    EXPECT_EQ(observed.refusedFound, observed.refused);
    EXPECT_EQ(observed.answersFetched, observed.replied);
    if (kSanitized) return;
    EXPECT_LE(sender.kib, kAllowedKiBPerThousand * sender.messages / 1000 + 1024) << sender.account;
    // The refused orders come mixed with the accepted ones: while B fetched
    // `receiver.messages`, about as many refused ones in proportion arrived.
    const long refusedMeanwhile =
        observed.accepted == 0 ? 0 : observed.refused * receiver.messages / observed.accepted;
    EXPECT_LE(receiver.kib, kAllowedKiBPerThousand * receiver.messages / 1000 + 1024 +
                                kKeptKiBPerRefusedMail * refusedMeanwhile)
        << receiver.account << ", " << refusedMeanwhile << " refused mails kept meanwhile";
}

}  // namespace
