// The send benchmark: PyloManager::SendMessage of messages with a data file
// of 100 KB each through the test Postfix, against Postfix's own smtp-source
// sending as many mails of the same size to the same server, one after the
// other. Each row is a time per message; the target, subject / baseline at
// most 2, is a throughput of at least half smtp-source's.
//   - one logon per message (keep connected off), as a host that sends now
//     and then does, against smtp-source with one connection per mail;
//   - keep connected on, against smtp-source with one connection for all.
// The manager goes through submission with STARTTLS and AUTH (it never sends
// a password in clear); smtp-source has neither, so it sends on the port
// the benchmarks' servers open without them (PYLO_MAIL_PLAIN_SMTP).
// PYLO_BENCH_SEND_COUNT sets the number of messages per run (1,000 by
// default). Needs the test mail servers (`./run bench`);
// information for developers, not a test: always exits 0.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchMail.h"
#include "bench/RatioTable.h"
#include "bench/ServerBenchMain.h"
#include "manager/PyloManager.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/providers/EMapiSetting.h"
#include "tests/fixture/mailservers/MailServers.h"

namespace {

using pylo::bench::Seconds;
using pylo::testing_support::MailServers;
using pylo::testing_support::MailUser;

constexpr const char* kSubmission = "Bench submission";
constexpr std::size_t kDataSize = 100 * 1000;

pylo::bench::RatioTable g_table;

int Count() {
    const char* chosen = std::getenv("PYLO_BENCH_SEND_COUNT");
    const int count = chosen != nullptr ? std::atoi(chosen) : 0;
    return count > 0 ? count : 1000;
}

// The settings, keys and provider of the managers, in root: the test
// Postfix through submission (STARTTLS, AUTH).
void SetUpWorld(const std::string& root, const MailServers& servers) {
    pylo::bench::MakeHostWorld(root);
    const std::string store =
        "store = imap://" + servers.host + ":" + std::to_string(servers.imapPort) + "\n";
    std::ofstream(root + "/settings/providers.conf")
        << "[" << kSubmission << "]\n"
        << store << "transport = smtp://" << servers.host << ":" << servers.smtpPort << "\n"
        << "starttls = required\nneed-login = yes\nca-file = " << servers.caCert << "\n"
        << "timeout = 60\ndefault = yes\n";
    EMapi::EMapiSetting::SetSystemProvidersFile((root + "/system.conf").c_str());
}

// Waits until Postfix has handed count mails to the receiver's inbox (at
// most two minutes), so that no delivery of one run falls into the next;
// the size of one of them, or 0 when they did not all come.
std::uintmax_t AwaitDeliveries(const MailUser& receiver, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (pylo::bench::MailsIn(receiver.maildir) < count) {
        if (std::chrono::steady_clock::now() > deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(receiver.maildir + "/new", ignored))
        return entry.file_size(ignored);
    return 0;
}

// count messages from sender to receiver through provider; the seconds
// taken, or a negative value when one was not sent.
double SendMessages(const std::string& dataFile, const MailUser& sender, const MailUser& receiver,
                    const char* provider, bool keepConnected, int count) {
    PyloManager manager;
    manager.LoadSettings();
    manager.SetProvider(provider);
    manager.SetLoginInfos(keepConnected, true, sender.address.c_str(), sender.password.c_str());
    bool sent = true;
    const double seconds = Seconds([&] {
        for (int i = 0; i < count && sent; ++i) {
            PyloMsg msg;
            msg.Sender().Set("Head office", sender.address.c_str(), "S-1", "HQ", "PYLO", "F1");
            msg.Recipient().Set("Branch", receiver.address.c_str(), "B-1", "BR", "PYLO", "F2");
            msg.Data() = "ORDER";
            msg.Reference() = ("R-" + std::to_string(i)).c_str();
            msg.SetSubject(("Order " + std::to_string(i)).c_str());
            msg.AddFile(dataFile.c_str(), false);
            sent = manager.SendMessage(msg);
            if (!sent) std::printf("message %d not sent: %s\n", i, manager.LastError().Text());
        }
    });
    return sent ? seconds : -1;
}

// smtp-source sending count mails of size bytes, one after the other, each
// over a connection of its own or all over one; the seconds taken, or a
// negative value when it failed.
double SmtpSource(const MailServers& servers, const MailUser& sender, const MailUser& receiver,
                  bool oneConnection, int count, std::uintmax_t size) {
    std::vector<std::string> arguments = {"-m", std::to_string(count), "-s", "1",
                                          "-l", std::to_string(size),  "-f", sender.address,
                                          "-t", receiver.address};
    if (oneConnection) arguments.push_back("-d");
    arguments.push_back(servers.host + ":" + std::to_string(servers.plainSmtpPort));
    int status = -1;
    const double seconds = Seconds([&] {
        status = pylo::bench::RunWithInput("/usr/sbin/smtp-source", arguments, "/dev/null");
    });
    return status == 0 ? seconds : -1;
}

void Run(const MailServers& servers) {
    const MailUser* sender = servers.User("alice");
    const MailUser* receiver = servers.User("bob");
    if (sender == nullptr || receiver == nullptr) return;
    if (servers.plainSmtpPort == 0) {
        std::printf(
            "send benchmarks skipped: the servers have no plain SMTP port "
            "(PYLO_MAIL_PLAIN_SMTP=yes)\n");
        return;
    }
    const std::string root = pylo::bench::WorkRoot();
    if (root.empty()) return;
    SetUpWorld(root, servers);
    const std::string dataFile = root + "/order.dat";
    {
        std::mt19937 random(11);
        std::string bytes(kDataSize, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        std::ofstream(dataFile, std::ios::binary) << bytes;
    }
    const int count = Count();
    pylo::bench::EmptyMaildir(receiver->maildir);

    // One message first: it warms the servers and gives the size of the mail
    // that smtp-source then sends.
    if (SendMessages(dataFile, *sender, *receiver, kSubmission, false, 1) < 0) return;
    const std::uintmax_t size = AwaitDeliveries(*receiver, 1);
    pylo::bench::EmptyMaildir(receiver->maildir);
    std::printf("%d messages of %ju bytes per run\n", count, size);
    if (size == 0) return;

    struct Row {
        const char* label;
        const char* provider;
        bool kept;
        double target;
    };
    const Row rows[] = {
        {"SendMessage, logon per message, submission vs smtp-source", kSubmission, false, 2.0},
        {"SendMessage, session kept, submission vs smtp-source -d", kSubmission, true, 2.0},
    };
    for (const Row& row : rows) {
        const double subject =
            SendMessages(dataFile, *sender, *receiver, row.provider, row.kept, count);
        const bool delivered = AwaitDeliveries(*receiver, static_cast<std::size_t>(count)) != 0;
        pylo::bench::EmptyMaildir(receiver->maildir);
        const double baseline = SmtpSource(servers, *sender, *receiver, row.kept, count, size);
        const bool baselineDelivered =
            AwaitDeliveries(*receiver, static_cast<std::size_t>(count)) != 0;
        pylo::bench::EmptyMaildir(receiver->maildir);
        if (subject < 0 || baseline < 0 || !delivered || !baselineDelivered) {
            std::printf("%s: a run failed\n", row.label);
            continue;
        }
        g_table.Add(row.label, subject * 1000 / count, baseline * 1000 / count, row.target, "ms");
    }
    std::filesystem::remove_all(root);
}

}  // namespace

int main() {
    return pylo::bench::MainOnServers("send", &Run, g_table);
}
