// Benchmarks of the mail sessions, each measured next to a baseline in the
// same run and reported as a ratio:
//   - the inbox walk (FindNextMessageID + GetMessageHeader over every mail)
//     over IMAP, against a bare IMAP client doing the one batched header
//     fetch the walk needs;
//   - the same walk over a Maildir, against a plain loop that opens each
//     file and reads its header lines;
//   - receiving a mail with a 100 MiB attachment (GetMessage +
//     GetMessageFiles), as the growth of peak RSS, against a 32 MiB bound.
// The IMAP rows need the test mail servers: `./run bench` starts them and
// passes their servers.env in PYLO_MAIL_SERVERS_ENV; without it those rows
// are skipped. Information for developers, not a test: always exits 0.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchMail.h"
#include "bench/RatioTable.h"
#include "foundation/Chaine.h"
#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/ESession.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "tests/fixture/mailservers/MailServers.h"

namespace {

using EMapi::EMessage;
using EMapi::ESession;
using EMapi::MapiManager;
using pylo::Chaine;
using pylo::testing_support::MailServers;

constexpr int kMails = 10000;
constexpr int kMarked = 500;
constexpr int kRounds = 3;

pylo::bench::RatioTable g_table;
using pylo::bench::Medians;

// The mails of the walk: kMails small mails, kMarked of them with the marker.
std::string Mail(int i) {
    return pylo::bench::PlainMail(i, i % (kMails / kMarked) == 0);
}

// Fills maildir/new with the walk's mails, owned by uid:gid.
void FillMaildir(const std::string& maildir, uid_t uid, gid_t gid) {
    pylo::bench::MakeMaildir(maildir, uid, gid);
    for (int i = 0; i < kMails; ++i) pylo::bench::PutMail(maildir, i, Mail(i), uid, gid);
}

// The walk the manager makes: every identifier, its header, the marker test.
int Walk(ESession& session) {
    int marked = 0;
    Chaine id;
    EMessage header;
    while (session.FindNextMessageID(id, false)) {
        if (session.GetMessageHeader(id, header) &&
            std::strncmp(header.Subject().Text(), "ORXMsg :", 8) == 0) {
            ++marked;
        }
    }
    return marked;
}

// The plain loop: open each file of new/ and cur/ and read its header lines.
int PlainLoop(const std::string& maildir) {
    int marked = 0;
    std::vector<char> buffer(64 * 1024);
    for (const char* sub : {"/new", "/cur"}) {
        DIR* dir = ::opendir((maildir + sub).c_str());
        if (dir == nullptr) continue;
        const int dirFd = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            ::close(fd);
            if (n <= 0) continue;
            const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
            const std::size_t end = text.find("\r\n\r\n");
            const std::string_view header = text.substr(0, end);
            const std::size_t subject = header.find("\nSubject: ");
            if (subject != std::string_view::npos && header.substr(subject + 10, 8) == "ORXMsg :") {
                ++marked;
            }
        }
        ::closedir(dir);
    }
    return marked;
}

void MaildirWalk() {
    char pattern[] = "/tmp/pylo-bench-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    const std::string address = "receiver@pylo.test";
    FillMaildir(root + "/" + address, ::getuid(), ::getgid());

    MapiManager provider;
    provider.SetStore(("maildir://" + root).c_str());
    provider.SetTransport("local");
    ESession session;
    session->SetProvider(provider);
    session.SetLoginInfo(address.c_str(), "");
    int ours = 0, plain = 0;
    const auto [subject, baseline] = Medians(
        [&] {
            session.Logon(false, true, true);
            ours = Walk(session);
        },
        [&] { plain = PlainLoop(root + "/" + address); });
    std::printf("Maildir walk: %d marked of %d (plain loop %d)\n", ours, kMails, plain);
    g_table.Add("Maildir walk, 10,000 mails vs plain header loop", subject, baseline, 2.0);
    session.Logoff();
    std::filesystem::remove_all(root);
}

void ImapWalk(const MailServers& servers) {
    const auto* user = servers.User("carol");
    if (user == nullptr) return;
    struct stat owner {};
    ::stat(user->maildir.c_str(), &owner);
    pylo::bench::EmptyMaildir(user->maildir);
    FillMaildir(user->maildir, owner.st_uid, owner.st_gid);

    MapiManager provider;
    provider.SetStore(("imap://" + servers.host + ":" + std::to_string(servers.imapPort)).c_str());
    provider.SetTransport(
        ("smtp://" + servers.host + ":" + std::to_string(servers.smtpPort)).c_str());
    provider.SetNeedLogin(true);
    provider.SetCaFile(servers.caCert.c_str());
    ESession session;
    session->SetProvider(provider);
    session.SetLoginInfo(user->address.c_str(), user->password.c_str());
    int ours = 0;
    // The baseline: a bare IMAP client session doing only the one batched
    // fetch the walk needs.
    char folder[] = "/tmp/pylo-bench-XXXXXX";
    const std::string dir = ::mkdtemp(folder);
    const pylo::bench::BareImapClient client{
        servers.host + ":" + std::to_string(servers.imapPort), servers.caCert, dir + "/commands"};
    client.Write(user->address, user->password,
                 {"UID FETCH 1:* (BODY.PEEK[HEADER.FIELDS (SUBJECT)])"});
    const auto [subject, baseline] = Medians(
        [&] {
            if (!session.Logon(false, true, true)) {
                std::printf("IMAP logon failed: %s\n", session.LastError().Text());
                return;
            }
            ours = Walk(session);
        },
        [&] { client.Run(); });
    std::filesystem::remove_all(dir);
    std::printf("IMAP walk: %d marked of %d\n", ours, kMails);
    g_table.Add("IMAP walk, 10,000 mails vs a bare client's one UID FETCH", subject, baseline, 2.0);
    session.Logoff();
    pylo::bench::EmptyMaildir(user->maildir);
}

long PeakRssKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Sends itself a mail with a 100 MiB attachment through local delivery, then,
// in a child process so the peak is its own, receives it.
void LargeAttachment() {
    char pattern[] = "/tmp/pylo-bench-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    const std::string file = root + "/big.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 random(1);
        std::vector<std::uint64_t> block(1 << 16);
        for (int i = 0; i < 200; ++i) {  // 200 x 512 KiB = 100 MiB
            for (auto& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * sizeof block[0]));
        }
    }
    MapiManager provider;
    provider.SetStore(("maildir://" + root).c_str());
    provider.SetTransport("local");
    const char* address = "big@pylo.test";
    {
        ESession session;
        session->SetProvider(provider);
        session.SetLoginInfo(address, "");
        session.Logon(false, false, true);
        EMessage mail;
        mail.Subject() = "ORXMsg : big";
        EMapi::EAttachedFile attachment;
        attachment.SetFile(file.c_str(), "big.bin");
        mail.Attachments().Append(attachment);
        EMapi::EListRecipients list;
        list.To().Append(EMapi::ERecipient("", address));
        if (!session.SendMail(mail, list, false)) {
            std::printf("sending the large mail failed: %s\n", session.LastError().Text());
        }
    }
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        ESession session;
        session->SetProvider(provider);
        session.SetLoginInfo(address, "");
        session.Logon(false, false, true);
        Chaine id;
        session.FindNextMessageID(id, false);
        const long before = PeakRssKiB();
        EMessage mail;
        EMapi::EListRecipients list;
        const bool ok = session.GetMessage(id, mail, list, true, true) &&
                        session.GetMessageFiles(mail, true) && mail.Attachments().Size() == 1 &&
                        std::filesystem::file_size(mail.Attachments()[0].PathName().Text()) ==
                            std::filesystem::file_size(file);
        long result[2] = {before, ok ? PeakRssKiB() : -1};
        (void)!::write(pipeFds[1], result, sizeof result);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    long result[2] = {0, -1};
    (void)!::read(pipeFds[0], result, sizeof result);
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    if (result[1] < 0) {
        std::printf("receiving the large mail failed\n");
    } else {
        g_table.Add("100 MiB attachment received: peak RSS growth (MiB) vs 32 MiB bound",
                    static_cast<double>(result[1] - result[0]) / 1024.0, 32.0, 1.0, "M");
    }
    std::filesystem::remove_all(root);
}

}  // namespace

int main() {
    MaildirWalk();
    std::string error;
    if (std::optional<MailServers> servers = MailServers::FromEnvironment(&error)) {
        ImapWalk(*servers);
    } else {
        std::printf("IMAP rows skipped: %s\n", error.c_str());
    }
    LargeAttachment();

    g_table.Print();
    return 0;
}
