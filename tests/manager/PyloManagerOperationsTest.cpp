// The manager's message operations against a real local Maildir: which mails
// they hand out, delete or set aside, and which calls reach the session,
// logging off included.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/ChaineFile.h"
#include "manager/PyloManager.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/ESession.h"
#include "tests/manager/ManagerTesting.h"

namespace pylo::manager_testing {
namespace {

// The same address is the recipient of outgoing test messages and the name of the Maildir folder
// under mail/office, so a change here must also fit the path built in the scan test.
constexpr const char* kOwnAddress = "office@example.org";
// Trace of the session being opened, in the recorder's own format. Tests compare it as a whole
// string, so an extra, missing or reordered call fails them. It has no trailing space; the tests
// add one before whatever follows.
constexpr const char* kOpening = "SetLoginInfo(\"\")=1 SetDefaultParent(null)=1 Logon(0,0,1)=1";

// A message to the manager's own mailbox, told apart by its Data.
PyloMsg Outgoing(const std::string& data, const std::string& file = std::string()) {
    PyloMsg msg;
    // Addressing the manager's own mailbox makes whatever is sent come back to the Maildir that
    // the tests then read.
    msg.Recipient().Set("Office", kOwnAddress, "R-1", "", "", "");
    msg.Data() = Text(data);
    msg.SetSubject(Text("subject " + data));
    if (!file.empty()) msg.AddFile(Text(file), false);
    return msg;
}

// Lists files in the temporary directory whose names start with PYL. The send tests expect an
// empty result, so such a file left there by anything else would fail them too.
std::vector<std::string> TempFiles() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Str(TempDirectory())))
        if (entry.path().filename().string().rfind("PYL", 0) == 0)
            names.push_back(entry.path().string());
    return names;
}

// Tests deliver real mails, then fill the pending list by hand through Pend. This separates the
// operations from the scan: a test picks the list's order and can let the list and the mailbox
// disagree.
class PyloManagerMessages : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        // Must succeed before a test uses the manager: without loaded settings its operations are
        // refused, as the last test shows.
        ASSERT_TRUE(manager_.LoadSettings());
    }

    // Delivers the messages into the manager's mailbox and returns their
    // identifiers in the order of the manager's walk; the session is left
    // logged off.
    std::vector<std::string> Deliver(const std::vector<PyloMsg>& messages) {
        {
            // Sending uses a session of its own, in an inner scope, so it is gone before the
            // manager's session walks the mailbox.
            EMapi::ESession sender;
            EXPECT_TRUE(sender.Logon(false, false, true)) << Str(sender.LastError());
            for (const PyloMsg& msg : messages) {
                EMapi::EMessage mail;
                EMapi::EListRecipients list;
                EXPECT_TRUE(msg.ToMsg(mail, list));
                EXPECT_TRUE(sender.SendMail(mail, list, false)) << Str(sender.LastError());
            }
        }
        std::vector<std::string> ids;
        EMapi::ESession& session = manager_.Session();
        EXPECT_TRUE(session.Logon(false, false, true)) << Str(session.LastError());
        Chaine id;
        while (session.FindNextMessageID(id, false)) ids.push_back(Str(id));
        // Logged off so that the operation under test has to open the session itself and its trace
        // begins with kOpening.
        session.Logoff();
        // Holds only if the mailbox was empty before the call. A test that delivers more than once
        // must therefore remove the earlier mails first.
        EXPECT_EQ(ids.size(), messages.size());
        return ids;
    }

    // Appends the mails of ids, as a scan would (header only), to the pending
    // list.
    void Pend(const std::vector<std::string>& ids) {
        EMapi::ESession& session = manager_.Session();
        ASSERT_TRUE(session.Logon(false, false, true));
        for (const std::string& id : ids) {
            EMapi::EMessage header;
            ASSERT_TRUE(session.GetMessageHeader(Text(id), header, nullptr));
            manager_.Pending().Append(header);
        }
        // Closed again for the same reason as in Deliver: the next manager call should show its
        // own opening.
        session.Logoff();
    }

    std::vector<std::string> PendingIds() {
        std::vector<std::string> ids;
        for (const EMapi::EMessage& mail : manager_.Pending().Entries())
            ids.push_back(Str(mail.Identifier()));
        return ids;
    }

    // Deletes the mail of id behind the manager's back.
    void DeleteByHand(const std::string& id) {
        // A second session leaves the manager's own session and pending list untouched, so the
        // manager can find out about the loss only by trying to read the mail.
        EMapi::ESession other;
        ASSERT_TRUE(other.Logon(false, false, true));
        ASSERT_TRUE(other.DeleteMessage(Text(id))) << Str(other.LastError());
    }

    ManagerProbe manager_;
};

TEST_F(PyloManagerMessages, GetMessageHandsOutThePendingListInItsOrderWithFiles) {
    const std::string file = root_ + "/data.txt";
    WriteFile(file, "payload");
    const std::vector<std::string> ids =
        Deliver({Outgoing("one", file), Outgoing("two", file), Outgoing("three", file)});
    // The list's order counts, not the mailbox's.
    const std::vector<std::string> order = {ids[2], ids[0], ids[1]};
    Pend(order);
    // Created after Deliver and Pend, so their session calls are not part of the first trace.
    SessionCalls calls(manager_.Session().Session());

    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        PyloMsg received;
        ASSERT_TRUE(manager_.GetMessage(received));
        EXPECT_EQ(Str(received.GetMessage().Identifier()), order[i]);
        // Follows from the order above: ids[2] was sent as "three", ids[0] as "one" and ids[1] as
        // "two". This relies on the mailbox walk returning the mails in the order they were sent.
        const char* data[] = {"three", "one", "two"};
        EXPECT_EQ(Str(received.Data()), data[i]) << "the header file was read";
        const PTableau<Chaine> files = received.GetFiles(false);
        ASSERT_EQ(files.Size(), 1u);
        EXPECT_EQ(ReadFile(Str(files[0])), "payload");
        EXPECT_EQ(Str(received.Recipient().Recipient().Address()), kOwnAddress);

        const bool last = i + 1 == order.size();
        // The session stays open across the three calls. The first trace is the opening plus the
        // two reads, the second just the two reads, and the third the two reads plus Logoff,
        // because the list has then run empty.
        EXPECT_EQ(calls.Take(), std::string(i == 0 ? kOpening : "") + (i == 0 ? " " : "") +
                                    "GetMessage(\"" + order[i] + "\",0,1)=1 GetMessageFiles(\"" +
                                    order[i] + "\",1)=1" + (last ? " Logoff()=1" : ""));
        // An entry leaves the list when it is handed out, not when its mail is deleted: 2, 1, then
        // 0 remain.
        EXPECT_EQ(manager_.Pending().Size(), order.size() - i - 1);
    }
    EXPECT_FALSE(manager_.Session().IsLoggedOn());
}

TEST_F(PyloManagerMessages, GetMessageSkipsAndDropsUnreadableEntries) {
    const std::vector<std::string> ids = Deliver({Outgoing("one"), Outgoing("two")});
    Pend(ids);
    // The header was read while the mail existed, so its entry is still pending when GetMessage
    // comes to read the full mail and fails.
    DeleteByHand(ids[0]);
    SessionCalls calls(manager_.Session().Session());

    PyloMsg received;
    ASSERT_TRUE(manager_.GetMessage(received));
    EXPECT_EQ(Str(received.GetMessage().Identifier()), ids[1]);
    // The error stays set although the call returned true: success here means that a later entry
    // was readable, and a host has to look at LastError or SkippedMails to learn of the skipped
    // one.
    EXPECT_FALSE(manager_.LastError().IsEmpty()) << "why the first one was skipped";
    ASSERT_EQ(manager_.SkippedMails().Count(), 1u);
    EXPECT_EQ(Str(manager_.SkippedMails().KeyAt(0)), ids[0]);
    EXPECT_EQ(Str(manager_.SkippedMails().ValueAt(0)), Str(manager_.LastError()));
    EXPECT_TRUE(manager_.Pending().IsEmpty());
    const std::string taken = calls.Take();
    EXPECT_NE(taken.find("GetMessage(\"" + ids[0] + "\",0,1)=0"), std::string::npos) << taken;
    EXPECT_NE(taken.find("Logoff()=1"), std::string::npos) << taken;

    // Nothing readable: false, the argument as it was, still opened and closed.
    Pend({ids[1]});
    // GetMessage took ids[1] off the list without deleting the mail, which is why it could be
    // pended a second time just before this.
    DeleteByHand(ids[1]);
    PyloMsg untouched = Outgoing("kept");
    // The recorder is still attached while Pend uses the manager's session, so those calls are
    // thrown away before the one under test.
    calls.Take();
    EXPECT_FALSE(manager_.GetMessage(untouched));
    EXPECT_EQ(Str(untouched.Data()), "kept");
    EXPECT_FALSE(manager_.LastError().IsEmpty());
    // The first call skipped ids[0] and this one ids[1]. A count of 1 rather than 2 shows that the
    // list starts anew with each GetMessage.
    ASSERT_EQ(manager_.SkippedMails().Count(), 1u) << "this call's alone";
    EXPECT_EQ(Str(manager_.SkippedMails().KeyAt(0)), ids[1]);
    EXPECT_TRUE(manager_.Pending().IsEmpty());
    EXPECT_EQ(calls.Take(),
              std::string(kOpening) + " GetMessage(\"" + ids[1] + "\",0,1)=0 Logoff()=1");
}

TEST_F(PyloManagerMessages, GetMessageWithNothingPendingStillOpensAndCloses) {
    SessionCalls calls(manager_.Session().Session());
    PyloMsg untouched = Outgoing("kept");
    EXPECT_FALSE(manager_.GetMessage(untouched));
    EXPECT_EQ(Str(untouched.Data()), "kept");
    EXPECT_TRUE(manager_.LastError().IsEmpty()) << "nothing pending is no error";
    EXPECT_EQ(calls.Take(), std::string(kOpening) + " Logoff()=1");
}

TEST_F(PyloManagerMessages, PendingMessagesDropsWhatLeftTheMailbox) {
    struct Case {
        const char* name;
        std::vector<int> deleted;  // by the user, positions in the list
        std::vector<int> left;
    };
    // In each case, deleted and left together cover positions 0 to 2. Two neighbours deleted in a
    // row catches a loop that steps past the next entry after removing one.
    const Case cases[] = {
        {"nothing deleted", {}, {0, 1, 2}},
        {"the first deleted", {0}, {1, 2}},
        {"two in a row deleted", {0, 1}, {2}},
        {"every one deleted", {0, 1, 2}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> ids = Deliver({Outgoing("a"), Outgoing("b"), Outgoing("c")});
        Pend(ids);
        for (int d : c.deleted) DeleteByHand(ids[d]);
        SessionCalls calls(manager_.Session().Session());

        EXPECT_EQ(manager_.PendingMessages(), !c.left.empty());
        std::vector<std::string> expected;
        for (int l : c.left) expected.push_back(ids[l]);
        EXPECT_EQ(PendingIds(), expected);
        // Each entry is checked once by its header, in list order, even after a removal. With 0
        // and 1 deleted, the results are 0, 0, 1 and there is no Logoff; with all three deleted,
        // they are 0, 0, 0 followed by Logoff.
        std::string wanted = kOpening;
        for (int i = 0; i < 3; ++i) {
            const bool gone = std::find(c.deleted.begin(), c.deleted.end(), i) != c.deleted.end();
            wanted += " GetMessageHeader(\"" + ids[i] + "\")=" + (gone ? "0" : "1");
        }
        if (c.left.empty()) wanted += " Logoff()=1";
        EXPECT_EQ(calls.Take(), wanted);
        EXPECT_EQ(manager_.Session().IsLoggedOn(), !c.left.empty());

        // Clean up for the next case.
        manager_.Pending().RemoveAll();
        // The surviving mails have to go as well, since Deliver in the next case expects to find
        // exactly its own three.
        for (int l : c.left) DeleteByHand(ids[l]);
        manager_.Session().Logoff();
    }
}

// After a scan the session stays open while mail is pending, holding the
// walk's listing: a mail that leaves the mailbox meanwhile, through the
// manager or behind its back, is dropped all the same, and a host that loops
// on PendingMessages comes to an end.
TEST_F(PyloManagerMessages, PendingMessagesAfterAScanDropsWhatLeftTheMailbox) {
    const std::string maildir = root_ + "/mail/office/" + kOwnAddress;
    struct Way {
        const char* name;
        bool byHand;  // the file removed; else DeleteMessage
    };
    for (const Way way : {Way{"DeleteMessage", false}, Way{"the file removed by hand", true}}) {
        SCOPED_TRACE(way.name);
        // A new manager for each way, so no listing, pending entry or open session carries over
        // from the previous one.
        ManagerProbe manager;
        ASSERT_TRUE(manager.LoadSettings());
        const std::vector<std::string> ids = Deliver({Outgoing("a"), Outgoing("b")});
        ASSERT_TRUE(manager.ParseIncoming(true));
        ASSERT_EQ(manager.Pending().Size(), 2u);
        ASSERT_TRUE(manager.Session().IsLoggedOn()) << "kept open: mail is pending";
        // A failed ASSERT in this lambda returns from the lambda alone; the test body runs on and
        // its own checks follow.
        auto remove = [&](const std::string& id) {
            if (!way.byHand) {
                // Position 0 is right both times: PendingMessages drops the entry of ids[0] before
                // ids[1] is removed, so the remaining one has moved to the front.
                const PyloMsg pending(manager.Pending().At(0));
                ASSERT_EQ(Str(pending.GetMessage().Identifier()), id);
                ASSERT_TRUE(manager.DeleteMessage(pending)) << Str(manager.LastError());
                return;
            }
            int removed = 0;
            for (const char* sub : {"/new", "/cur"}) {
                for (const auto& entry : std::filesystem::directory_iterator(maildir + sub)) {
                    // The file name may go on after the identifier, so it is compared as a prefix,
                    // and in both folders, as the mail may be in either. The count below makes
                    // sure that exactly one file matched.
                    if (entry.path().filename().string().rfind(id, 0) != 0) continue;
                    std::filesystem::remove(entry.path());
                    ++removed;
                }
            }
            ASSERT_EQ(removed, 1);
        };

        remove(ids[0]);
        EXPECT_TRUE(manager.PendingMessages());
        std::vector<std::string> left;
        for (const EMapi::EMessage& mail : manager.Pending().Entries())
            left.push_back(Str(mail.Identifier()));
        EXPECT_EQ(left, std::vector<std::string>{ids[1]});
        EXPECT_TRUE(manager.Session().IsLoggedOn());

        remove(ids[1]);
        // The host's loop; bounded here, so that a fault fails rather than hangs.
        int rounds = 0;
        while (manager.PendingMessages() && rounds < 5) ++rounds;
        // Zero means that the first call already returned false. The bound of 5 merely stops a
        // loop that would not end.
        EXPECT_EQ(rounds, 0) << "the loop never ends";
        EXPECT_TRUE(manager.Pending().IsEmpty());
        EXPECT_FALSE(manager.Session().IsLoggedOn()) << "nothing pending: logged off";

        // An empty mailbox for the next case, whatever this one left.
        manager.Session().Logoff();
        for (const char* sub : {"/new", "/cur"})
            for (const auto& entry : std::filesystem::directory_iterator(maildir + sub))
                std::filesystem::remove(entry.path());
    }
}

TEST_F(PyloManagerMessages, PendingMessagesWithNothingPendingLeavesTheSessionAlone) {
    SessionCalls calls(manager_.Session().Session());
    EXPECT_FALSE(manager_.PendingMessages());
    // Not even an opening, unlike GetMessage, which opens and closes the session for an empty list
    // too.
    EXPECT_EQ(calls.Take(), "");
}

TEST_F(PyloManagerMessages, DeleteMessageRemovesTheMailButNoListEntry) {
    const std::vector<std::string> ids = Deliver({Outgoing("one"), Outgoing("two")});
    Pend(ids);
    PyloMsg first;
    ASSERT_TRUE(manager_.GetMessage(first));
    // Attached after GetMessage, which has opened the session and taken ids[0] off the list. The
    // next trace is therefore the bare deletion, with no Logon or Logoff around it.
    SessionCalls calls(manager_.Session().Session());

    // ids[1] is still pending: the session stays open.
    EXPECT_TRUE(manager_.DeleteMessage(first));
    EXPECT_EQ(calls.Take(), "DeleteMessage(\"" + ids[0] + "\")=1");
    EXPECT_EQ(PendingIds(), std::vector<std::string>{ids[1]});
    EXPECT_FALSE(manager_.DeleteMessage(first)) << "already gone";
    EXPECT_FALSE(manager_.LastError().IsEmpty());
    calls.Take();

    // Deleting the pending one keeps its entry until a read fails.
    PyloMsg second(manager_.Pending().At(0));
    EXPECT_TRUE(manager_.DeleteMessage(second));
    EXPECT_EQ(PendingIds(), std::vector<std::string>{ids[1]});
    // The header read of ids[1] fails now, so its stale entry is dropped, the list is empty and
    // the session is logged off.
    EXPECT_FALSE(manager_.PendingMessages());
    EXPECT_FALSE(manager_.Session().IsLoggedOn());

    EMapi::ESession& session = manager_.Session();
    ASSERT_TRUE(session.Logon(false, false, true));
    Chaine id;
    // A fresh logon walks the mailbox itself: both mails are really gone, not just missing from
    // the manager's lists.
    EXPECT_FALSE(session.FindNextMessageID(id, false)) << Str(id);
}

TEST_F(PyloManagerMessages, DiscardMessageKeepsOneEntryPerMailAndNoSession) {
    const std::vector<std::string> ids = Deliver({Outgoing("one")});
    Pend(ids);
    const PyloMsg msg(manager_.Pending().At(0));
    SessionCalls calls(manager_.Session().Session());
    EXPECT_TRUE(manager_.DiscardMessage(msg));
    // Discarding the same mail twice succeeds both times but adds one entry. The pending list
    // keeps its entry as well; discarding does not take it off.
    EXPECT_TRUE(manager_.DiscardMessage(msg));
    EXPECT_EQ(manager_.Discarded().Size(), 1u);
    EXPECT_TRUE(manager_.Discarded().Contains(msg.GetMessage()));
    EXPECT_EQ(manager_.Pending().Size(), 1u);
    EXPECT_EQ(calls.Take(), "");
}

TEST_F(PyloManagerMessages, SendMessageConvertsSendsAndClosesTheBracket) {
    struct Case {
        const char* name;
        bool pending;  // something pending keeps the session open
        bool keepConnected;
        bool logsOff;
    };
    const Case cases[] = {
        {"nothing pending", false, false, true},
        {"something pending", true, false, false},
        {"keep connected", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerProbe manager;
        ASSERT_TRUE(manager.LoadSettings());
        manager.SetLoginInfos(c.keepConnected, false, Chaine(), Chaine());
        EMapi::EMessage placeholder;
        // This identifier names no mail in the mailbox. It need not, because sending does not read
        // the pending entries; what counts is that the list is not empty.
        placeholder.Identifier() = "elsewhere";
        if (c.pending) manager.Pending().Append(placeholder);
        SessionCalls calls(manager.Session().Session());

        EXPECT_TRUE(manager.SendMessage(Outgoing(c.name)));
        EXPECT_TRUE(manager.LastError().IsEmpty()) << Str(manager.LastError());
        EXPECT_EQ(calls.Take(),
                  std::string(kOpening) + " SendMail(1,0)=1" + (c.logsOff ? " Logoff()=1" : ""));
        EXPECT_EQ(manager.Session().IsLoggedOn(), !c.logsOff);
        EXPECT_TRUE(TempFiles().empty());
    }

    // Every message arrived, with its header.
    ManagerProbe reader;
    ASSERT_TRUE(reader.LoadSettings());
    EMapi::ESession& session = reader.Session();
    ASSERT_TRUE(session.Logon(false, false, true));
    Chaine id;
    int count = 0;
    while (session.FindNextMessageID(id, false)) {
        EMapi::EMessage header;
        ASSERT_TRUE(session.GetMessageHeader(id, header, nullptr));
        EXPECT_TRUE(PyloMsg::IsPyloMsg(header));
        ++count;
    }
    // One mail from each of the three cases, as they all went to the same mailbox.
    EXPECT_EQ(count, 3);
}

// A temporary file that cannot be written (no room: the file size limit is 0)
// makes ToMsg fail: nothing is sent, no file stays, and the session is closed
// again.
TEST_F(PyloManagerMessages, SendMessageThatCannotBeConvertedSendsNothing) {
    const PyloMsg msg = Outgoing("too big");
    SessionCalls calls(manager_.Session().Session());
    // Just the send runs under the size limit; the checks come after it, where files can be
    // written again.
    const bool sent = WithNoRoomForFiles([&] { return manager_.SendMessage(msg); });

    EXPECT_FALSE(sent);
    EXPECT_EQ(Str(manager_.LastError()), "the message cannot be made into a mail");
    // The session is opened before the message is converted, so a failed conversion still shows an
    // opening and must log off again, with no SendMail between.
    EXPECT_EQ(calls.Take(), std::string(kOpening) + " Logoff()=1");
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(PyloManagerMessages, OperationsWithoutASessionChangeNothing) {
    ManagerProbe closed;  // never loaded: the session cannot be opened
    EMapi::EMessage entry;
    entry.Identifier() = "1.x";
    closed.Pending().Append(entry);
    SessionCalls calls(closed.Session().Session());
    PyloMsg untouched = Outgoing("kept");
    const std::string why = "the settings are not loaded";
    // True although the session could not be opened: the entry could not be checked, so it stays
    // pending, and LastError tells why.
    EXPECT_TRUE(closed.PendingMessages());
    EXPECT_EQ(Str(closed.LastError()), why);
    EXPECT_FALSE(closed.GetMessage(untouched));
    EXPECT_EQ(Str(closed.LastError()), why);
    EXPECT_EQ(Str(untouched.Data()), "kept");
    EXPECT_FALSE(closed.DeleteMessage(PyloMsg(entry)));
    EXPECT_EQ(Str(closed.LastError()), why);
    EXPECT_FALSE(closed.SendMessage(Outgoing("x")));
    EXPECT_EQ(Str(closed.LastError()), why);
    EXPECT_EQ(closed.Pending().Size(), 1u);
    EXPECT_TRUE(closed.Discarded().IsEmpty());
    // The refusal comes before the session is touched, so the four operations leave no call at all
    // in the trace.
    EXPECT_EQ(calls.Take(), "");
    EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
}  // namespace pylo::manager_testing
