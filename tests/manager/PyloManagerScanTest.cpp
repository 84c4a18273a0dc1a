// The manager's incoming scan against a real local Maildir: when ParseIncoming
// scans, which mails it keeps, how it sorts them into the pending and
// discarded lists, and which calls reach the session.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/AppIdentity.h"
#include "foundation/ChaineFile.h"
#include "foundation/GlobalDico.h"
#include "manager/HostWindowHooks.h"
#include "manager/ManagerClock.h"
#include "manager/PyloManager.h"
#include "message/PyloMsg.h"
#include "platform/pavrin/EIniFile.h"
#include "platform/tesmo/ESession.h"
#include "platform/tesmo/dkim/DkimKey.h"
#include "platform/tesmo/local/MaildirStore.h"
#include "tests/manager/ManagerTesting.h"
#include "tests/support/DnsmasqServer.h"

namespace pylo::manager_testing {
namespace {

constexpr const char* kOwnAddress = "office@example.org";
constexpr const char* kOpening = "SetLoginInfo(\"\")=1 SetDefaultParent(null)=1 Logon(0,0,1)=1";
// A whole scan of an empty mailbox.
const std::string kEmptyScan = std::string(kOpening) + " FindNextMessageID(\"\",0)=0 Logoff()=1";
constexpr std::int64_t kSecond = 10000000;

// Publishes the host's company folder for one scope.
class PublishedFolder {
public:
    explicit PublishedFolder(const char* value) {
        had_ = GlobalDico::Process().Fetch(kKey, old_);
        GlobalDico::Process().Set(kKey, value);
    }
    ~PublishedFolder() {
        if (had_) {
            GlobalDico::Process().Set(kKey, old_);
        } else {
            GlobalDico::Process().Remove(kKey);
        }
    }
    PublishedFolder(const PublishedFolder&) = delete;
    PublishedFolder& operator=(const PublishedFolder&) = delete;

private:
    static constexpr const char* kKey = "Folder.Society";
    Chaine old_;
    bool had_ = false;
};

// Records the wait cursor the scan shows, while installed.
std::string cursorTrace;
void RecordCursor(bool show) {
    cursorTrace += show ? "begin " : "end ";
}
class WaitCursorRecorder {
public:
    WaitCursorRecorder() {
        cursorTrace.clear();
        previous_ = HostWindowHooks::SetWaitCursorHook(&RecordCursor);
    }
    ~WaitCursorRecorder() { HostWindowHooks::SetWaitCursorHook(previous_); }
    WaitCursorRecorder(const WaitCursorRecorder&) = delete;
    WaitCursorRecorder& operator=(const WaitCursorRecorder&) = delete;
    std::string Take() {
        std::string taken = cursorTrace;
        cursorTrace.clear();
        return taken;
    }

private:
    HostWindowHooks::WaitCursorHook previous_ = nullptr;
};

// A message of this system to the manager's own mailbox, told apart by its
// Data (the subject is the marker followed by the Data).
PyloMsg Outgoing(const std::string& data, const std::string& file = std::string()) {
    PyloMsg msg;
    msg.Recipient().Set("Office", kOwnAddress, "R-1", "", "", "");
    msg.Data() = Text(data);
    msg.SetSubject(Text(data));
    if (!file.empty()) msg.AddFile(Text(file), false);
    return msg;
}

std::string Marker() {
    return Str(AppSocietyID()) + "Msg :";
}

class PyloManagerIncoming : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        ASSERT_TRUE(manager_.LoadSettings());
        ManagerClock::Set(ETimeStamp::FromTicks(kStart));
    }

    // Delivers mails with the given subjects (the Data of message i is
    // subjects[i]), signed with key when given (selector "pylo", the
    // sender's domain), and returns their identifiers by subject; the
    // session is left logged off.
    // alter, when given, changes each mail after ToMsg made it.
    std::map<std::string, std::string> Deliver(
        const std::vector<std::string>& subjects, const std::string& file = std::string(),
        const EMapi::DkimKey* key = nullptr,
        const std::function<void(EMapi::EMessage&)>& alter = nullptr) {
        {
            EMapi::ESession sender;
            EXPECT_TRUE(sender.Logon(false, false, true)) << Str(sender.LastError());
            if (key != nullptr) {
                EXPECT_TRUE(sender->SetSigning(*key, "", "pylo"));
            }
            for (const std::string& subject : subjects) {
                EMapi::EMessage mail;
                EMapi::EListRecipients list;
                EXPECT_TRUE(Outgoing(subject, file).ToMsg(mail, list));
                mail.Subject() = Text(subject);
                if (alter) alter(mail);
                EXPECT_TRUE(sender.SendMail(mail, list, false)) << Str(sender.LastError());
            }
        }
        std::map<std::string, std::string> ids;
        EMapi::ESession& session = manager_.Session();
        EXPECT_TRUE(session.Logon(false, false, true)) << Str(session.LastError());
        Chaine id;
        while (session.FindNextMessageID(id, false)) {
            EMapi::EMessage header;
            EXPECT_TRUE(session.GetMessageHeader(id, header, nullptr));
            ids[Str(header.Subject())] = Str(id);
        }
        session.Logoff();
        EXPECT_EQ(ids.size(), subjects.size());
        return ids;
    }

    // The identifiers of the mailbox, in the order of the manager's walk.
    std::vector<std::string> WalkOrder() {
        std::vector<std::string> order;
        EMapi::ESession walker;
        EXPECT_TRUE(walker.Logon(false, false, true));
        Chaine id;
        while (walker.FindNextMessageID(id, false)) order.push_back(Str(id));
        return order;
    }

    static std::vector<std::string> Ids(const PyloMailList& list) {
        std::vector<std::string> ids;
        for (const EMapi::EMessage& mail : list.Entries()) ids.push_back(Str(mail.Identifier()));
        return ids;
    }

    static constexpr std::int64_t kStart = (1800000000LL + 62135596800LL) * kSecond;
    ManagerProbe manager_;
};

// --- when a scan runs --------------------------------------------------------

TEST_F(PyloManagerIncoming, FirstCallScansThenOnlyForcedCallsDo) {
    SessionCalls calls(manager_.Session().Session());
    WaitCursorRecorder cursor;

    EXPECT_FALSE(manager_.ParseIncoming(false)) << "nothing to find";
    EXPECT_TRUE(manager_.Scanned());
    EXPECT_EQ(calls.Take(), kEmptyScan);
    EXPECT_EQ(cursor.Take(), "begin end ");

    ManagerClock::Advance(1000 * kSecond);
    EXPECT_FALSE(manager_.ParseIncoming(false));
    EXPECT_EQ(calls.Take(), "") << "check time 0: no periodic scan";
    EXPECT_EQ(cursor.Take(), "") << "no scan, no wait cursor";

    EXPECT_FALSE(manager_.ParseIncoming(true));
    EXPECT_EQ(calls.Take(), kEmptyScan);
    EXPECT_EQ(cursor.Take(), "begin end ");
    EXPECT_EQ(manager_.LastCheckTime().Ticks(), 0) << "a forced scan is not a periodic one";
}

TEST_F(PyloManagerIncoming, PeriodicScansFollowTheManagerClock) {
    // Offsets from the last periodic scan, in seconds, with check time 60.
    struct Case {
        const char* name;
        std::int64_t offset;
        bool scans;
    };
    const Case cases[] = {
        {"60 s: not yet", 60, false},
        {"61 s: due", 61, true},
        {"a day: due", 86400, true},
        // A clock set back before the last scan would stop periodic scans
        // until it catches up; it counts as due and starts the interval anew.
        {"clock set back 1 s", -1, true},
        {"clock set back a year", -365 * 86400, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerProbe manager;
        ASSERT_TRUE(manager.LoadSettings());
        manager.SetCheckInfos(false, false, 60);
        ManagerClock::Set(ETimeStamp::FromTicks(kStart));
        manager.ParseIncoming(false);
        EXPECT_EQ(manager.LastCheckTime().Ticks(), kStart)
            << "the first periodic test finds the whole time since the origin elapsed";

        SessionCalls calls(manager.Session().Session());
        const std::int64_t now = kStart + c.offset * kSecond;
        ManagerClock::Set(ETimeStamp::FromTicks(now));
        manager.ParseIncoming(false);
        EXPECT_EQ(calls.Take(), c.scans ? kEmptyScan : "");
        EXPECT_EQ(manager.LastCheckTime().Ticks(), c.scans ? now : kStart);
    }
}

TEST_F(PyloManagerIncoming, AfterTheClockWasSetBackTheIntervalCountsFromThen) {
    manager_.SetCheckInfos(false, false, 60);
    manager_.ParseIncoming(false);
    SessionCalls calls(manager_.Session().Session());
    const std::int64_t back = kStart - 3600 * kSecond;
    ManagerClock::Set(ETimeStamp::FromTicks(back));
    manager_.ParseIncoming(false);
    EXPECT_EQ(calls.Take(), kEmptyScan);

    const struct {
        std::int64_t offset;
        bool scans;
    } steps[] = {{30, false}, {60, false}, {61, true}, {100, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.offset);
        ManagerClock::Set(ETimeStamp::FromTicks(back + step.offset * kSecond));
        manager_.ParseIncoming(false);
        EXPECT_EQ(calls.Take(), step.scans ? kEmptyScan : "");
    }
}

TEST_F(PyloManagerIncoming, ChangedCompanyFolderScansOnlyWithCheckOnStart) {
    struct Case {
        const char* folder;
        bool checkOnStart;
        bool scans;
        const char* remembered;
    };
    const Case cases[] = {
        {"Beta", true, true, "Beta"},
        {"Beta", false, false, "Beta"},
        {"ACME", true, false, "Acme"},  // the same folder in other letters
        {"", true, false, "Acme"},      // no folder open: nothing changes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + (c.checkOnStart ? " check on start" : ""));
        ManagerProbe manager;
        ASSERT_TRUE(manager.LoadSettings());
        manager.SetCheckInfos(c.checkOnStart, false, 0);
        {
            PublishedFolder first("Acme");
            manager.ParseIncoming(false);
        }
        EXPECT_EQ(Str(manager.LastFolderSociety()), "Acme");

        SessionCalls calls(manager.Session().Session());
        PublishedFolder now(c.folder);
        manager.ParseIncoming(false);
        EXPECT_EQ(calls.Take(), c.scans ? kEmptyScan : "");
        EXPECT_EQ(Str(manager.LastFolderSociety()), c.remembered);
    }
}

TEST_F(PyloManagerIncoming, UnopenableSessionSkipsTheScan) {
    WaitCursorRecorder cursor;
    ManagerProbe notLoaded;
    SessionCalls calls(notLoaded.Session().Session());
    EMapi::EMessage mail;
    mail.Identifier() = "left-over";
    notLoaded.Pending().Append(mail);

    EXPECT_TRUE(notLoaded.ParseIncoming(true)) << "still pending";
    EXPECT_EQ(calls.Take(), "");
    EXPECT_EQ(cursor.Take(), "begin end ");

    notLoaded.SetCheckInfos(false, true, 0);
    EXPECT_FALSE(notLoaded.ParseIncoming(true)) << "auto refresh emptied the list first";
    EXPECT_TRUE(notLoaded.Pending().IsEmpty());
    EXPECT_EQ(calls.Take(), "");
    EXPECT_EQ(cursor.Take(), "begin end ");
}

// --- what a scan does --------------------------------------------------------

TEST_F(PyloManagerIncoming, WalkKeepsOnlyMailsWithTheExactMarkerInWalkOrder) {
    const std::string marker = Marker();
    std::string lower = marker;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_NE(lower, marker);
    const std::vector<std::string> subjects = {
        marker + "one",         "plain mail",
        lower + "case differs", marker.substr(0, marker.size() - 1) + " marker cut short",
        marker + "two",
    };
    std::map<std::string, std::string> ids = Deliver(subjects);
    const std::vector<std::string> order = WalkOrder();
    SessionCalls calls(manager_.Session().Session());

    EXPECT_TRUE(manager_.ParseIncoming(false));

    std::string expected = kOpening;
    std::vector<std::string> pending;
    std::string previous;
    for (const std::string& id : order) {
        expected += " FindNextMessageID(\"" + previous + "\",0)=1 -> \"" + id + "\"";
        expected += " GetMessageHeader(\"" + id + "\")=1";
        if (id == ids[marker + "one"] || id == ids[marker + "two"]) {
            expected += " GetMessage(\"" + id + "\",1,1)=1 GetAttachmentBytes(\"" + id + "\",0)=1";
            pending.push_back(id);
        }
        previous = id;
    }
    expected += " FindNextMessageID(\"" + previous + "\",0)=0";
    EXPECT_EQ(calls.Take(), expected) << "no log-off: messages are pending";
    EXPECT_EQ(Ids(manager_.Pending()), pending);
    EXPECT_TRUE(manager_.Discarded().IsEmpty()) << "unmarked mail is not remembered";
    EXPECT_TRUE(manager_.Session().IsLoggedOn());

    // Again: every header is read again, but the pending mails are neither
    // read nor added again.
    expected = "";
    previous = "";
    for (const std::string& id : order) {
        expected += std::string(expected.empty() ? "" : " ") + "FindNextMessageID(\"" + previous +
                    "\",0)=1 -> \"" + id + "\" GetMessageHeader(\"" + id + "\")=1";
        previous = id;
    }
    expected += " FindNextMessageID(\"" + previous + "\",0)=0";
    EXPECT_TRUE(manager_.ParseIncoming(true));
    EXPECT_EQ(calls.Take(), expected);
    EXPECT_EQ(Ids(manager_.Pending()), pending);
}

// Mails whose header, as the walk reads it, has the marker while the whole
// mail read in full has not: a field name with a NUL before the Subject
// (the full read then finds no header at all), and a header longer than the
// walk reads, whose last Subject (the one that counts) comes after that
// length. Neither is offered, at the first scan or the next: the host would
// get an empty message whose mail it cannot delete, at every scan.
TEST_F(PyloManagerIncoming, MailsWithoutTheMarkerWhenReadWholeAreNeverOffered) {
    using namespace std::string_literals;
    const std::string marker = Marker();
    const std::string real = Deliver({marker + "real"})[marker + "real"];
    const std::string inbox = root_ + "/mail/office/office@example.org/new/";
    const std::string nul = "1800000001.M1P1Q1.odd";
    WriteFile(inbox + nul, "X-Bad\0Name: 1\r\nSubject: "s + marker +
                               "nul\r\nFrom: Eve <eve@example.org>\r\n\r\nText:\r\nhello\r\n");
    const std::string longer = "1800000002.M1P1Q2.odd";
    std::string header = "Subject: " + marker + "long\r\n";
    while (header.size() <= EMapi::MaildirStore::kMaxHeader) {
        header += "X-Filler: " + std::string(70, 'x') + "\r\n";
    }
    WriteFile(inbox + longer, header + "Subject: plain mail\r\n\r\nbody\r\n");

    SessionCalls calls(manager_.Session().Session());
    for (int scan = 1; scan <= 2; ++scan) {
        SCOPED_TRACE(scan);
        EXPECT_TRUE(manager_.ParseIncoming(true));
        EXPECT_EQ(Ids(manager_.Pending()), std::vector<std::string>{real});
        const std::string taken = calls.Take();
        for (const std::string& odd : {nul, longer}) {
            EXPECT_EQ(taken.find("GetAttachmentBytes(\"" + odd), std::string::npos) << taken;
        }
        PyloMsg msg;
        ASSERT_TRUE(manager_.GetMessage(msg));
        EXPECT_EQ(Str(msg.GetMessage().Identifier()), real);
        msg.Data() = "untouched";
        EXPECT_FALSE(manager_.GetMessage(msg)) << "only the real message is offered";
        EXPECT_EQ(Str(msg.Data()), "untouched");
        EXPECT_EQ(Str(msg.GetMessage().Identifier()), real);
        calls.Take();
    }
}

// The files of this test's temporary directory (where the sessions write
// what they receive), but for its own folder, that keep accepts.
std::vector<std::string> ReceivedFiles(const std::string& root,
                                       const std::function<bool(const std::string&)>& keep) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(Str(TempDirectory()), ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        const std::string path = it->path().string();
        if (path.rfind(root + "/", 0) == 0 || !it->is_regular_file(ignored)) continue;
        if (keep(path)) found.push_back(path);
    }
    return found;
}

std::vector<std::string> ReceivedFilesHolding(const std::string& root, const std::string& bytes) {
    return ReceivedFiles(root,
                         [&bytes](const std::string& path) { return ReadFile(path) == bytes; });
}

// The received files named as a header is ("PYLO.ini", maybe numbered), in
// any letter case.
std::vector<std::string> ReceivedHeaderFiles(const std::string& root) {
    return ReceivedFiles(root, [](const std::string& path) {
        std::string name = std::filesystem::path(path).filename().string();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name.rfind("pylo", 0) == 0 && name.size() >= 8 &&
               name.compare(name.size() - 4, 4, ".ini") == 0;
    });
}

// Whether any attachment of the entries of list names a file.
bool AnyEntryHoldsAFile(const PyloMailList& list) {
    for (const EMapi::EMessage& entry : list.Entries()) {
        for (const EMapi::EAttachedFile& file : entry.Attachments()) {
            if (!file.PathName().IsEmpty()) return true;
        }
    }
    return false;
}

TEST_F(PyloManagerIncoming, RefusedMailsLoseTheirFilesAndAreNotOfferedAgain) {
    const std::string file = root_ + "/data.txt";
    WriteFile(file, "payload");
    const std::string marker = Marker();
    std::map<std::string, std::string> ids = Deliver({marker + "keep", marker + "drop"}, file);
    const std::string keep = ids[marker + "keep"];
    const std::string drop = ids[marker + "drop"];
    manager_.SetDataCriteria(Text(marker + "keep"));

    EXPECT_TRUE(manager_.ParseIncoming(false));
    EXPECT_EQ(Ids(manager_.Pending()), std::vector<std::string>{keep});
    EXPECT_EQ(Ids(manager_.Discarded()), std::vector<std::string>{drop});
    auto files = [](const EMapi::EMessage& mail) {
        std::vector<std::string> present;
        for (const EMapi::EAttachedFile& attached : mail.Attachments()) {
            const std::string path = Str(attached.PathName());
            if (!path.empty() && std::filesystem::exists(path)) present.push_back(path);
        }
        return present;
    };
    EXPECT_TRUE(files(manager_.Pending().At(0)).empty()) << "accepted: no file before it is taken";
    EXPECT_TRUE(files(manager_.Discarded().At(0)).empty()) << "refused: no file";

    // Even criteria that would accept it now do not bring it back.
    manager_.SetDataCriteria("");
    SessionCalls calls(manager_.Session().Session());
    EXPECT_TRUE(manager_.ParseIncoming(true));
    const std::string taken = calls.Take();
    EXPECT_EQ(taken.find("GetMessageFiles"), std::string::npos) << taken;
    EXPECT_EQ(taken.find("GetAttachmentBytes"), std::string::npos) << taken;
    EXPECT_EQ(Ids(manager_.Pending()), std::vector<std::string>{keep});
    EXPECT_EQ(Ids(manager_.Discarded()), std::vector<std::string>{drop});
    EXPECT_EQ(Str(manager_.Pending().At(0).Identifier()), keep);
    EXPECT_EQ(manager_.Pending().At(0).Attachments().Size(),
              manager_.Discarded().At(0).Attachments().Size());
}

// A pending mail is judged again as the host reads it, with the partners
// file as it is then: a mail the scan accepted is refused when its domain has
// since become a partner's whose key did not sign it. A mail refused for its
// signature is judged again by the first scan after the partners file
// changed, and accepted when its signature now verifies.
TEST_F(PyloManagerIncoming, AChangedPartnersFileJudgesPendingAndRefusedMailsAgain) {
    EMapi::DkimKey key;
    EMapi::DkimKey another;
    Chaine why;
    // RSA: libopendkim leaks each Ed25519 key it signs with, which
    // LeakSanitizer would report for the whole program.
    ASSERT_TRUE(EMapi::DkimKey::Generate(EMapi::DkimKey::Kind::Rsa, key, why));
    ASSERT_TRUE(EMapi::DkimKey::Generate(EMapi::DkimKey::Kind::Ed25519, another, why));
    const std::string file = root_ + "/data.txt";
    WriteFile(file, "payload");
    const std::string marker = Marker();
    const std::string id = Deliver({marker + "signed"}, file, &key)[marker + "signed"];
    EXPECT_TRUE(manager_.ParseIncoming(true)) << "no partners file: accepted";
    ASSERT_EQ(Ids(manager_.Pending()), std::vector<std::string>{id});
    const std::string from = Str(manager_.Pending().At(0).Originator().Address());
    const Chaine domain = Text(from.substr(from.find('@') + 1));
    EXPECT_FALSE(AnyEntryHoldsAFile(manager_.Pending())) << "the scan writes no file";

    const std::string partners = SettingsDir() + "/partners.conf";
    auto partnerKey = [&](const EMapi::DkimKey& k) {
        WriteFile(partners, k.PartnersLine("pylo", domain) + "\n");
        ASSERT_EQ(::chmod(partners.c_str(), 0600), 0);
    };
    partnerKey(another);
    PyloMsg msg;
    EXPECT_FALSE(manager_.GetMessage(msg)) << "not handed out with a signature now wrong";
    EXPECT_TRUE(manager_.LastError().IsEmpty()) << Str(manager_.LastError());
    ASSERT_EQ(manager_.RefusedMails().Count(), 1u);
    EXPECT_EQ(Str(manager_.RefusedMails().KeyAt(0)), id);
    EXPECT_NE(Str(manager_.RefusedMails().ValueAt(0)).find("no valid signature"), std::string::npos)
        << Str(manager_.RefusedMails().ValueAt(0));
    EXPECT_TRUE(manager_.Pending().IsEmpty());
    EXPECT_EQ(Ids(manager_.Discarded()), std::vector<std::string>{id});
    EXPECT_EQ(ReceivedHeaderFiles(root_), std::vector<std::string>{}) << "refused unwritten";

    EXPECT_FALSE(manager_.ParseIncoming(true)) << "the same partners file: still refused";
    EXPECT_TRUE(manager_.RefusedMails().IsEmpty()) << "reported once";

    partnerKey(key);
    EXPECT_TRUE(manager_.ParseIncoming(true)) << "the partner's own key: accepted now";
    EXPECT_TRUE(manager_.Discarded().IsEmpty());
    ASSERT_TRUE(manager_.GetMessage(msg));
    EXPECT_EQ(Str(msg.GetMessage().Identifier()), id);
    EXPECT_EQ(Str(msg.Signer()), Str(domain));
    EXPECT_TRUE(manager_.RefusedMails().IsEmpty());
}

// With keys from DNS turned on, the signer of a mail from a domain that is
// no partner's is known by the key its DNS record holds (a DNS server on
// loopback here), from the next mail operation on: the pending mail read
// again by GetMessage tells its signer.
TEST_F(PyloManagerIncoming, KeysFromDnsNameTheSignersThatAreNoPartners) {
    EMapi::DkimKey key;
    Chaine why;
    ASSERT_TRUE(EMapi::DkimKey::Generate(EMapi::DkimKey::Kind::Rsa, key, why));
    const std::string marker = Marker();
    const std::string id = Deliver({marker + "signed"}, std::string(), &key)[marker + "signed"];
    EXPECT_TRUE(manager_.ParseIncoming(true));
    ASSERT_EQ(Ids(manager_.Pending()), std::vector<std::string>{id});
    EXPECT_TRUE(manager_.Pending().At(0).Signer().IsEmpty()) << "no key: no signer";
    const std::string from = Str(manager_.Pending().At(0).Originator().Address());
    const std::string domain = from.substr(from.find('@') + 1);

    const testing_support::DnsmasqServer dns(testing_support::DnsmasqServer::PortFromBase(54),
                                             {{"pylo._domainkey." + domain, key.Record()}},
                                             {domain});
    ASSERT_TRUE(dns.Ready()) << "dnsmasq did not start on " << dns.Address();
    ASSERT_TRUE(manager_.SetDnsKeys(true, Text(dns.Address())));
    PyloMsg msg;
    ASSERT_TRUE(manager_.GetMessage(msg)) << Str(manager_.LastError());
    EXPECT_EQ(Str(msg.GetMessage().Identifier()), id);
    EXPECT_EQ(Str(msg.Signer()), domain);
}

// The host gets the header and the data files, all written as
// it takes the message, under the names they were sent with; a message it
// discards keeps no file alive in the discarded list.
TEST_F(PyloManagerIncoming, FetchedMessagesBringTheirFilesAndDiscardingLetsThemGo) {
    const std::string file = root_ + "/order.dat";
    WriteFile(file, "payload");
    const std::string marker = Marker();
    const std::string id = Deliver({marker + "one"}, file)[marker + "one"];
    EXPECT_TRUE(manager_.ParseIncoming(false));

    SessionCalls calls(manager_.Session().Session());
    PyloMsg msg;
    ASSERT_TRUE(manager_.GetMessage(msg));
    EXPECT_EQ(calls.Take(),
              "GetMessage(\"" + id + "\",0,1)=1 GetMessageFiles(\"" + id + "\",1)=1 Logoff()=1");
    EXPECT_EQ(Str(msg.Data()), marker + "one") << "the header file was read";
    const pylo::PTableau<Chaine> files = msg.GetFiles(false);
    ASSERT_EQ(files.Size(), 1u);
    const std::string path = Str(files[0]);
    EXPECT_EQ(std::filesystem::path(path).filename(), "order.dat");
    EXPECT_EQ(ReadFile(path), "payload");

    EXPECT_TRUE(manager_.DiscardMessage(msg));
    EXPECT_TRUE(std::filesystem::exists(path)) << "the host still holds it";
    msg = PyloMsg();
    EXPECT_FALSE(std::filesystem::exists(path)) << "gone with the host's message";
    ASSERT_EQ(manager_.Discarded().Size(), 1u);
    EXPECT_FALSE(manager_.ParseIncoming(true)) << "discarded: not offered again";
}

// The scan writes no file, its header included, which it judges a message by
// in memory: every file is written when the host takes the message, and
// never for a message set aside by the criteria or deleted before the host
// took it.
TEST_F(PyloManagerIncoming, DataFilesAreWrittenOnlyWhenTheHostTakesTheMessage) {
    enum class Then { kTaken, kSetAside, kDeleted };
    const struct {
        const char* name;
        Then then;
    } cases[] = {
        // Each leaves the mailbox empty for the next but the last.
        {"taken by the host", Then::kTaken},
        {"deleted before it was taken", Then::kDeleted},
        {"set aside by the criteria", Then::kSetAside},
    };
    const std::string marker = Marker();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerProbe manager;
        ASSERT_TRUE(manager.LoadSettings());
        const std::string bytes = std::string("order data, ") + c.name;
        const std::string file = root_ + "/order.dat";
        WriteFile(file, bytes);
        Deliver({marker + c.name}, file);
        if (c.then == Then::kSetAside) manager.SetDataCriteria("something else");

        EXPECT_EQ(manager.ParseIncoming(true), c.then != Then::kSetAside);
        EXPECT_EQ(ReceivedFilesHolding(root_, bytes), std::vector<std::string>{})
            << "no data file after the scan";
        EXPECT_EQ(ReceivedHeaderFiles(root_), std::vector<std::string>{})
            << "no header file after the scan";
        EXPECT_FALSE(AnyEntryHoldsAFile(manager.Pending()));
        EXPECT_FALSE(AnyEntryHoldsAFile(manager.Discarded()));
        if (c.then == Then::kSetAside) {
            EXPECT_EQ(manager.Discarded().Size(), 1u);
            continue;
        }
        ASSERT_EQ(manager.Pending().Size(), 1u);
        PyloMsg msg;
        if (c.then == Then::kDeleted) {
            ASSERT_TRUE(manager.DeleteMessage(PyloMsg(manager.Pending().At(0))));
            EXPECT_FALSE(manager.PendingMessages());
            EXPECT_FALSE(manager.GetMessage(msg));
            EXPECT_EQ(ReceivedFilesHolding(root_, bytes), std::vector<std::string>{});
            EXPECT_EQ(ReceivedHeaderFiles(root_), std::vector<std::string>{});
            continue;
        }
        ASSERT_TRUE(manager.GetMessage(msg));
        EXPECT_EQ(Str(msg.Data()), marker + c.name);
        const pylo::PTableau<Chaine> files = msg.GetFiles(false);
        ASSERT_EQ(files.Size(), 1u);
        EXPECT_EQ(ReceivedFilesHolding(root_, bytes), std::vector<std::string>{Str(files[0])});
        EXPECT_EQ(std::filesystem::path(Str(files[0])).filename(), "order.dat");
        // The header is on disk too, under its name, and reads as the scan
        // read it.
        const std::vector<std::string> headers = ReceivedHeaderFiles(root_);
        ASSERT_EQ(headers.size(), 1u);
        EXPECT_EQ(std::filesystem::path(headers[0]).filename(), "PYLO.ini");
        const pylo::PTableau<EMapi::EAttachedFile>& attached = msg.GetMessage().Attachments();
        ASSERT_EQ(attached.Size(), 2u);
        EXPECT_EQ(Str(attached[1].DisplayName()), "PYLO.ini");
        EXPECT_EQ(Str(attached[1].PathName()), headers[0]);
        {
            PyloMsg again;
            EXPECT_TRUE(again.FromMsg(msg.GetMessage(), EMapi::ERecipient()));
            EXPECT_EQ(Str(again.Data()), marker + c.name);
        }
        ASSERT_TRUE(manager.DeleteMessage(msg));
        msg = PyloMsg();
        EXPECT_EQ(ReceivedFilesHolding(root_, bytes), std::vector<std::string>{})
            << "gone with the host's message";
        EXPECT_EQ(ReceivedHeaderFiles(root_), std::vector<std::string>{});
    }
}

// A header larger than an INI file may be cannot be read: the scan judges
// the message with empty Data and Reference, as from a header file that
// large, and the host gets it so, the header's file among its files.
TEST_F(PyloManagerIncoming, AHeaderTooLargeToReadIsJudgedWithEmptyData) {
    const std::string marker = Marker();
    const std::string tooLarge =
        "[General]\r\nOperation=" + std::string(EIniFile::kMaxFileSize, 'o') + "\r\n";
    const auto enlarge = [&tooLarge](EMapi::EMessage& mail) {
        const pylo::PTableau<EMapi::EAttachedFile>& files =
            static_cast<const EMapi::EMessage&>(mail).Attachments();
        WriteFile(Str(files[files.Size() - 1].PathName()), tooLarge);
    };
    const struct {
        const char* name;
        const char* criteria;
        bool pending;
    } cases[] = {
        // The first leaves the mailbox empty for the second.
        {"no criteria", "", true},
        {"criteria that need a value", "something", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerProbe manager;
        ASSERT_TRUE(manager.LoadSettings());
        manager.SetDataCriteria(c.criteria);
        Deliver({marker + c.name}, std::string(), nullptr, enlarge);
        EXPECT_EQ(manager.ParseIncoming(true), c.pending);
        EXPECT_EQ(ReceivedHeaderFiles(root_), std::vector<std::string>{});
        if (!c.pending) {
            EXPECT_EQ(manager.Discarded().Size(), 1u);
            continue;
        }
        PyloMsg msg;
        ASSERT_TRUE(manager.GetMessage(msg)) << Str(manager.LastError());
        EXPECT_EQ(Str(msg.Data()), "");
        EXPECT_EQ(Str(msg.Reference()), "");
        const std::vector<std::string> headers = ReceivedHeaderFiles(root_);
        ASSERT_EQ(headers.size(), 1u);
        EXPECT_TRUE(ReadFile(headers[0]) == tooLarge);
        ASSERT_TRUE(manager.DeleteMessage(msg));
    }
}

// A data file that cannot be written as the host takes the message (no room:
// the file size limit is 0) skips the mail, saying why: it stays in the
// mailbox, and the next scan offers it again with its files.
TEST_F(PyloManagerIncoming, DataFilesThatCannotBeWrittenSkipTheMailAndLoseNothing) {
    const std::string file = root_ + "/order.dat";
    WriteFile(file, "payload");
    const std::string marker = Marker();
    const std::string id = Deliver({marker + "one"}, file)[marker + "one"];
    EXPECT_TRUE(manager_.ParseIncoming(false));

    PyloMsg msg;
    const bool taken = WithNoRoomForFiles([&] { return manager_.GetMessage(msg); });

    EXPECT_FALSE(taken);
    ASSERT_EQ(manager_.SkippedMails().Count(), 1u);
    EXPECT_EQ(Str(manager_.SkippedMails().KeyAt(0)), id);
    EXPECT_NE(Str(manager_.SkippedMails().ValueAt(0)).find("cannot write an attachment"),
              std::string::npos)
        << Str(manager_.SkippedMails().ValueAt(0));
    EXPECT_EQ(Str(manager_.LastError()), Str(manager_.SkippedMails().ValueAt(0)));
    EXPECT_TRUE(manager_.Pending().IsEmpty());
    EXPECT_TRUE(manager_.Discarded().IsEmpty());
    EXPECT_EQ(ReceivedFilesHolding(root_, "payload"), std::vector<std::string>{});

    EXPECT_TRUE(manager_.ParseIncoming(true)) << "still in the mailbox";
    ASSERT_TRUE(manager_.GetMessage(msg));
    EXPECT_EQ(Str(msg.GetMessage().Identifier()), id);
    const pylo::PTableau<Chaine> files = msg.GetFiles(false);
    ASSERT_EQ(files.Size(), 1u);
    EXPECT_EQ(ReadFile(Str(files[0])), "payload");
}

TEST_F(PyloManagerIncoming, NothingPendingClosesTheBracketUnlessKeptConnected) {
    const std::string marker = Marker();
    Deliver({marker + "refused", "plain mail"});
    for (const bool keepConnected : {false, true}) {
        SCOPED_TRACE(keepConnected ? "keep connected" : "log off");
        ManagerProbe manager;
        ASSERT_TRUE(manager.LoadSettings());
        manager.SetDataCriteria("wanted");
        manager.SetLoginInfos(keepConnected, false, Chaine(), Chaine());
        SessionCalls calls(manager.Session().Session());
        EXPECT_FALSE(manager.ParseIncoming(true));
        const std::string taken = calls.Take();
        EXPECT_EQ(taken.size() >= 11 && taken.substr(taken.size() - 11) == " Logoff()=1",
                  !keepConnected)
            << taken;
        EXPECT_EQ(manager.Session().IsLoggedOn(), keepConnected);
        EXPECT_EQ(manager.Discarded().Size(), 1u);
    }
}

TEST_F(PyloManagerIncoming, AutoRefreshStartsFromAnEmptyPendingListAndANewLogon) {
    const std::string marker = Marker();
    std::map<std::string, std::string> ids = Deliver({marker + "keep", marker + "drop"});
    manager_.SetDataCriteria(Text(marker + "keep"));
    ASSERT_TRUE(manager_.ParseIncoming(false));
    ASSERT_EQ(manager_.Pending().Size(), 1u);
    ASSERT_EQ(manager_.Discarded().Size(), 1u);

    manager_.SetCheckInfos(false, true, 0);
    manager_.SetDataCriteria("");
    SessionCalls calls(manager_.Session().Session());
    EXPECT_TRUE(manager_.ParseIncoming(true));
    const std::string taken = calls.Take();
    EXPECT_EQ(
        taken.rfind("Logoff()=1 SetLoginInfo(\"\")=1 SetDefaultParent(null)=1 Logon(1,0,1)=1", 0),
        0u)
        << taken;
    const std::string keep = ids[marker + "keep"];
    EXPECT_NE(taken.find("GetAttachmentBytes(\"" + keep + "\",0)=1"), std::string::npos)
        << "the pending mail is fetched anew: " << taken;
    EXPECT_EQ(Ids(manager_.Pending()), std::vector<std::string>{keep});
    ASSERT_EQ(manager_.Discarded().Size(), 1u) << "a refused mail stays refused";
    EXPECT_EQ(Str(manager_.Discarded().At(0).Identifier()), ids[marker + "drop"])
        << "a Maildir keeps its identifiers from one logon to the next";
}

// A mail without Message-ID is known by its identifier alone: with auto
// refresh, scan after scan, a refused one stays refused once, and one the
// host set aside is not offered again.
TEST_F(PyloManagerIncoming, AutoRefreshKeepsMailWithoutMessageIdAway) {
    const std::string maildir = root_ + "/mail/office/" + kOwnAddress;
    const std::string id = "1800000000.M1P1Q1.pylo-test";
    std::filesystem::create_directories(maildir + "/new");
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused by the criteria" : "discarded by the host");
        WriteFile(maildir + "/new/" + id,
                  "From: Site A <a@example.org>\r\nTo: " + std::string(kOwnAddress) +
                      "\r\nSubject: " + Marker() + "no id\r\n\r\nNo Message-ID here.\r\n");
        ManagerProbe manager;
        ASSERT_TRUE(manager.LoadSettings());
        manager.SetCheckInfos(false, true, 0);
        if (refused) manager.SetDataCriteria("wanted");
        if (refused) {
            EXPECT_FALSE(manager.ParseIncoming(true));
        } else {
            ASSERT_TRUE(manager.ParseIncoming(true));
            PyloMsg msg;
            ASSERT_TRUE(manager.GetMessage(msg));
            ASSERT_TRUE(msg.GetMessage().MessageId().IsEmpty());
            EXPECT_TRUE(manager.DiscardMessage(msg));
        }
        for (int scan = 1; scan <= 3; ++scan) {
            SCOPED_TRACE("scan " + std::to_string(scan));
            EXPECT_FALSE(manager.ParseIncoming(true)) << "offered again";
            EXPECT_TRUE(manager.Pending().IsEmpty());
            EXPECT_EQ(Ids(manager.Discarded()), std::vector<std::string>{id});
        }
        std::filesystem::remove_all(maildir + "/new");
        std::filesystem::remove_all(maildir + "/cur");
        std::filesystem::create_directories(maildir + "/new");
        std::filesystem::create_directories(maildir + "/cur");
    }
}

// Identifiers of another mailbox name nothing in this one: when the store
// moves, the discarded entries lose theirs, and a mail without Message-ID
// at the new place is read and judged again, once.
TEST_F(PyloManagerIncoming, IdentifiersOfAnotherMailboxAreForgotten) {
    const std::string mail = "From: Site A <a@example.org>\r\nTo: " + std::string(kOwnAddress) +
                             "\r\nSubject: " + Marker() + "no id\r\n\r\nNo Message-ID here.\r\n";
    const std::string id = "1800000000.M2P1Q1.pylo-test";
    for (const char* store : {"/mail/office/", "/mail/office2/"}) {
        std::filesystem::create_directories(root_ + store + kOwnAddress + "/new");
        WriteFile(root_ + store + kOwnAddress + "/new/" + id, mail);
    }
    manager_.SetCheckInfos(false, true, 0);
    manager_.SetDataCriteria("wanted");
    EXPECT_FALSE(manager_.ParseIncoming(true));
    EXPECT_FALSE(manager_.ParseIncoming(true));
    EXPECT_EQ(Ids(manager_.Discarded()), std::vector<std::string>{id});

    MoveOfficeMail();
    EXPECT_FALSE(manager_.ParseIncoming(true));
    EXPECT_EQ(Ids(manager_.Discarded()), (std::vector<std::string>{"", id}));
    EXPECT_FALSE(manager_.ParseIncoming(true));
    EXPECT_EQ(manager_.Discarded().Size(), 2u) << "then known again by its identifier";
}

}  // namespace
}  // namespace pylo::manager_testing
