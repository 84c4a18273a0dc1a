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
#include <spawn.h>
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

#include "bench/RatioTable.h"
#include "foundation/Chaine.h"
#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/ESession.h"
#include "platform/tesmo/MapiManager.h"
#include "tests/fixture/mailservers/MailServers.h"

extern char** environ;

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
    char buffer[512];
    const bool marked = i % (kMails / kMarked) == 0;
    std::snprintf(buffer, sizeof buffer,
                  "Return-Path: <sender@pylo.test>\r\n"
                  "From: Sender <sender@pylo.test>\r\n"
                  "To: Receiver <receiver@pylo.test>\r\n"
                  "Subject: %s %d\r\n"
                  "Date: Wed, 23 Dec 2026 10:00:00 +0000\r\n"
                  "Message-ID: <bench-%d@pylo.test>\r\n"
                  "MIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=us-ascii\r\n"
                  "\r\n"
                  "Body of mail %d.\r\n",
                  marked ? "ORXMsg : order" : "Weekly report", i, i, i);
    return buffer;
}

// Fills maildir/new with the walk's mails, owned by uid:gid.
void FillMaildir(const std::string& maildir, uid_t uid, gid_t gid) {
    for (const char* sub : {"", "/new", "/cur", "/tmp"}) {
        const std::string dir = maildir + sub;
        ::mkdir(dir.c_str(), 0700);
        if (::chown(dir.c_str(), uid, gid) != 0) {
        }
    }
    for (int i = 0; i < kMails; ++i) {
        char name[128];
        std::snprintf(name, sizeof name, "/new/%d.M%dP1.bench", 1700000000 + i, i);
        const std::string path = maildir + name;
        std::ofstream(path, std::ios::binary) << Mail(i);
        if (::chown(path.c_str(), uid, gid) != 0) {
        }
    }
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

// Runs program with its standard input from the file input, output to
// /dev/null, and waits for it.
void RunWithInput(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& input) {
    std::vector<std::string> strings = arguments;
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (std::string& arg : strings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        ::waitpid(child, nullptr, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

void ImapWalk(const MailServers& servers) {
    const auto* user = servers.User("carol");
    if (user == nullptr) return;
    struct stat owner {};
    ::stat(user->maildir.c_str(), &owner);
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
    // fetch the walk needs (LOGIN, SELECT, UID FETCH of the subjects,
    // LOGOUT), through openssl s_client with STARTTLS. (curl 7.88 cannot
    // serve here: with a custom UID FETCH it stops at the first few hundred
    // literals with "Failure when receiving data from the peer".)
    char folder[] = "/tmp/pylo-bench-XXXXXX";
    const std::string dir = ::mkdtemp(folder);
    const std::string commands = dir + "/commands";
    std::ofstream(commands, std::ios::binary)
        << "a LOGIN " << user->address << " " << user->password << "\r\n"
        << "b SELECT INBOX\r\n"
        << "c UID FETCH 1:* (BODY.PEEK[HEADER.FIELDS (SUBJECT)])\r\n"
        << "d LOGOUT\r\n";
    const std::string endpoint = servers.host + ":" + std::to_string(servers.imapPort);
    const auto [subject, baseline] = Medians(
        [&] {
            if (!session.Logon(false, true, true)) {
                std::printf("IMAP logon failed: %s\n", session.LastError().Text());
                return;
            }
            ours = Walk(session);
        },
        [&] {
            RunWithInput("/usr/bin/openssl",
                         {"s_client", "-quiet", "-ign_eof", "-starttls", "imap", "-connect",
                          endpoint, "-CAfile", servers.caCert},
                         commands);
        });
    std::filesystem::remove_all(dir);
    std::printf("IMAP walk: %d marked of %d\n", ours, kMails);
    g_table.Add("IMAP walk, 10,000 mails vs a bare client's one UID FETCH", subject, baseline, 2.0);
    session.Logoff();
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
