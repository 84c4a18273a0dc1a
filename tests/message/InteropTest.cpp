// Mails written by hand, in MIME shapes our own writer never produces, sent
// with another program (swaks) through the test Postfix and read back over
// IMAP as the manager reads them: walk, GetMessage, GetMessageFiles, FromMsg
// with the first recipient as receiving identity. The mails are kept in
// tests/data/interop (README.md there says what each one tries).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/PTableau.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/ESession.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "tests/fixture/mailservers/MailServers.h"
#include "tests/message/MessageTesting.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ServerProviders.h"

namespace {

using EMapi::EListRecipients;
using EMapi::EMessage;
using EMapi::ERecipient;
using EMapi::ESession;
using EMapi::MapiManager;
using pylo::testing_support::MailServers;
using pylo::testing_support::MailUser;
using pylo::testing_support::Servers;
using namespace pylo::message_testing;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The marker as RFC 2047 Q text: blanks as "_", anything else but letters
// and digits as =XX.
std::string QEncoded(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == ' ') {
            out += '_';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "=%02X", u);
            out += hex;
        }
    }
    return out;
}

struct DataFile {
    std::string displayName;  // Windows-1252
    std::string fileName;     // of the file on disk, UTF-8
    std::string bytes;
    bool operator==(const DataFile&) const = default;
};

void PrintTo(const DataFile& file, std::ostream* out) {
    *out << ::testing::PrintToString(file.displayName) << " in the file "
         << ::testing::PrintToString(file.fileName) << ": " << ::testing::PrintToString(file.bytes);
}

struct InteropCase {
    const char* file;
    std::string subject;  // after the marker, before " <tag>"
    std::string data, reference;
    std::uint32_t version;
    std::string body;
    std::string senderName;
    std::string senderSite, senderApp;
    std::string recipientSite;
    std::vector<DataFile> files;
};

std::vector<InteropCase> Cases() {
    return {
        {"lower-case-ini.eml",
         "lower-case ini",
         "lower",
         "R1",
         0,
         "Body of the lower-case case.",
         "Site Lyon",
         "Lyon",
         "ORX",
         "Paris",
         {}},
        {"rfc2231-name.eml",
         "rfc2231",
         "rfc2231",
         "",
         0,
         "Avec un fichier.",
         "",
         "",
         "ORX",
         kSiteName,
         {{"donn\xE9"
           "es de Z\xFCrich.txt",
           "donn\xC3\xA9"
           "es de Z\xC3\xBCrich.txt",
           "Ligne 1\nLigne 2\n"}}},
        // A name as the mail software of a Windows peer may write it.
        {"windows-1252-name.eml",
         "windows-1252 name",
         "w1252",
         "",
         0,
         "Un fichier au nom accentue.",
         "",
         "",
         "ORX",
         kSiteName,
         {{"r\xE9sum\xE9.csv", "r\xC3\xA9sum\xC3\xA9.csv", "nom;valeur\nchaise;12\n"}}},
        {"rfc2047-name.eml",
         "rfc2047 name",
         "rfc2047",
         "",
         0,
         "Encoded words in the name.",
         "",
         "",
         "ORX",
         kSiteName,
         {{"Re\xE7u \xE9t\xE9.txt", "Re\xC3\xA7u \xC3\xA9t\xC3\xA9.txt", "Re\xE7u\n"}}},
        {"quoted-printable-body.eml",
         "quoted-printable",
         "qp",
         "",
         3,
         "Premi\xE8re ligne tr\xE8s longue qui continue apr\xE8s un saut de ligne doux "
         "jusqu'ici.\r\nDeuxi\xE8me ligne = fin.",
         "Andr\xE9",
         "",
         "ORX",
         kSiteName,
         {}},
        {"base64-ini-lf.eml",
         "base64 ini",
         "Commande;42=oui",
         "REF-7",
         12,
         "The header is in base64.",
         "",
         "Lyon",
         "ORX",
         kSiteName,
         {}},
        // No header: a message from and to the local application.
        {"encoded-subject.eml",
         "Commande d\xE9j\xE0 pay\xE9"
         "e",
         "",
         "",
         0,
         "Sans pi\xE8"
         "ce jointe.\r\n",
         "",
         "",
         kShortName,
         "",
         {}},
        {"no-charset.eml",
         "no charset",
         "nocharset",
         "N6",
         0,
         "Plain ASCII body, no charset declared.",
         "",
         "",
         "ORX",
         kSiteName,
         {}},
    };
}

// Submits the mail file as it stands, with swaks over STARTTLS and AUTH.
void SubmitWithSwaks(const std::string& path, const MailUser& from, const MailUser& to) {
    const MailServers& s = Servers();
    const auto run = pylo::testing_support::RunProgram("/usr/bin/swaks",
                                                       {"--server",
                                                        s.host,
                                                        "--port",
                                                        std::to_string(s.smtpPort),
                                                        "--tls",
                                                        "--tls-verify",
                                                        "--tls-ca-path",
                                                        s.caCert,
                                                        "--auth-user",
                                                        from.address,
                                                        "--auth-password",
                                                        from.password,
                                                        "--from",
                                                        from.address,
                                                        "--to",
                                                        to.address,
                                                        "--data",
                                                        path,
                                                        "--silent",
                                                        "2"},
                                                       STDERR_FILENO);
    ASSERT_EQ(run.status, 0) << run.output;
}

// The identifier of the mail whose subject ends with tag, walking until it
// has arrived; empty when it never does.
pylo::Chaine WaitForTag(ESession& session, const std::string& tag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pylo::Chaine id;
        while (session.FindNextMessageID(id, false)) {
            EMessage header;
            if (!session.GetMessageHeader(id, header)) continue;
            const std::string subject = Text(header.Subject());
            if (subject.size() >= tag.size() &&
                subject.compare(subject.size() - tag.size(), tag.size(), tag) == 0) {
                return id;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        session.Logon(true, true, true);
    }
    return pylo::Chaine();
}

TEST(Interop, MailsComposedByAnotherProgramDecode) {
    const MailUser* alice = Servers().User("alice");
    const MailUser* bob = Servers().User("bob");
    ASSERT_TRUE(alice && bob);
    ScratchDir dir;
    ESession session;
    session->SetProvider(pylo::testing_support::ServerProvider());
    session.SetLoginInfo(bob->address.c_str(), bob->password.c_str());
    ASSERT_TRUE(session.Logon(false, false, true)) << Text(session.LastError());

    for (const InteropCase& c : Cases()) {
        SCOPED_TRACE(c.file);
        const std::string tag = UniqueText("interop");
        std::string mail = ReadFile(std::string(PYLO_INTEROP_MAILS) + "/" + c.file);
        ASSERT_FALSE(mail.empty());
        mail = Replace(mail, "%MARKER_Q%", QEncoded(kMarker));
        mail = Replace(mail, "%MARKER%", kMarker);
        mail = Replace(mail, "%TAG%", tag);
        mail = Replace(mail, "%TO%", bob->address);
        const std::string path = WriteFile(dir.File(c.file), mail);
        SubmitWithSwaks(path, *alice, *bob);

        const pylo::Chaine id = WaitForTag(session, tag);
        ASSERT_FALSE(id.IsEmpty()) << "never arrived: " << Text(session.LastError());
        EMessage received;
        EListRecipients list;
        ASSERT_TRUE(session.GetMessage(id, received, list, false, true))
            << Text(session.LastError());
        ASSERT_TRUE(session.GetMessageFiles(received, true)) << Text(session.LastError());
        ASSERT_TRUE(PyloMsg::IsPyloMsg(received)) << Text(received.Subject());

        PyloMsg message;
        const ERecipient receiver = list.To().IsEmpty() ? ERecipient() : list.To()[0];
        ASSERT_TRUE(message.FromMsg(received, receiver));
        EXPECT_EQ(Text(message.GetSubject()), c.subject + " " + tag);
        EXPECT_EQ(Text(message.GetBody()), c.body);
        EXPECT_EQ(Text(message.Data()), c.data);
        EXPECT_EQ(Text(message.Reference()), c.reference);
        EXPECT_EQ(message.Version(), c.version);
        EXPECT_EQ(Text(message.Sender().Recipient().Name()), c.senderName);
        EXPECT_EQ(Text(message.Sender().Recipient().Address()), "sender@pylo.test");
        EXPECT_EQ(Text(message.Sender().Site()), c.senderSite);
        EXPECT_EQ(Text(message.Sender().App()), c.senderApp);
        EXPECT_EQ(Text(message.Recipient().Recipient().Address()), bob->address);
        EXPECT_EQ(Text(message.Recipient().Site()), c.recipientSite);

        // The data files, by the names they came with, and never the header.
        const pylo::PTableau<pylo::Chaine> paths = message.GetFiles(false);
        ASSERT_EQ(paths.Size(), c.files.size());
        // The file lies under its name in UTF-8, and the path opens it.
        std::vector<DataFile> files;
        for (const EMapi::EAttachedFile& file : message.GetMessage().Attachments()) {
            if (Text(file.DisplayName()) == "PYLO.ini" || Text(file.DisplayName()) == "pylo.ini") {
                continue;
            }
            const std::string path = Text(file.PathName());
            files.push_back(
                {Text(file.DisplayName()), path.substr(path.rfind('/') + 1), ReadFile(path)});
        }
        EXPECT_EQ(files, c.files);

        EXPECT_TRUE(session.DeleteMessage(id)) << Text(session.LastError());
    }
}

}  // namespace
