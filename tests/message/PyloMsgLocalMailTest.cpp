// A full message through local Maildir delivery: no server needed.
#include <gtest/gtest.h>

#include "platform/tesmo/ESession.h"
#include "platform/tesmo/MapiManager.h"
#include "tests/message/MessageRoundTrip.h"

namespace {

using EMapi::EMessage;
using EMapi::ESession;
using EMapi::MapiManager;
using namespace pylo::message_testing;

TEST(PyloMsgLocalMail, EveryFieldAndFileComesBack) {
    ScratchDir store;
    MapiManager provider;
    ASSERT_TRUE(provider.SetStore(("maildir://" + store.Path()).c_str()));
    ASSERT_TRUE(provider.SetTransport("local"));
    provider.SetNeedLogin(false);
    provider.SetDisplayName("Alice Martin");

    ESession sender;
    sender->SetProvider(provider);
    sender.SetLoginInfo("alice@site-a.example", "");
    ASSERT_TRUE(sender.Logon(false, false, true)) << Text(sender.LastError());
    const RoundTripMessage out("local", "Bob Dupont", "bob@site-b.example");
    EMessage sent;
    ASSERT_NO_FATAL_FAILURE(Send(sender, out, sent));

    ESession receiver;
    receiver->SetProvider(provider);
    receiver.SetLoginInfo("bob@site-b.example", "");
    ASSERT_TRUE(receiver.Logon(false, false, true)) << Text(receiver.LastError());
    const pylo::Chaine id = WaitForMessage(receiver, out, 5);
    ASSERT_FALSE(id.IsEmpty()) << Text(receiver.LastError());
    ASSERT_NO_FATAL_FAILURE(ReceiveAndCheck(receiver, id, out, "Alice Martin",
                                            "alice@site-a.example", "Bob Dupont",
                                            "bob@site-b.example"));
    CheckWireForm(FindDeliveredFile(store.Path() + "/bob@site-b.example", sent.MessageId()), out);
    DeleteAndCheckGone(receiver, id);
    EXPECT_TRUE(FilesIn(TempDir(), "PYL").empty());
}

}  // namespace
