// The latency of new mail: from the test Postfix accepting a message (the
// sender's SendMessage returns once it did) to a host holding it (its
// GetMessage returns it), the host looping on WaitForIncoming,
// ParseIncoming and GetMessage as the host guide shows:
//   - over IMAP, woken by Dovecot's IDLE: under 1 s on loopback (the row
//     compares it with 1 s);
//   - over POP3, polled at a check time of kCheckSeconds, each message sent
//     at a random point of the interval: what IDLE saves (information).
// Needs the test mail servers (`./run bench`); information for developers,
// not a test: always exits 0.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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

using Clock = std::chrono::steady_clock;
using pylo::bench::Median;
using pylo::testing_support::MailServers;
using pylo::testing_support::MailUser;

constexpr const char* kImap = "Bench IMAP";
constexpr const char* kPop3 = "Bench POP3";
constexpr unsigned long kCheckSeconds = 5;
constexpr int kRounds = 9;
constexpr int kPolledRounds = 5;  // each takes half the check time

pylo::bench::RatioTable g_table;

// The settings, keys and providers of the managers, in root: the test
// Dovecot over IMAP and over POP3 (both STARTTLS), and Postfix's submission.
void SetUpWorld(const std::string& root, const MailServers& servers) {
    pylo::bench::MakeHostWorld(root);
    const std::string rest =
        "transport = smtp://" + servers.host + ":" + std::to_string(servers.smtpPort) +
        "\nstarttls = required\nneed-login = yes\nca-file = " + servers.caCert + "\ntimeout = 60\n";
    std::ofstream(root + "/settings/providers.conf")
        << "[" << kImap << "]\nstore = imap://" << servers.host << ":" << servers.imapPort << "\n"
        << rest << "default = yes\n\n"
        << "[" << kPop3 << "]\nstore = pop3://" << servers.host << ":" << servers.pop3Port << "\n"
        << rest;
    EMapi::EMapiSetting::SetSystemProvidersFile((root + "/system.conf").c_str());
}

// A host reading receiver's inbox through provider in a thread of its own,
// as a host's loop does; it notes when it holds each message, by reference,
// and deletes it.
class Host {
public:
    Host(const MailUser& receiver, const char* provider, unsigned long checkTime) {
        manager_.LoadSettings();
        manager_.SetProvider(provider);
        manager_.SetLoginInfos(true, true, receiver.address.c_str(), receiver.password.c_str());
        manager_.SetCheckInfos(false, false, checkTime);
        thread_ = std::thread([this] { Loop(); });
    }
    ~Host() {
        done_ = true;
        PyloManager::StopWaiting();
        thread_.join();
        PyloManager::StopWaiting(false);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // When the host held the message of reference, within a minute.
    std::optional<Clock::time_point> HeldAt(const std::string& reference) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!held_.wait_for(lock, std::chrono::minutes(1),
                            [&] { return heldAt_.count(reference) != 0; })) {
            return std::nullopt;
        }
        return heldAt_[reference];
    }
    // When its last wait ended.
    Clock::time_point Woke() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return woke_;
    }
    // Whether the host is done with its first scan, and waits.
    bool Ready() {
        std::unique_lock<std::mutex> lock(mutex_);
        return held_.wait_for(lock, std::chrono::minutes(1), [&] { return ready_; });
    }

private:
    void Loop() {
        bool mayHaveCome = true;
        while (!done_) {
            if (mayHaveCome) {
                manager_.ParseIncoming(true);
                PyloMsg msg;
                while (manager_.GetMessage(msg)) {
                    const Clock::time_point now = Clock::now();
                    {
                        const std::lock_guard<std::mutex> lock(mutex_);
                        heldAt_[msg.Reference().Text()] = now;
                    }
                    held_.notify_all();
                    manager_.DeleteMessage(msg);
                    msg = PyloMsg();
                }
                if (!ready_) {
                    {
                        const std::lock_guard<std::mutex> lock(mutex_);
                        ready_ = true;
                    }
                    held_.notify_all();
                }
            }
            mayHaveCome = manager_.WaitForIncoming(600);
            const Clock::time_point now = Clock::now();
            const std::lock_guard<std::mutex> lock(mutex_);
            woke_ = now;
        }
    }

    PyloManager manager_;
    std::mutex mutex_;
    std::condition_variable held_;
    std::map<std::string, Clock::time_point> heldAt_;
    Clock::time_point woke_;
    bool ready_ = false;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The latencies, in seconds, of rounds messages from sender to a host
// reading receiver's inbox through provider; each sent once the one before
// was held and after a pause of its own (up to spread seconds, at random);
// empty when one was not sent or not held. delivered_r gets how long each
// took to reach the Maildir, woke_r when the host's wait ended.
std::vector<double> Latencies(const MailUser& sender, const MailUser& receiver,
                              const char* provider, unsigned long checkTime, int rounds,
                              double spread, std::vector<double>& delivered_r,
                              std::vector<double>& woke_r) {
    Host host(receiver, provider, checkTime);
    if (!host.Ready()) return {};
    PyloManager manager;
    manager.LoadSettings();
    manager.SetProvider(kImap);
    manager.SetLoginInfos(false, true, sender.address.c_str(), sender.password.c_str());
    std::mt19937 random(5);
    std::uniform_real_distribution<double> pause(0.2, 0.2 + spread);
    std::vector<double> latencies;
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::duration<double>(pause(random)));
        PyloMsg msg;
        msg.Sender().Set("Head office", sender.address.c_str(), "S-1", "HQ", "PYLO", "F1");
        msg.Recipient().Set("Branch", receiver.address.c_str(), "B-1", "BR", "PYLO", "F2");
        msg.Data() = "ORDER";
        const std::string reference = std::string(provider) + " " + std::to_string(i);
        msg.Reference() = reference.c_str();
        msg.SetSubject(("Order " + std::to_string(i)).c_str());
        if (!manager.SendMessage(msg)) {
            std::printf("message %d not sent: %s\n", i, manager.LastError().Text());
            return {};
        }
        const Clock::time_point accepted = Clock::now();
        // When Postfix has put it into the Maildir (the host takes it out
        // again): the part of the latency that is the servers' own.
        const auto giveUp = accepted + std::chrono::seconds(10);
        while (pylo::bench::MailsIn(receiver.maildir) == 0 && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        delivered_r.push_back(std::chrono::duration<double>(Clock::now() - accepted).count());
        const std::optional<Clock::time_point> held = host.HeldAt(reference);
        if (!held) {
            std::printf("%s: message %d not held within a minute\n", provider, i);
            return {};
        }
        latencies.push_back(std::chrono::duration<double>(*held - accepted).count());
        woke_r.push_back(std::chrono::duration<double>(host.Woke() - accepted).count());
    }
    return latencies;
}

void Run(const MailServers& servers) {
    const MailUser* sender = servers.User("alice");
    const MailUser* receiver = servers.User("bob");
    if (sender == nullptr || receiver == nullptr) return;
    const std::string root = pylo::bench::WorkRoot();
    if (root.empty()) return;
    SetUpWorld(root, servers);
    pylo::bench::EmptyMaildir(receiver->maildir);

    std::vector<double> delivered, woke, ignored;
    const std::vector<double> idle =
        Latencies(*sender, *receiver, kImap, 600, kRounds, 0.5, delivered, woke);
    const std::vector<double> polled = Latencies(*sender, *receiver, kPop3, kCheckSeconds,
                                                 kPolledRounds, kCheckSeconds, ignored, ignored);
    if (!idle.empty()) {
        std::printf("IDLE latencies (s):");
        for (const double l : idle) std::printf(" %.3f", l);
        std::printf("\nof which Postfix to the Maildir (s):");
        for (const double l : delivered) std::printf(" %.3f", l);
        std::printf("\nthe wait ended (s):");
        for (const double l : woke) std::printf(" %.3f", l);
        std::printf("\n");
        g_table.Add("Postfix accepted -> host holds it, IMAP IDLE (median) vs 1 s", Median(idle),
                    1.0, 1.0);
    }
    if (!polled.empty()) {
        std::printf("polled latencies (s):");
        for (const double l : polled) std::printf(" %.3f", l);
        std::printf("\n");
    }
    if (!idle.empty() && !polled.empty()) {
        g_table.Add("  IMAP IDLE vs POP3 polled every " + std::to_string(kCheckSeconds) +
                        " s (information)",
                    Median(idle), Median(polled), 0);
    }
    pylo::bench::EmptyMaildir(receiver->maildir);
    std::filesystem::remove_all(root);
}

}  // namespace

int main() {
    return pylo::bench::MainOnServers("wait", &Run, g_table);
}
