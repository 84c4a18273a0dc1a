// A full message through local Maildir delivery: no server needed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/tesmo/ESession.h"
#include "platform/tesmo/MapiManager.h"
#include "tests/message/MessageRoundTrip.h"

namespace {

using EMapi::EListRecipients;
using EMapi::EMessage;
using EMapi::ESession;
using EMapi::MapiManager;
using namespace pylo::message_testing;

// A provider with its Maildirs under store, delivering into them.
MapiManager LocalProvider(const ScratchDir& store) {
    MapiManager provider;
    EXPECT_TRUE(provider.SetStore(("maildir://" + store.Path()).c_str()));
    EXPECT_TRUE(provider.SetTransport("local"));
    provider.SetNeedLogin(false);
    return provider;
}

TEST(PyloMsgLocalMail, EveryFieldAndFileComesBack) {
    ScratchDir store;
    MapiManager provider = LocalProvider(store);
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

// Mails that a person's mail program wrote or forwarded (tests/data/mime),
// with an HTML alternative and the image it shows, dropped into the Maildir
// as they came: the host gets the plain alternative as body and the attached
// data files only.
TEST(PyloMsgLocalMail, AMailWithAlternativesGivesThePlainBodyAndTheDataFilesOnly) {
    const struct {
        const char* file;
        const char* subject;
        std::string body;
        const char* reference;
        std::vector<std::pair<std::string, std::string>> files;  // display name, bytes
    } cases[] = {
        {"forwarded-thunderbird.eml",
         "Commande 17",
         "Deux palettes, livraison lundi.\r\nMerci.\r\n",
         "R-17",
         {{"commande.csv",
           "r\xC3\xA9"
           "f;qt\xC3\xA9\r\nA-100;2\r\nB-200;5\r\n"}}},
        {"forwarded-outlook.eml",
         "Commande 18",
         "Trois palettes.\r\n\r\n",
         "R-18",
         {{"liste.csv", "ref;qty\r\nC-300;3\r\n"}}},
    };
    ScratchDir store;
    ESession session;
    session->SetProvider(LocalProvider(store));
    session.SetLoginInfo("bob@site-b.example", "");
    ASSERT_TRUE(session.Logon(false, false, true)) << Text(session.LastError());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string mail = ReadFile(std::string(PYLO_MIME_FIXTURES) + "/" + c.file);
        ASSERT_FALSE(mail.empty());
        for (std::size_t at = mail.find("ORXMsg :"); at != std::string::npos;
             at = mail.find("ORXMsg :", at)) {
            mail.replace(at, 8, kMarker);
        }
        WriteFile(store.File(std::string("bob@site-b.example/new/1770000000.M1P1.") + c.file),
                  mail);
        ASSERT_TRUE(session.Logon(true, true, true)) << Text(session.LastError());

        pylo::Chaine id;
        pylo::Chaine found;
        while (session.FindNextMessageID(id, false)) {
            EMessage header;
            if (session.GetMessageHeader(id, header) && PyloMsg::IsPyloMsg(header) &&
                Text(header.Subject()) == std::string(kMarker) + c.subject) {
                found = id;
            }
        }
        ASSERT_FALSE(found.IsEmpty()) << Text(session.LastError());
        EMessage received;
        EListRecipients list;
        ASSERT_TRUE(session.GetMessage(found, received, list, false, true))
            << Text(session.LastError());
        ASSERT_TRUE(session.GetMessageFiles(received, true)) << Text(session.LastError());
        ASSERT_FALSE(list.To().IsEmpty());
        PyloMsg message;
        ASSERT_TRUE(message.FromMsg(received, list.To()[0]));
        EXPECT_EQ(Text(message.GetBody()), c.body);
        EXPECT_EQ(Text(message.Data()), "ORDER");
        EXPECT_EQ(Text(message.Reference()), c.reference);

        // The data files, and besides them only the header.
        std::vector<std::pair<std::string, std::string>> files;
        for (const pylo::Chaine& path : message.GetFiles(false)) {
            for (const EMapi::EAttachedFile& file : message.GetMessage().Attachments()) {
                if (file.PathName() == path) {
                    files.emplace_back(Text(file.DisplayName()), ReadFile(Text(path)));
                }
            }
        }
        EXPECT_EQ(files, c.files);
        EXPECT_EQ(message.GetMessage().Attachments().Size(), c.files.size() + 1);
        EXPECT_TRUE(session.DeleteMessage(found)) << Text(session.LastError());
    }
}

}  // namespace
