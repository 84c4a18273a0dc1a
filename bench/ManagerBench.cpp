// Benchmarks of the manager's incoming scan over IMAP (the test Dovecot),
// each measured next to a bare client's baseline in the same run:
//   - the first ParseIncoming over an inbox of 10,000 mails of which 1,000
//     are messages of this system with a data file, against one batched
//     subject fetch plus a fetch of the 1,000 messages;
//   - a second ParseIncoming with nothing new, against one batched subject
//     fetch: with the session kept open (messages pending), and with a
//     log-off between the scans (every message refused);
//   - the first ParseIncoming with 1,000, 3,000 and 5,000 messages among
//     9,000 other mails: the cost of each further message should not grow.
//     Steps of 2,000 messages keep the difference of two scans well above
//     the spread of one.
//     The three inboxes (of alice, bob and carol) exist side by side and are
//     scanned in turn, round after round, so that a change of the machine's
//     load falls on all three alike; each round gives its own differences.
// Every first scan runs in a process of its own, so that nothing read by an
// earlier one is known to it. Needs the test mail servers (`./run bench`
// passes their servers.env in PYLO_MAIL_SERVERS_ENV); information for
// developers, not a test: always exits 0.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchMail.h"
#include "bench/RatioTable.h"
#include "bench/ServerBenchMain.h"
#include "foundation/Chaine.h"
#include "manager/PyloManager.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMapiSession.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/ESession.h"
#include "platform/tesmo/providers/EMapiSetting.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "tests/fixture/mailservers/MailServers.h"

namespace {

using EMapi::ESession;
using pylo::Chaine;
using pylo::bench::Median;
using pylo::bench::Seconds;
using pylo::testing_support::MailServers;
using pylo::testing_support::MailUser;

constexpr int kOtherMails = 9000;
// The growth row is a difference of first scans, which doubles their
// spread: five rounds, not three, keep its median steady.
constexpr int kRounds = 5;
constexpr int kSecondRounds = 7;  // cheap, and noisier
// Rounds of the growth row: each one scans the three inboxes once.
constexpr int kGrowthRounds = 9;
constexpr const char* kProvider = "Bench IMAP";

pylo::bench::RatioTable g_table;

// Runs body in a child process and returns the figures it gives; empty when
// the child failed.
std::vector<double> InChild(const std::function<std::vector<double>()>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        const std::vector<double> figures = body();
        const std::size_t count = figures.size();
        (void)!::write(pipeFds[1], &count, sizeof count);
        (void)!::write(pipeFds[1], figures.data(), count * sizeof(double));
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::size_t count = 0;
    std::vector<double> figures;
    if (::read(pipeFds[0], &count, sizeof count) == sizeof count && count < 64) {
        figures.resize(count);
        const ssize_t want = static_cast<ssize_t>(count * sizeof(double));
        if (::read(pipeFds[0], figures.data(), count * sizeof(double)) != want) figures.clear();
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) figures.clear();
    return figures;
}

// The world of the manager: settings, keys and a providers file naming the
// test Dovecot (STARTTLS) and Postfix, all in root.
void SetUpWorld(const std::string& root, const MailServers& servers) {
    for (const char* sub : {"/settings", "/keys", "/data"}) ::mkdir((root + sub).c_str(), 0700);
    ::setenv("PYLO_SETTINGS_DIR", (root + "/settings").c_str(), 1);
    ::setenv("PYLO_KEY_DIR", (root + "/keys").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    std::ofstream(root + "/system.conf");
    std::ofstream(root + "/settings/providers.conf")
        << "[" << kProvider << "]\n"
        << "store = imap://" << servers.host << ":" << servers.imapPort << "\n"
        << "transport = smtp://" << servers.host << ":" << servers.smtpPort << "\n"
        << "starttls = required\nneed-login = yes\n"
        << "ca-file = " << servers.caCert << "\n"
        << "timeout = 60\ndefault = yes\n";
    EMapi::EMapiSetting::SetSystemProvidersFile((root + "/system.conf").c_str());
}

// A manager as a host sets it up, logged in as user.
void SetUp(PyloManager& manager, const MailUser& user) {
    manager.LoadSettings();
    manager.SetProvider(kProvider);
    manager.SetLoginInfos(false, true, user.address.c_str(), user.password.c_str());
}

// count messages of this system for user, each with a data file of 4 KiB,
// made through local delivery into a scratch Maildir and then moved into the
// user's inbox as serials from first on.
void AddMessages(const std::string& root, const MailUser& user, int first, int count) {
    const std::string scratch = root + "/scratch";
    std::filesystem::remove_all(scratch);
    ::mkdir(scratch.c_str(), 0700);
    const std::string dataFile = root + "/order.dat";
    {
        std::mt19937 random(7);
        std::string bytes(4096, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        std::ofstream(dataFile, std::ios::binary) << bytes;
    }
    EMapi::MapiManager local;
    local.SetStore(("maildir://" + scratch).c_str());
    local.SetTransport("local");
    ESession session;
    session->SetProvider(local);
    session.SetLoginInfo("sender@pylo.test", "");
    if (!session.Logon(false, false, true)) {
        std::printf("local delivery failed: %s\n", session.LastError().Text());
        return;
    }
    for (int i = 0; i < count; ++i) {
        PyloMsg msg;
        msg.Sender().Set("Head office", "sender@pylo.test", "S-1", "HQ", "PYLO", "FOLDER1");
        msg.Recipient().Set("Branch", user.address.c_str(), "B-1", "BRANCH", "PYLO", "FOLDER2");
        msg.Data() = "ORDER";
        msg.Reference() = ("R-" + std::to_string(first + i)).c_str();
        msg.SetSubject(("Order " + std::to_string(first + i)).c_str());
        msg.AddFile(dataFile.c_str(), false);
        EMapi::EMessage mail;
        EMapi::EListRecipients list;
        if (!msg.ToMsg(mail, list) || !session.SendMail(mail, list, false)) {
            std::printf("making message %d failed: %s\n", i, session.LastError().Text());
            return;
        }
    }
    session.Logoff();
    struct stat owner {};
    ::stat(user.maildir.c_str(), &owner);
    int serial = first;
    for (const auto& entry :
         std::filesystem::directory_iterator(scratch + "/" + user.address + "/new")) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        pylo::bench::PutMail(user.maildir, 1000000 + serial++, bytes, owner.st_uid, owner.st_gid);
    }
}

// The UIDs of the inbox's messages of this system, as a UID set, from a
// walk (which leaves nothing behind for the scans).
std::string MarkedUidSet(const EMapi::MapiManager& provider, const MailUser& user, int& count_r) {
    ESession session;
    session->SetProvider(provider);
    session.SetLoginInfo(user.address.c_str(), user.password.c_str());
    std::string set;
    count_r = 0;
    if (!session.Logon(false, false, true)) return set;
    Chaine id;
    EMapi::EMessage header;
    while (session.FindNextMessageID(id, false)) {
        if (!session.GetMessageHeader(id, header) || !PyloMsg::IsPyloMsg(header)) continue;
        const char* dot = std::strchr(id.Text(), '.');
        if (dot == nullptr) continue;
        set += (set.empty() ? "" : ",") + std::string(dot + 1);
        ++count_r;
    }
    session.Logoff();
    return set;
}

// The first scan of a new manager in a process of its own, kRounds times;
// with seconds, each time also the second scans that follow it.
struct ScanTimes {
    double first = 0;
    double second = 0;
    int pending = 0;
};

// One first scan of a new manager in a process of its own; negative when
// the process failed.
double FirstScan(const MailUser& user) {
    const std::vector<double> figures = InChild([&] {
        PyloManager manager;
        SetUp(manager, user);
        return std::vector<double>{Seconds([&] { manager.ParseIncoming(false); })};
    });
    return figures.size() == 1 ? figures[0] : -1;
}

ScanTimes Scans(const MailUser& user, bool refuseAll, bool withSecond) {
    std::vector<double> firsts, seconds;
    int pending = -1;
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<double> figures = InChild([&] {
            PyloManager manager;
            SetUp(manager, user);
            if (refuseAll) manager.SetDataCriteria("NOTHING");
            std::vector<double> out;
            out.push_back(Seconds([&] { manager.ParseIncoming(false); }));
            if (withSecond) {
                std::vector<double> again;
                for (int i = 0; i < kSecondRounds; ++i) {
                    again.push_back(Seconds([&] { manager.ParseIncoming(true); }));
                }
                out.push_back(Median(again));
            } else {
                out.push_back(0);
            }
            // How many are pending: the fetch of each would cost a transfer,
            // so count through the manager's own answer only.
            out.push_back(manager.PendingMessages() ? 1 : 0);
            return out;
        });
        if (figures.size() != 3) {
            std::printf("a scan process failed\n");
            return {};
        }
        firsts.push_back(figures[0]);
        seconds.push_back(figures[1]);
        pending = static_cast<int>(figures[2]);
    }
    return {Median(firsts), Median(seconds), pending};
}

void Run(const MailServers& servers) {
    const MailUser* user = servers.User("carol");
    if (user == nullptr) return;
    const std::string root = pylo::bench::WorkRoot();
    if (root.empty()) return;
    SetUpWorld(root, servers);
    // The sessions' private directories, beside the rest.
    ::mkdir((root + "/tmp").c_str(), 0700);
    ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);

    struct stat owner {};
    ::stat(user->maildir.c_str(), &owner);
    pylo::bench::MakeMaildir(user->maildir, owner.st_uid, owner.st_gid);
    pylo::bench::EmptyMaildir(user->maildir);
    for (int i = 0; i < kOtherMails; ++i) {
        pylo::bench::PutMail(user->maildir, i, pylo::bench::PlainMail(i, false), owner.st_uid,
                             owner.st_gid);
    }

    EMapi::MapiManager provider;
    provider.SetStore(("imap://" + servers.host + ":" + std::to_string(servers.imapPort)).c_str());
    provider.SetTransport(
        ("smtp://" + servers.host + ":" + std::to_string(servers.smtpPort)).c_str());
    provider.SetNeedLogin(true);
    provider.SetCaFile(servers.caCert.c_str());
    provider.SetTimeout(60);

    const pylo::bench::BareImapClient subjects{
        servers.host + ":" + std::to_string(servers.imapPort), servers.caCert, root + "/subjects"};
    subjects.Write(user->address, user->password,
                   {"UID FETCH 1:* (BODY.PEEK[HEADER.FIELDS (SUBJECT)])"});
    const pylo::bench::BareImapClient messages{subjects.endpoint, servers.caCert,
                                               root + "/messages"};

    // The baselines of a first scan: the batched subject fetch, then the
    // marked mails fetched by curl one after the other over one connection,
    // as a client does that reads each whole mail it wants; and, stricter,
    // the subject fetch then all the marked mails in one UID FETCH.
    const std::string curlConfig = root + "/curl.conf";
    auto baselineOf = [&](int& marked_r, double& batched_r) {
        const std::string set = MarkedUidSet(provider, *user, marked_r);
        messages.Write(user->address, user->password, {"UID FETCH " + set + " (BODY.PEEK[])"});
        {
            std::ofstream config(curlConfig, std::ios::binary);
            config << "silent\nssl-reqd\ncacert = \"" << servers.caCert << "\"\n"
                   << "user = \"" << user->address << ":" << user->password << "\"\n";
            std::size_t from = 0;
            while (from < set.size()) {
                std::size_t comma = set.find(',', from);
                if (comma == std::string::npos) comma = set.size();
                config << "url = \"imap://" << servers.host << ":" << servers.imapPort
                       << "/INBOX;UID=" << set.substr(from, comma - from) << "\"\n"
                       << "output = \"/dev/null\"\n";
                from = comma + 1;
            }
        }
        const std::string devNull = "/dev/null";
        auto curl = [&] {
            return pylo::bench::RunWithInput("/usr/bin/curl", {"-K", curlConfig}, devNull);
        };
        if (curl() != 0) std::printf("the curl baseline failed\n");
        subjects.Run();
        messages.Run();
        std::vector<double> times, batched;
        for (int i = 0; i < kRounds; ++i) {
            times.push_back(Seconds([&] {
                subjects.Run();
                curl();
            }));
            batched.push_back(Seconds([&] {
                subjects.Run();
                messages.Run();
            }));
        }
        batched_r = Median(batched);
        return Median(times);
    };

    AddMessages(root, *user, 0, 1000);
    {
        int marked = 0;
        double batched = 0;
        const double baseline = baselineOf(marked, batched);
        std::printf("inbox: %d mails, %d messages of this system\n", kOtherMails + marked, marked);
        const ScanTimes kept = Scans(*user, false, true);
        g_table.Add(
            "first ParseIncoming, 10k mails / 1k messages vs subjects + batched "
            "UID FETCH",
            kept.first, batched, 1.5);
        g_table.Add("  the same vs subjects + curl (information)", kept.first, baseline, 0);
        std::vector<double> subjectTimes;
        subjects.Run();
        for (int i = 0; i < kRounds; ++i) subjectTimes.push_back(Seconds([&] { subjects.Run(); }));
        const double subjectFetch = Median(subjectTimes);
        g_table.Add("second ParseIncoming, nothing new, session kept vs subject fetch", kept.second,
                    subjectFetch, 1.0);
        const ScanTimes refused = Scans(*user, true, true);
        g_table.Add("second ParseIncoming, nothing new, after log-off vs subject fetch",
                    refused.second, subjectFetch, 1.2);
        std::printf("pending after the scans: %s; all refused: %s\n", kept.pending ? "yes" : "no",
                    refused.pending ? "yes" : "no");
    }

    // Linear growth: each further thousand messages costs what the ones
    // before did. The fixed part (the 9,000 other mails) cancels out. The
    // files a scan writes (the attachments) cost ext4 more the more files
    // were removed shortly before, which says more about the benchmark's
    // own churn than about the scan: they go to a tmpfs (WorkRoot), while
    // the mailboxes stay on the servers' disk (said below). The
    // inboxes hold 1,000, 3,000 and 5,000 messages at once and are scanned
    // in turn, so each round's differences see one state of the machine.
    const MailUser* growth[3] = {servers.User("alice"), servers.User("bob"), user};
    const int sizes[3] = {1000, 3000, 5000};
    for (int i = 0; i < 2 && growth[0] != nullptr && growth[1] != nullptr; ++i) {
        struct stat its {};
        ::stat(growth[i]->maildir.c_str(), &its);
        pylo::bench::MakeMaildir(growth[i]->maildir, its.st_uid, its.st_gid);
        pylo::bench::EmptyMaildir(growth[i]->maildir);
        for (int m = 0; m < kOtherMails; ++m) {
            pylo::bench::PutMail(growth[i]->maildir, m, pylo::bench::PlainMail(m, false),
                                 its.st_uid, its.st_gid);
        }
        AddMessages(root, *growth[i], 0, sizes[i]);
    }
    AddMessages(root, *user, 1000, sizes[2] - 1000);
    {
        struct statfs disk {};
        const bool onTmpfs =
            ::statfs(user->maildir.c_str(), &disk) == 0 && disk.f_type == TMPFS_MAGIC;
        std::printf("growth: mailboxes in %s (%s)\n", user->maildir.c_str(),
                    onTmpfs ? "a tmpfs" : "not a tmpfs");
    }
    // Dovecot indexes each inbox at its first listing: not in a round.
    std::vector<double> early, late, ratios;
    const bool growthUsers = growth[0] != nullptr && growth[1] != nullptr;
    if (growthUsers) {
        for (const MailUser* who : growth) FirstScan(*who);
    }
    for (int round = 0; round < kGrowthRounds && growthUsers; ++round) {
        double at[3];
        for (int i = 0; i < 3; ++i) at[i] = FirstScan(*growth[i]);
        if (at[0] < 0 || at[1] < 0 || at[2] < 0) {
            std::printf("a scan process failed\n");
            break;
        }
        // Per 1,000 of the 2,000 more of each step.
        early.push_back((at[1] - at[0]) / ((sizes[1] - sizes[0]) / 1000.0));
        late.push_back((at[2] - at[1]) / ((sizes[2] - sizes[1]) / 1000.0));
        ratios.push_back(early.back() > 0 ? late.back() / early.back() : 0);
        std::printf("growth round %d: %.3f s (1k), %.3f s (3k), %.3f s (5k): %.2f\n", round + 1,
                    at[0], at[1], at[2], ratios.back());
    }
    if (!early.empty()) {
        std::printf("growth: median of the rounds' own ratios %.2f\n", Median(ratios));
        g_table.Add("first ParseIncoming per 1,000 messages: 3k->5k vs 1k->3k", Median(late),
                    Median(early), 1.2);
    }
    for (int i = 0; i < 2 && growthUsers; ++i) pylo::bench::EmptyMaildir(growth[i]->maildir);

    pylo::bench::EmptyMaildir(user->maildir);
    std::filesystem::remove_all(root);
}

}  // namespace

int main() {
    return pylo::bench::MainOnServers("manager", &Run, g_table);
}
