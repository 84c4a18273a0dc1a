// The manager's incoming scan over IMAP while the test servers' Dovecot is
// killed (SIGKILL, master and every process) at a varying moment and started
// again, round after round: the scan comes back within the provider's
// timeout and says why it stopped, no mail leaves the mailbox, and the same
// manager's next scan, once Dovecot is back, offers every message exactly
// once.
//
// The mailbox is a user of this test's own on the fixture's Dovecot, so the
// count of a whole mailbox means something. Each round is a child process
// (TalkingChild), so that the process-wide cache of mails read starts empty
// as in a new host, and a crash or a hang shows from outside. Killing Dovecot
// breaks every other test of the servers: CTest runs this one alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ChaineFile.h"
#include "manager/PyloManager.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/ESession.h"
#include "platform/tesmo/session/SessionCallObserver.h"
#include "tests/manager/FixtureMailbox.h"
#include "tests/manager/ManagerTesting.h"
#include "tests/manager/TalkingChild.h"
#include "tests/support/DovecotControl.h"
#include "tests/support/ServerProviders.h"
#include "tests/support/TestRandom.h"
#include "tests/support/TestSeeds.h"

namespace pylo::manager_testing {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::DovecotControl;
using testing_support::Servers;

// More than one read-ahead request (64 mails), so that a kill between two
// reads can still cut the scan short.
constexpr int kMessages = 80;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A round takes several times longer under a sanitizer, and the test runs
// alone: fewer rounds there, the hundred in the build without sanitizer.
constexpr int kRounds = 20;
#else
constexpr int kRounds = 100;
#endif
constexpr int kTimeoutSeconds = 5;
constexpr const char* kProvider = "Fault server";

long Milliseconds(Clock::duration elapsed) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// One line of a report: key, a space, the value with its line feeds made
// spaces.
std::string Field(const std::string& key, const std::string& value) {
    std::string line = key + " " + value;
    std::replace(line.begin(), line.end(), '\n', ' ');
    return line;
}

// When a round kills Dovecot: right after a call of the scan (the first
// SetDefaultParent, before the logon, for reads == -1; the listing, for
// reads == 0; else the reads-th GetMessage), or delay after the scan began.
struct KillPlan {
    int reads = -1;
    bool byDelay = false;
    std::chrono::microseconds delay{0};

    std::string Describe() const {
        if (byDelay) return "after " + std::to_string(delay.count() / 1000) + " ms";
        if (reads < 0) return "before the logon";
        if (reads == 0) return "after the listing";
        return "after read " + std::to_string(reads);
    }
};

// Kills Dovecot once, at the moment the plan says, on the thread of the call.
class Killer : public EMapi::SessionCallObserver {
public:
    Killer(const DovecotControl& dovecot, const KillPlan& plan) : dovecot_(dovecot), plan_(plan) {}

    void OnCall(const EMapi::EMapiSession&, const char* call) override {
        if (plan_.byDelay) return;
        const std::string line = call;
        if (line.rfind("GetMessage(", 0) == 0) ++reads_;
        const bool now = plan_.reads < 0 ? line.rfind("SetDefaultParent(", 0) == 0
                         : plan_.reads == 0
                             ? line.rfind("FindNextMessageID(\"\"", 0) == 0
                             : line.rfind("GetMessage(", 0) == 0 && reads_ == plan_.reads;
        if (now) KillOnce();
    }

    // Whether this call killed Dovecot (false when it was killed before).
    bool KillOnce() {
        if (killed_.exchange(true)) return false;
        killedOk_ = dovecot_.Kill();
        return true;
    }
    bool Killed() const { return killed_.load(); }
    bool KilledOk() const { return killedOk_.load(); }

private:
    const DovecotControl& dovecot_;
    const KillPlan plan_;
    int reads_ = 0;
    std::atomic<bool> killed_{false};
    std::atomic<bool> killedOk_{false};
};

class ManagerDovecotKilled : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        const testing_support::MailServers& servers = Servers();
        ASSERT_FALSE(servers.stateDir.empty());
        dovecot_ = std::make_unique<DovecotControl>(servers.stateDir, servers.imapPort);
        ASSERT_GT(dovecot_->MasterPid(), 0) << "the test servers' Dovecot is not running";
        mailbox_ = std::make_unique<FixtureMailbox>(servers, "fault-" + std::to_string(::getpid()));
        ASSERT_TRUE(mailbox_->Ok());
        std::ofstream(SettingsDir() + "/providers.conf", std::ios::app)
            << testing_support::ServerProviderEntry(kProvider, "need-login = yes\n",
                                                    kTimeoutSeconds);
        // A test before this one may have restarted the servers, and Dovecot
        // reads its user file anew: the rounds start once the new mailbox
        // takes a login.
        EMapi::MapiManager provider = testing_support::ServerProvider();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!provider.LoginIsOk(false, Text(mailbox_->Address()), Text(mailbox_->Password()))) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the new mailbox takes no login";
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    void TearDown() override {
        // Whatever happened, Dovecot runs again for the tests after this one.
        if (dovecot_ && dovecot_->MasterPid() == 0) {
            EXPECT_TRUE(dovecot_->Start());
        }
        mailbox_.reset();
        ManagerTest::TearDown();
    }

    // Makes count messages of this system with the local provider, each
    // with a data file and its number in Data, and moves them into the
    // mailbox.
    void Deliver(int count) {
        const std::string file = root_ + "/data.txt";
        WriteFile(file, std::string(2000, 'd'));
        EMapi::ESession sender;
        ASSERT_TRUE(sender.Logon(false, false, true)) << Str(sender.LastError());
        for (int i = 0; i < count; ++i) {
            PyloMsg msg;
            msg.Recipient().Set("Fault", Text(mailbox_->Address()), "R-1", "", "", "");
            msg.Data() = Text(DataOf(i));
            msg.SetSubject(Text("fault " + std::to_string(i)));
            msg.AddFile(Text(file), false);
            EMapi::EMessage mail;
            EMapi::EListRecipients list;
            ASSERT_TRUE(msg.ToMsg(mail, list));
            ASSERT_TRUE(sender.SendMail(mail, list, false)) << Str(sender.LastError());
        }
        sender.Logoff();
        const std::string local = root_ + "/mail/office/" + mailbox_->Address() + "/new";
        for (const auto& entry : std::filesystem::directory_iterator(local)) {
            ASSERT_TRUE(mailbox_->Drop(ReadFile(entry.path().string())));
            std::filesystem::remove(entry.path());
        }
        ASSERT_EQ(mailbox_->Count(), static_cast<std::size_t>(count));
    }

    static std::string DataOf(int i) { return "order-" + std::to_string(i); }

    // The child's side of a round: a manager scans while Dovecot is killed
    // as plan says (after the scan when the plan did not come to pass; not
    // at all without kill), reports, waits until the test says Dovecot is
    // there again, scans once more and fetches every pending message.
    int Round(TalkingChild::Link& link, const KillPlan& plan, bool kill) {
        ManagerProbe manager;
        if (!manager.LoadSettings() || !manager.SetProvider(kProvider) ||
            !manager.SetLoginInfos(false, true, Text(mailbox_->Address()),
                                   Text(mailbox_->Password()))) {
            return 2;
        }
        Killer killer(*dovecot_, plan);
        EMapi::SessionCallObserver* previous =
            EMapi::SessionCallObserver::Install(kill ? &killer : nullptr);
        std::thread timer;
        if (kill && plan.byDelay) {
            timer = std::thread([&killer, &plan] {
                std::this_thread::sleep_for(plan.delay);
                killer.KillOnce();
            });
        }
        const auto start = Clock::now();
        const bool pending = manager.ParseIncoming(true);
        const long scan = Milliseconds(Clock::now() - start);
        if (timer.joinable()) timer.join();
        EMapi::SessionCallObserver::Install(previous);
        const bool during = killer.Killed();
        if (kill && !during) killer.KillOnce();
        link.Send(Field("scan-ms", std::to_string(scan)));
        link.Send(Field("result", pending ? "1" : "0"));
        link.Send(Field("killed-during", during ? "1" : "0"));
        link.Send(Field("kill-ok", killer.KilledOk() || !kill ? "1" : "0"));
        link.Send(Field("pending", std::to_string(manager.Pending().Size())));
        link.Send(Field("error", Str(manager.LastError())));
        link.Send("scanned");
        std::string line;
        if (!link.Receive(line, std::chrono::seconds(30)) || line != "restarted") return 3;

        const auto again = Clock::now();
        manager.ParseIncoming(true);
        link.Send(Field("rescan-ms", std::to_string(Milliseconds(Clock::now() - again))));
        link.Send(Field("rescan-error", Str(manager.LastError())));
        // A connection that the kill ended while the session was idle shows
        // only at the first command of the next scan, which stops there; the
        // one after opens the store anew.
        if (!manager.LastError().IsEmpty()) manager.ParseIncoming(true);
        link.Send(Field("third-scan-error", Str(manager.LastError())));
        std::map<std::string, int> seen;
        PyloMsg msg;
        while (manager.GetMessage(msg)) ++seen[Str(msg.Data())];
        int found = 0;
        int twice = 0;
        for (int i = 0; i < kMessages; ++i) {
            const auto it = seen.find(DataOf(i));
            if (it == seen.end()) continue;
            ++found;
            if (it->second > 1) ++twice;
        }
        link.Send(Field("found", std::to_string(found)));
        link.Send(Field("twice", std::to_string(twice)));
        link.Send(Field("others", std::to_string(seen.size() - static_cast<std::size_t>(found))));
        link.Send("done");
        return 0;
    }

    std::unique_ptr<DovecotControl> dovecot_;
    std::unique_ptr<FixtureMailbox> mailbox_;
};

// Reads the child's lines up to end into fields.
bool ReadReport(TalkingChild::Link& link, const std::string& end,
                std::map<std::string, std::string>& fields) {
    std::string line;
    while (link.Receive(line, std::chrono::seconds(4 * kTimeoutSeconds))) {
        if (line == end) return true;
        const std::size_t space = line.find(' ');
        fields[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return false;
}

TEST_F(ManagerDovecotKilled, EveryMessageIsFoundOnceAfterDovecotComesBack) {
    ASSERT_NO_FATAL_FAILURE(Deliver(kMessages));
    const testing_support::MailServers& servers = Servers();
    const std::string where = servers.host + ":" + std::to_string(servers.imapPort);

    // A scan that nothing disturbs, for how long a scan takes.
    long cleanScan = 0;
    {
        TalkingChild child([&](TalkingChild::Link& link) { return Round(link, {}, false); });
        std::map<std::string, std::string> fields;
        ASSERT_TRUE(ReadReport(child.Talk(), "scanned", fields));
        EXPECT_EQ(fields["pending"], std::to_string(kMessages));
        EXPECT_EQ(fields["error"], "");
        cleanScan = std::atol(fields["scan-ms"].c_str());
        child.Talk().Send("restarted");
        ASSERT_TRUE(ReadReport(child.Talk(), "done", fields));
        EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 0);
        EXPECT_EQ(fields["found"], std::to_string(kMessages));
    }

    const std::uint64_t seed = testing_support::TestSeeds().back();
    testing_support::Random random(seed);
    std::map<std::string, int> outcomes;
    std::map<int, int> foundAfterRestart;
    int cutShort = 0;
    int staleAtRescan = 0;
    long longestScan = 0;
    long longestRound = 0;
    const auto start = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        KillPlan plan;
        if (round % 2 == 0) {
            plan.reads = static_cast<int>(random.Below(kMessages + 2)) - 1;
        } else {
            plan.byDelay = true;
            plan.delay = std::chrono::microseconds(random.Below(cleanScan * 1000 + 1));
        }
        SCOPED_TRACE("round " + std::to_string(round) + ", killed " + plan.Describe());
        const auto roundStart = Clock::now();
        TalkingChild child([&](TalkingChild::Link& link) { return Round(link, plan, true); });
        ASSERT_TRUE(child.Started());
        std::map<std::string, std::string> fields;
        const bool scanned = ReadReport(child.Talk(), "scanned", fields);
        // Dovecot is down now (the child killed it): whatever the child did,
        // it comes back.
        EXPECT_EQ(dovecot_->MasterPid(), 0);
        EXPECT_EQ(mailbox_->Count(), static_cast<std::size_t>(kMessages)) << "a mail was lost";
        ASSERT_TRUE(dovecot_->Start()) << "Dovecot did not come back";
        ASSERT_TRUE(scanned) << "the scan did not come back";
        child.Talk().Send("restarted");
        const bool done = ReadReport(child.Talk(), "done", fields);
        const int status = child.Wait(std::chrono::seconds(4 * kTimeoutSeconds));
        ASSERT_EQ(status, 0) << "the round's process crashed (100 + signal) or hung (-1)";
        ASSERT_TRUE(done);

        const long scan = std::atol(fields["scan-ms"].c_str());
        const int pending = std::atoi(fields["pending"].c_str());
        const std::string& error = fields["error"];
        EXPECT_EQ(fields["kill-ok"], "1");
        EXPECT_LT(scan, kTimeoutSeconds * 1000) << "the scan waited for the dead server";
        if (pending < kMessages) {
            ++cutShort;
            EXPECT_NE(error.find(where), std::string::npos) << "no reason given: " << error;
        }
        EXPECT_LE(pending, kMessages);
        for (const std::string& text : {error, fields["rescan-error"], fields["third-scan-error"]})
            EXPECT_EQ(text.find(mailbox_->Password()), std::string::npos);
        const std::string& rescanError = fields["rescan-error"];
        if (!rescanError.empty()) {
            ++staleAtRescan;
            EXPECT_NE(rescanError.find(where + ": NOOP failed: the connection was lost"),
                      std::string::npos)
                << rescanError;
            EXPECT_EQ(pending, kMessages) << "a scan cut short had seen the connection end";
        }
        EXPECT_EQ(fields["third-scan-error"], "");
        EXPECT_EQ(fields["found"], std::to_string(kMessages)) << fields["rescan-error"];
        EXPECT_EQ(fields["twice"], "0");
        EXPECT_EQ(fields["others"], "0");
        EXPECT_EQ(mailbox_->Count(), static_cast<std::size_t>(kMessages)) << "a mail was lost";
        // The reason without the server's name and the details after it.
        std::string reason = error.empty() ? std::string("no error") : error;
        if (reason.rfind("IMAP server " + where + ": ", 0) == 0) reason.erase(0, where.size() + 14);
        ++outcomes[reason.substr(0, reason.find(':'))];
        ++foundAfterRestart[std::atoi(fields["found"].c_str())];
        longestScan = std::max(longestScan, scan);
        longestRound = std::max(longestRound, Milliseconds(Clock::now() - roundStart));
        if (HasFailure()) break;
    }
    const long total = Milliseconds(Clock::now() - start);
    // The rounds' sessions took their files and directories with them.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(Str(TempDirectory())))
        if (entry.path() != std::filesystem::path(root_)) left.push_back(entry.path().string());
    EXPECT_EQ(left, std::vector<std::string>());

    std::ostringstream found;
    for (const auto& [count, rounds] : foundAfterRestart)
        found << (found.tellp() > 0 ? ", " : "") << count << " in " << rounds << " rounds";
    std::cout << "[ figures  ] Dovecot killed during a scan of " << kMessages << " messages (seed "
              << seed << "): " << kRounds << " rounds in " << total << " ms (longest round "
              << longestRound << " ms; an undisturbed scan " << cleanScan
              << " ms, the longest disturbed one " << longestScan << " ms); " << cutShort
              << " scans cut short with a reason given; " << staleAtRescan
              << " next scans stopped on the connection the kill ended while idle (the one after "
                 "went through); found after the restart: "
              << found.str() << "\n";
    for (const auto& [what, count] : outcomes)
        std::cout << "[ figures  ]   scans whose LastError was \"" << what << "\": " << count
                  << "\n";
    RecordProperty("rounds", kRounds);
    RecordProperty("total_ms", static_cast<int>(total));
    RecordProperty("cut_short", cutShort);
}

// A kill between Dovecot's creating a Maildir dotlock and writing its pid into
// it leaves an empty lock, and Dovecot then keeps the mailbox's new mail from
// every SELECT for two minutes. Rare (the kill must hit that moment; it did
// in about one run of the hundred rounds in ten), but it is the server that
// cannot serve, so DovecotControl removes the locks of the processes it
// killed. This shows both sides: with such a lock the scan fails, with its
// reason; once Dovecot was killed and started again, the mail is all there.
TEST_F(ManagerDovecotKilled, AnEmptyDotlockLeftByAKillGoesWithIt) {
    constexpr int kFew = 2;
    ASSERT_NO_FATAL_FAILURE(Deliver(kFew));
    std::ofstream(mailbox_->Maildir() + "/dovecot-uidlist.lock");

    TalkingChild child([&](TalkingChild::Link& link) { return Round(link, {}, false); });
    ASSERT_TRUE(child.Started());
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(ReadReport(child.Talk(), "scanned", fields));
    EXPECT_EQ(fields["pending"], "0");
    EXPECT_NE(fields["error"].find("SELECT INBOX failed"), std::string::npos) << fields["error"];

    ASSERT_TRUE(dovecot_->Kill());
    EXPECT_FALSE(std::filesystem::exists(mailbox_->Maildir() + "/dovecot-uidlist.lock"));
    ASSERT_TRUE(dovecot_->Start()) << "Dovecot did not come back";
    child.Talk().Send("restarted");
    ASSERT_TRUE(ReadReport(child.Talk(), "done", fields));
    EXPECT_EQ(child.Wait(std::chrono::seconds(4 * kTimeoutSeconds)), 0);
    EXPECT_EQ(fields["third-scan-error"], "");
    EXPECT_EQ(fields["found"], std::to_string(kFew));
}

}  // namespace
}  // namespace pylo::manager_testing
