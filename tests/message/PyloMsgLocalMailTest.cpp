// A full message through local Maildir delivery: no server needed.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/ESession.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "tests/message/MessageRoundTrip.h"
#include "tests/support/ForkedChild.h"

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

// A socket file at path, bound and left so; -1 when none can be made.
int BoundSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::set<std::string> EntriesOf(const std::string& directory) {
    const std::vector<std::string> names = FilesIn(directory);
    return std::set<std::string>(names.begin(), names.end());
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

// What a host may name instead of a data file: each is refused at once with
// its reason, nothing is delivered, and no temporary file stays behind. The
// send runs in a child bounded in time and in file size, since the faults
// are a send that never returns and a mail that grows without end.
TEST(PyloMsgLocalMail, AnAttachmentThatIsNotARegularFileIsRefusedAtOnce) {
    ScratchDir store;
    ScratchDir files;
    const std::string fifo = files.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = files.File("directory");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    const std::string socket = files.File("socket");
    const int socketFd = BoundSocket(socket);
    ASSERT_GE(socketFd, 0) << std::strerror(errno);
    const std::string link = files.File("link");
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
    const struct {
        const char* name;
        std::string path;
        const char* reason;
    } cases[] = {
        {"fifo without a writer", fifo, "is a FIFO, not a regular file"},
        {"endless device", "/dev/zero", "is a device, not a regular file"},
        {"directory", directory, "is a directory, not a regular file"},
        {"socket", socket, "is a socket, not a regular file"},
        {"link to a fifo", link, "is a FIFO, not a regular file"},
    };
    const std::set<std::string> before = EntriesOf(TempDir());
    const std::string inbox = store.Path() + "/bob@site-b.example";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = pylo::testing_support::RunInChild([&] {
            ::alarm(20);
            const rlimit size{64 << 20, 64 << 20};
            ::setrlimit(RLIMIT_FSIZE, &size);
            ESession sender;
            sender->SetProvider(LocalProvider(store));
            sender.SetLoginInfo("alice@site-a.example", "");
            if (!sender.Logon(false, false, true)) return 2;
            PyloMsg message;
            message.Recipient().Set("Bob", "bob@site-b.example", "", "", kShortName, kFolder);
            message.AddFile(c.path.c_str(), false);
            EMessage mail;
            EListRecipients list;
            if (!message.ToMsg(mail, list)) return 3;
            if (sender.SendMail(mail, list, false)) return 4;
            const std::string error = Text(sender.LastError());
            std::fprintf(stderr, "%s\n", error.c_str());
            return error.find(c.path + " " + c.reason) == std::string::npos ? 5 : 0;
        });
        EXPECT_EQ(status, 0) << "2 no logon, 3 no mail, 4 sent, 5 another reason; "
                                "above 100, the signal that stopped it";
        EXPECT_TRUE(FilesIn(inbox + "/new").empty());
        EXPECT_TRUE(FilesIn(inbox + "/tmp").empty());
        EXPECT_EQ(EntriesOf(TempDir()), before) << "no temporary file stays";
    }
    ::close(socketFd);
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
