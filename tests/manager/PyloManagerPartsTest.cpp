// Mails sent in parts (message/partial), received by the manager from a real
// Maildir: the parts are dropped into the mailbox by the test, in any order,
// twice, late, or changed, and the manager must offer the host the whole
// message once, with its file, or nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "manager/ManagerClock.h"
#include "manager/PyloManager.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/ESession.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "tests/manager/ManagerTesting.h"

namespace pylo::manager_testing {
namespace {

constexpr std::int64_t kDay = std::int64_t{86400} * 10000000;
constexpr const char* kOffice = "office@example.org";

class PartsTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        std::mt19937 random(24);
        file_.resize(300000);
        for (char& c : file_) c = static_cast<char>(random());
        parts_ = Cut("orders of the month");
        ASSERT_GE(parts_.size(), 5u);  // parts_[0] stays empty
        EMapi::MapiManager office;
        ASSERT_TRUE(office.SetStore(Text("maildir://" + root_ + "/mail/office/")));
        box_ = Str(office.MailboxDirectory(kOffice));
        std::filesystem::create_directories(box_ + "/new");
        std::filesystem::create_directories(box_ + "/cur");
        std::filesystem::create_directories(box_ + "/tmp");
    }

    // The mail of a message with data and the test's file, cut by the sending
    // side into parts of at most 100,000 bytes: parts[n] is part n. With
    // whole, not cut: parts[1] is the mail.
    std::vector<std::string> Cut(const std::string& data, bool whole = false) {
        const std::string staging = root_ + "/staging";
        EMapi::MapiManager provider;
        EXPECT_TRUE(provider.SetStore(Text("maildir://" + staging)));
        EXPECT_TRUE(provider.SetTransport("local"));
        provider.SetNeedLogin(false);
        EXPECT_TRUE(provider.SetMaxMessageSize(whole ? 0 : 100000));
        provider.SetSplitLargeMail(!whole);
        EMapi::ESession sender;
        sender->SetProvider(provider);
        sender.SetLoginInfo("branch@example.org", "");
        EXPECT_TRUE(sender.Logon(false, false, true)) << Str(sender.LastError());
        const std::string path = root_ + "/orders.csv";
        WriteFile(path, file_);
        PyloMsg msg;
        msg.Recipient().Set("Office", kOffice, "", "", "", "");
        msg.Data() = Text(data);
        msg.SetSubject(Text(data));
        msg.AddFile(Text(path), false);
        EMapi::EMessage mail;
        EMapi::EListRecipients list;
        EXPECT_TRUE(msg.ToMsg(mail, list));
        EXPECT_TRUE(sender.SendMail(mail, list, false)) << Str(sender.LastError());
        std::vector<std::string> parts(1);
        const std::string box = Str(provider.MailboxDirectory(kOffice)) + "/new";
        for (const auto& entry : std::filesystem::directory_iterator(box)) {
            const std::string part = ReadFile(entry.path());
            const std::size_t number = part.find("; number=");
            EXPECT_EQ(number == std::string::npos, whole);
            const std::size_t n = whole ? 1 : std::stoul(part.substr(number + 9));
            if (parts.size() <= n) parts.resize(n + 1);
            parts[n] = part;
        }
        std::filesystem::remove_all(staging);
        return parts;
    }

    // Puts part n (or these bytes) into the office's mailbox under a name of
    // its own.
    void Drop(std::size_t n, const std::string& copy, const std::string* bytes = nullptr) {
        WriteFile(box_ + "/new/" + std::to_string(1000 + n) + "." + copy + ".test",
                  bytes != nullptr ? *bytes : parts_[n]);
    }
    std::size_t MailsInBox() const {
        std::size_t count = 0;
        for (const char* sub : {"/new", "/cur"}) {
            for (const auto& entry : std::filesystem::directory_iterator(box_ + sub)) {
                (void)entry;
                ++count;
            }
        }
        return count;
    }
    static std::string Skipped(const PyloManager& manager) {
        std::string all;
        for (std::uint32_t i = 0; i < manager.SkippedMails().Count(); ++i) {
            all += Str(manager.SkippedMails().ValueAt(i)) + "\n";
        }
        return all;
    }

    std::string file_;
    std::vector<std::string> parts_;
    std::string box_;
};

// Out of order, one part twice, one late: nothing is offered until every
// part is there; a set still incomplete after seven days is reported, its
// parts left; then the whole message comes once, with its file byte for
// byte, and deleting it takes every part, the second copy too.
TEST_F(PartsTest, PartsOutOfOrderTwiceAndLateJoinIntoOneMessage) {
    const std::size_t total = parts_.size() - 1;
    for (std::size_t n = total; n >= 1; --n) {
        if (n != 2) Drop(n, "a");
    }
    Drop(3, "b");
    ManagerProbe manager;
    ASSERT_TRUE(manager.LoadSettings());
    EXPECT_FALSE(manager.ParseIncoming(true)) << Str(manager.LastError());
    EXPECT_TRUE(manager.SkippedMails().IsEmpty()) << Skipped(manager);
    EXPECT_EQ(manager.Status().Stalled(), 0u) << "not old yet";

    ManagerClock::Set(pylo::ETimeStamp::FromTicks(pylo::ETimeStamp::Now().Ticks() + 8 * kDay));
    EXPECT_FALSE(manager.ParseIncoming(true));
    EXPECT_EQ(manager.Status().Stalled(), 1u);
    EXPECT_NE(Str(manager.Status().StalledNote())
                  .find("orders of the month\", " + std::to_string(total - 1) + " of " +
                        std::to_string(total) + " parts, since "),
              std::string::npos)
        << Str(manager.Status().StalledNote());
    EXPECT_EQ(MailsInBox(), total) << "the parts stay in the mailbox";

    Drop(2, "a");
    ASSERT_TRUE(manager.ParseIncoming(true)) << Str(manager.LastError());
    EXPECT_EQ(manager.Status().Stalled(), 0u);
    ASSERT_EQ(manager.Pending().Size(), 1u);
    ASSERT_EQ(manager.SkippedMails().Count(), 1u) << "the second copy of part 3";
    EXPECT_NE(Skipped(manager).find("second copy"), std::string::npos);
    PyloMsg msg;
    ASSERT_TRUE(manager.GetMessage(msg)) << Str(manager.LastError());
    EXPECT_EQ(Str(msg.Data()), "orders of the month");
    const pylo::PTableau<Chaine> files = msg.GetFiles(false);
    ASSERT_EQ(files.Size(), 1u);
    EXPECT_TRUE(ReadFile(Str(files[0])) == file_) << "the file differs";
    ASSERT_TRUE(manager.DeleteMessage(msg)) << Str(manager.LastError());
    EXPECT_EQ(MailsInBox(), 0u);
}

// Parts cut by another program, from the RFC alone, join as well.
TEST_F(PartsTest, PartsCutByAnIndependentCutterJoin) {
    const std::vector<std::string> whole = Cut("cut elsewhere", /*whole=*/true);
    ASSERT_EQ(whole.size(), 2u);
    const std::string path = root_ + "/whole.eml";
    WriteFile(path, whole[1]);
    const std::string out = root_ + "/cut";
    std::filesystem::create_directories(out);
    const std::string command = std::string("/usr/bin/python3 '") + PYLO_PARTIAL_CUTTER + "' '" +
                                path + "' '" + out + "' 70000";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<std::string> parts;
    for (std::size_t n = 1; std::filesystem::exists(out + "/part-" + std::to_string(n) + ".eml");
         ++n) {
        parts.push_back(ReadFile(out + "/part-" + std::to_string(n) + ".eml"));
    }
    ASSERT_GE(parts.size(), 5u);
    // Delivered last to first.
    for (std::size_t i = parts.size(); i-- > 0;) Drop(i + 1, "cut", &parts[i]);
    ManagerProbe manager;
    ASSERT_TRUE(manager.LoadSettings());
    ASSERT_TRUE(manager.ParseIncoming(true)) << Skipped(manager);
    PyloMsg msg;
    ASSERT_TRUE(manager.GetMessage(msg)) << Str(manager.LastError());
    EXPECT_EQ(Str(msg.Data()), "cut elsewhere");
    const pylo::PTableau<Chaine> files = msg.GetFiles(false);
    ASSERT_EQ(files.Size(), 1u);
    EXPECT_TRUE(ReadFile(Str(files[0])) == file_) << "the file differs";
    EXPECT_FALSE(manager.GetMessage(msg)) << "one message only";
}

// A part changed on the way, one of another set, a part 1 without its hash:
// never joined, never offered, refused with the reason and not joined again
// by a later scan; the parts stay.
TEST_F(PartsTest, PartsThatDoNotJoinAreNeverOffered) {
    const std::size_t total = parts_.size() - 1;
    std::string changed = parts_[2];
    const std::size_t body = changed.find("\r\n\r\n") + 4;
    changed[body + 100] = changed[body + 100] == 'A' ? 'B' : 'A';
    std::string unhashed = parts_[1];
    const std::size_t hash = unhashed.find("X-Pylo-Whole-SHA256:");
    ASSERT_NE(hash, std::string::npos);
    unhashed.replace(hash, 6, "X-Other");
    // Another mail, with another file: where its cut falls on the same lines
    // as this one's, a part of the same file would be the same bytes.
    const std::string own = file_;
    for (char& c : file_) c = static_cast<char>(c ^ 0x5A);
    const std::vector<std::string> other = Cut("another month");
    file_ = own;
    ASSERT_EQ(other.size(), parts_.size());
    std::string foreign = other[3];
    // Part 3 of the other mail, named as one of this set.
    const auto setId = [](const std::string& part) {
        const std::size_t from = part.find("id=\"") + 4;
        return part.substr(from, part.find('"', from) - from);
    };
    const std::string otherId = setId(foreign);
    const std::string ownId = setId(parts_[3]);
    ASSERT_NE(otherId, ownId);
    for (std::size_t at; (at = foreign.find(otherId)) != std::string::npos;) {
        foreign.replace(at, otherId.size(), ownId);
    }
    const struct {
        const char* name;
        std::size_t number;
        const std::string* bytes;
        const char* why;
    } cases[] = {
        {"changed", 2, &changed, "SHA-256 differs"},
        {"no hash", 1, &unhashed, "carries no SHA-256"},
        {"of another set", 3, &foreign, "SHA-256 differs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* sub : {"/new", "/cur"}) {
            std::filesystem::remove_all(box_ + sub);
            std::filesystem::create_directories(box_ + sub);
        }
        for (std::size_t n = 1; n <= total; ++n) {
            Drop(n, "a", n == c.number ? c.bytes : nullptr);
        }
        ManagerProbe manager;
        ASSERT_TRUE(manager.LoadSettings());
        SessionCalls calls(manager.Session().Session());
        EXPECT_FALSE(manager.ParseIncoming(true));
        EXPECT_EQ(manager.Pending().Size(), 0u);
        ASSERT_EQ(manager.RefusedMails().Count(), 1u) << Skipped(manager);
        EXPECT_NE(Str(manager.RefusedMails().ValueAt(0)).find(c.why), std::string::npos)
            << Str(manager.RefusedMails().ValueAt(0));
        EXPECT_NE(calls.Take().find("GetMessage("), std::string::npos);
        EXPECT_FALSE(manager.ParseIncoming(true));
        EXPECT_TRUE(manager.RefusedMails().IsEmpty());
        EXPECT_EQ(calls.Take().find("GetMessage("), std::string::npos) << "not joined again";
        EXPECT_EQ(manager.Discarded().Size(), 1u);
        EXPECT_EQ(MailsInBox(), total);
    }
}

// The criteria judge the joined message; one set aside stays so, also for a
// manager with memory started anew; and with memory, a set half received
// before a restart is joined after it.
TEST_F(PartsTest, TheJoinedMessageIsJudgedSetAsideAndRememberedWhole) {
    const std::size_t total = parts_.size() - 1;
    for (std::size_t n = 1; n <= total / 2; ++n) Drop(n, "a");
    {
        ManagerProbe manager;
        ASSERT_TRUE(manager.LoadSettings());
        ASSERT_TRUE(manager.SetMemory(true));
        EXPECT_FALSE(manager.ParseIncoming(true));
    }
    for (std::size_t n = total / 2 + 1; n <= total; ++n) Drop(n, "a");
    {
        ManagerProbe manager;
        ASSERT_TRUE(manager.LoadSettings());
        ASSERT_TRUE(manager.SetMemory(true));
        ASSERT_TRUE(manager.SetDataCriteria("another month"));
        EXPECT_FALSE(manager.ParseIncoming(true)) << "the criteria refuse the joined message";
        EXPECT_EQ(manager.Discarded().Size(), 1u);
    }
    {
        ManagerProbe manager;
        ASSERT_TRUE(manager.LoadSettings());
        ASSERT_TRUE(manager.SetMemory(true));
        EXPECT_FALSE(manager.ParseIncoming(true)) << "set aside before the restart";
        EXPECT_EQ(manager.Pending().Size(), 0u);
    }
    ManagerProbe manager;
    ASSERT_TRUE(manager.LoadSettings());
    ASSERT_TRUE(manager.ParseIncoming(true)) << "no memory: offered";
    PyloMsg msg;
    ASSERT_TRUE(manager.GetMessage(msg));
    ASSERT_TRUE(manager.DiscardMessage(msg));
    EXPECT_FALSE(manager.ParseIncoming(true));
    EXPECT_EQ(MailsInBox(), total) << "setting aside deletes nothing";

    // A message whose part left the mailbox is no longer pending.
    ManagerProbe again;
    ASSERT_TRUE(again.LoadSettings());
    ASSERT_TRUE(again.ParseIncoming(true));
    ASSERT_TRUE(again.PendingMessages());
    for (const char* sub : {"/new", "/cur"}) {
        for (const auto& entry : std::filesystem::directory_iterator(box_ + sub)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(std::to_string(1000 + total) + ".", 0) == 0) {
                std::filesystem::remove(entry.path());
            }
        }
    }
    EXPECT_EQ(MailsInBox(), total - 1);
    EXPECT_FALSE(again.PendingMessages());
}

}  // namespace
}  // namespace pylo::manager_testing
