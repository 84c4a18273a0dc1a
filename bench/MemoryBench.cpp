// What the memory across restarts (PyloManager::SetMemory) costs, over a
// local Maildir of 10,000 mails that the criteria refuse and kHeld messages
// they accept, with the memory file on the disk (it is fsynced):
//   - a rescan with the 10,000 remembered, against the same rescan with the
//     memory off (the refused mails then known to the manager alone): at
//     most 1.2 times;
//   - the first scan after a restart, the 10,000 remembered, against the
//     rescan without memory (information: without memory a restart reads
//     every mail again);
//   - a host's loop of GetMessage and DeleteMessage over the held messages,
//     each of which writes to the memory's journal on the disk, per message:
//     with the 10,000 remembered against a memory of the held messages
//     alone, at most 1.2 times (its cost does not grow with the memory); and
//     against the loop with the memory off (information: two fdatasyncs per
//     message).
// Needs no server; information for developers, not a test: always exits 0.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/BenchMail.h"
#include "bench/RatioTable.h"
#include "manager/PyloManager.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/providers/EMapiSetting.h"

namespace {

namespace fs = std::filesystem;
using pylo::bench::Median;
using pylo::bench::Seconds;

constexpr int kRefused = 10000;
constexpr int kHeld = 200;
constexpr int kRounds = 5;
constexpr const char* kProvider = "Bench Maildir";
constexpr const char* kAddress = "branch@pylo.test";
constexpr const char* kSmallAddress = "shop@pylo.test";  // the held messages alone

pylo::bench::RatioTable g_table;

// A directory on the disk for the managers' data (the memory files): under
// TMPDIR, else /tmp; empty when it cannot be made.
std::string DiskRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/pylo-data-XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Settings, keys and the provider in root (the Maildir store under
// root/mail, its local delivery), the data directory in data.
void SetUpWorld(const std::string& root, const std::string& data) {
    for (const char* sub : {"/settings", "/keys", "/tmp", "/mail"})
        ::mkdir((root + sub).c_str(), 0700);
    ::setenv("PYLO_SETTINGS_DIR", (root + "/settings").c_str(), 1);
    ::setenv("PYLO_KEY_DIR", (root + "/keys").c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    std::ofstream(root + "/system.conf");
    std::ofstream(root + "/settings/providers.conf")
        << "[" << kProvider << "]\nstore = maildir://" << root
        << "/mail\ntransport = local\ndefault = yes\n";
    EMapi::EMapiSetting::SetSystemProvidersFile((root + "/system.conf").c_str());
}

void SetUp(PyloManager& manager, bool memory, const char* address = kAddress) {
    manager.LoadSettings();
    manager.SetProvider(kProvider);
    manager.SetLoginInfos(false, true, address, "");
    manager.SetMemory(memory);
    manager.SetDataCriteria("WANTED");
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Delivers one message of data into the inbox through local delivery.
void OneMail(const char* data) {
    PyloManager sender;
    sender.LoadSettings();
    sender.SetProvider(kProvider);
    sender.SetLoginInfos(false, true, "head@pylo.test", "");
    PyloMsg msg;
    msg.Recipient().Set("Branch", kAddress, "B-1", "BR", "PYLO", "F2");
    msg.Data() = data;
    msg.SetSubject("Order");
    msg.SetBody("By Friday.");
    if (!sender.SendMessage(msg)) {
        std::printf("local delivery failed: %s\n", sender.LastError().Text());
    }
}

// Copies of mail under new names into dir, each with a Message-ID of its own.
void PutCopies(const std::string& mail, const std::string& dir, const std::string& tag, int count) {
    std::string lower = mail;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find("\nmessage-id: <");
    for (int i = 0; i < count; ++i) {
        std::string copy = mail;
        if (at != std::string::npos) copy.insert(at + 14, tag + std::to_string(i) + ".");
        std::ofstream(dir + "/1700000000.M" + std::to_string(i) + "P1." + tag + ".bench",
                      std::ios::binary)
            << copy;
    }
}

void Run() {
    const std::string root = pylo::bench::WorkRoot();
    const std::string data = DiskRoot();
    if (root.empty() || data.empty()) return;
    SetUpWorld(root, data);
    const std::string inbox = root + "/mail/" + kAddress + "/new";
    // The two mails, made by local delivery, taken out of the inbox.
    auto made = [&](const char* data) {
        OneMail(data);
        std::string mail;
        for (const auto& entry : fs::directory_iterator(inbox)) {
            mail = ReadAll(entry.path());
            fs::remove(entry.path());
        }
        return mail;
    };
    const std::string refused = made("ORDER");
    const std::string wanted = made("WANTED");
    if (refused.empty() || wanted.empty()) {
        std::printf("the mails were not made\n");
        return;
    }
    PutCopies(refused, inbox, "refused", kRefused);
    const std::string held = root + "/held";
    ::mkdir(held.c_str(), 0700);
    PutCopies(wanted, held, "wanted", kHeld);
    auto restoreHeld = [&](const std::string& into) {
        fs::create_directories(into);
        for (const auto& entry : fs::directory_iterator(held))
            fs::copy_file(entry.path(), into + "/" + entry.path().filename().string(),
                          fs::copy_options::overwrite_existing);
    };
    restoreHeld(inbox);

    // Rescans, the memory on and off, in turns.
    PyloManager on, off;
    SetUp(on, true);
    SetUp(off, false);
    on.ParseIncoming(true);
    off.ParseIncoming(true);
    std::printf("%u pending, %u set aside\n", static_cast<unsigned>(on.Status().Pending()),
                static_cast<unsigned>(on.Status().Discarded()));
    const auto [withMemory, without] = pylo::bench::Medians(
        [&] { on.ParseIncoming(true); }, [&] { off.ParseIncoming(true); }, kRounds);
    g_table.Add("rescan, 10k mails set aside: memory on vs off", withMemory, without, 1.2);

    // A restart: a new manager, the memory read from its file.
    std::vector<double> restarts;
    for (int i = 0; i < kRounds; ++i) {
        PyloManager restarted;
        SetUp(restarted, true);
        restarts.push_back(Seconds([&] { restarted.ParseIncoming(true); }));
    }
    g_table.Add("  first scan after a restart, memory on vs rescan, memory off (information)",
                Median(restarts), without, 0);

    // The host's loop over the held messages.
    auto loop = [&](bool memory, const char* address) {
        for (const char* sub : {"", "/new", "/cur", "/tmp"})
            fs::create_directories(root + "/mail/" + address + sub);
        restoreHeld(root + "/mail/" + address + "/new");
        PyloManager host;
        SetUp(host, memory, address);
        host.ParseIncoming(true);
        int done = 0;
        const double seconds = Seconds([&] {
            PyloMsg msg;
            while (host.GetMessage(msg)) {
                if (host.DeleteMessage(msg)) ++done;
                msg = PyloMsg();
            }
        });
        if (done != kHeld) std::printf("the loop handled %d of %d messages\n", done, kHeld);
        return seconds * 1000 / kHeld;
    };
    std::vector<double> large, small, none;
    for (int i = 0; i < kRounds; ++i) {
        large.push_back(loop(true, kAddress));
        small.push_back(loop(true, kSmallAddress));
        none.push_back(loop(false, kAddress));
    }
    g_table.Add("GetMessage + DeleteMessage: 10k remembered vs none", Median(large), Median(small),
                1.2, "ms");
    g_table.Add("  the same: memory on vs off (information)", Median(large), Median(none), 0, "ms");

    fs::remove_all(root);
    fs::remove_all(data);
}

}  // namespace

int main() {
    Run();
    g_table.Print();
    return 0;
}
