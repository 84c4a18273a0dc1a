// A full message over the test servers: sent over SMTP (Postfix), delivered
// through LMTP into Dovecot, read over IMAP, then checked as delivered.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/tesmo/ESession.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "tests/fixture/mailservers/MailServers.h"
#include "tests/message/MessageRoundTrip.h"
#include "tests/support/ServerProviders.h"

namespace {

using EMapi::EMessage;
using EMapi::ESession;
using EMapi::MapiManager;
using pylo::testing_support::MailServers;
using pylo::testing_support::MailUser;
using pylo::testing_support::Servers;
using namespace pylo::message_testing;

MapiManager ImapProvider() {
    MapiManager provider = pylo::testing_support::ServerProvider();
    provider.SetDisplayName("Alice Martin");
    return provider;
}

bool LogOn(ESession& session, const MapiManager& provider, const MailUser& user) {
    session->SetProvider(provider);
    session.SetLoginInfo(user.address.c_str(), user.password.c_str());
    return session.Logon(false, false, true);
}

TEST(PyloMsgServerMail, EveryFieldAndFileComesBackOverSmtpAndImap) {
    const MailUser* alice = Servers().User("alice");
    const MailUser* bob = Servers().User("bob");
    ASSERT_TRUE(alice && bob);
    const MapiManager provider = ImapProvider();

    ESession sender;
    ASSERT_TRUE(LogOn(sender, provider, *alice)) << Text(sender.LastError());
    const RoundTripMessage out("imap", "Bob Dupont", bob->address);
    EMessage sent;
    ASSERT_NO_FATAL_FAILURE(Send(sender, out, sent));

    ESession receiver;
    ASSERT_TRUE(LogOn(receiver, provider, *bob)) << Text(receiver.LastError());
    const pylo::Chaine id = WaitForMessage(receiver, out, 30);
    ASSERT_FALSE(id.IsEmpty()) << "the mail never arrived: " << Text(receiver.LastError());
    ASSERT_NO_FATAL_FAILURE(ReceiveAndCheck(receiver, id, out, "Alice Martin", alice->address,
                                            "Bob Dupont", bob->address));
    CheckWireForm(FindDeliveredFile(bob->maildir, sent.MessageId()), out);
    DeleteAndCheckGone(receiver, id);
}

}  // namespace
