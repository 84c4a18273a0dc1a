// manager_exchange_peer: a small host of the library, one installation in
// the exchange tests (ExchangeTesting.h). It publishes its identity values
// (--app, --site, --folder: "App.ShortName", "Site.Name", "Folder.Society")
// in the process dictionary as a host does, then runs one subcommand with a
// PyloManager and writes its report on standard output:
//
//   setup    --provider NAME [--keep 1] [--server-user NAME]
//            loads the settings, selects the provider, with --server-user
//            turns explicit login on as that user of the test mail servers
//            (found through PYLO_MAIL_SERVERS_ENV; the password leaves this
//            process only sealed, in the settings), saves the settings.
//   send     --seed N --count N --tag T --to-name X --to-address X
//            --to-site X --to-app X --to-folder X --outbox DIR
//            sends the orders of MakeOrders to that installation, their data
//            files written into DIR and removed once sent.
//   receive  --expect N --data CRITERIA [--reply N --seed N] --wait S
//            --poll-ms MS --outbox DIR
//            with the criteria own folder, own application and CRITERIA,
//            polls until N messages were fetched (or S seconds passed);
//            reports and deletes each one and answers the first N of them
//            (MakeReply); then scans once more and reports what that offers
//            ("again" records: there should be none).
//   survey   --tag T --expect N --wait S --poll-ms MS [--delete 1]
//            a fresh manager without criteria: reports the messages whose
//            Reference starts with T until N were seen, deleting them with
//            --delete 1; every message read is set aside (DiscardMessage),
//            its files dropped first.
//
// send and receive also write "rss" records: the resident set and the heap in
// use every 100 messages and at the end. Every subcommand but setup only
// loads the settings setup saved. Each ends with "tmp" records listing what
// is left in the temporary directory: "open" while the manager still exists
// (its session closed unless it keeps connected), "closed" after it is gone.
// Exit status 0, or 2 for a usage error or a call that failed (an "error"
// record says which).
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Chaine.h"
#include "foundation/ChaineFile.h"
#include "foundation/GlobalDico.h"
#include "manager/PyloManager.h"
#include "message/PyloMsg.h"
#include "message/PyloRecipient.h"
#include "tests/fixture/mailservers/MailServers.h"
#include "tests/manager/ExchangeTesting.h"

namespace {

using pylo::Chaine;
using namespace pylo::exchange_testing;

std::string Str(const Chaine& text) {
    return std::string(text.Text(), text.Length());
}
Chaine Text(const std::string& text) {
    return Chaine(text.data(), static_cast<std::uint32_t>(text.size()));
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Options {
public:
    Options(int argc, char** argv) {
        for (int i = 2; i + 1 < argc; i += 2) {
            const std::string key = argv[i];
            if (key.rfind("--", 0) != 0) {
                bad_ = true;
                return;
            }
            values_[key.substr(2)] = argv[i + 1];
        }
        bad_ = bad_ || argc % 2 != 0;
    }
    bool Bad() const { return bad_; }
    std::string Get(const std::string& key, const std::string& fallback = std::string()) const {
        auto it = values_.find(key);
        return it == values_.end() ? fallback : it->second;
    }
    long Number(const std::string& key, long fallback = 0) const {
        const std::string value = Get(key);
        return value.empty() ? fallback : std::strtol(value.c_str(), nullptr, 10);
    }
    std::uint64_t Seed() const { return std::strtoull(Get("seed", "1").c_str(), nullptr, 0); }

private:
    std::map<std::string, std::string> values_;
    bool bad_ = false;
};

// The resident set of this process in KiB, from /proc; -1 when unknown.
long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// What the allocator has handed out and not been given back, in KiB, over
// all its arenas and its mapped blocks: unlike the resident set, it holds no
// free memory the allocator keeps for later.
long HeapKiB() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// Every kRssEvery messages, and once at the end, an "rss" record: how many
// were handled so far, and the resident set and the heap in use then.
constexpr long kRssEvery = 100;
void ReportResident(long handled) {
    std::cout << ReportLine("rss", {{"count", std::to_string(handled)},
                                    {"kib", std::to_string(ResidentKiB())},
                                    {"heap", std::to_string(HeapKiB())}});
}

int Fail(const std::string& what) {
    std::cout << ReportLine("error", {{"what", what}}) << std::flush;
    return 2;
}

// What is left in the temporary directory: each entry, and the files of
// each directory as directory/name.
void ReportTemporaryFiles(const char* when) {
    std::string names;
    const std::filesystem::path top(Str(pylo::TempDirectory()));
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top, error))
        names += (names.empty() ? "" : ",") +
                 Encode(std::filesystem::relative(entry.path(), top).string());
    std::cout << ReportLine("tmp", {{"when", when}, {"entries", names}});
}

Fields Party(const char* prefix, const PyloRecipient& party) {
    const std::string p = prefix;
    return {{p + "name", Str(party.Recipient().Name())},
            {p + "address", Str(party.Recipient().Address())},
            {p + "site", Str(party.Site())},
            {p + "app", Str(party.App())},
            {p + "folder", Str(party.Folder())}};
}

// A message with its files on disk, as the peer writes it.
PyloMsg Compose(const MessageSpec& spec, const std::string& name, const std::string& address,
                const std::string& outbox, std::vector<std::string>& written_r) {
    PyloMsg msg;
    msg.Recipient().Set(Text(name), Text(address), "", Text(spec.site), Text(spec.app),
                        Text(spec.folder));
    msg.Data() = Text(spec.data);
    msg.Reference() = Text(spec.reference);
    msg.Version() = spec.version;
    msg.SetSubject(Text(spec.subject));
    msg.SetBody(Text(spec.body));
    for (std::size_t k = 0; k < spec.files.size(); ++k) {
        // One folder per message: the display name is the file's own name.
        const std::string folder =
            outbox + "/" + Checksum(spec.reference) + "-" + std::to_string(k);
        std::filesystem::create_directories(folder);
        const std::string path = folder + "/" + spec.files[k].name;
        std::ofstream(path, std::ios::binary) << FileBytes(spec.files[k]);
        msg.AddFile(Text(path), false);
        written_r.push_back(folder);
    }
    return msg;
}

int Setup(PyloManager& manager, const Options& options) {
    if (!manager.LoadSettings()) return Fail("LoadSettings");
    manager.SetProvider(Text(options.Get("provider")));
    const bool keep = options.Number("keep") != 0;
    const std::string user = options.Get("server-user");
    if (!user.empty()) {
        std::string why;
        const auto servers = pylo::testing_support::MailServers::FromEnvironment(&why);
        if (!servers) return Fail(why);
        const pylo::testing_support::MailUser* account = servers->User(user);
        if (account == nullptr) return Fail("no mail user " + user);
        manager.SetLoginInfos(keep, true, Text(account->address), Text(account->password));
    } else {
        manager.SetLoginInfos(keep, false, Chaine(), Chaine());
    }
    if (!manager.SaveSettings()) return Fail("SaveSettings");
    std::cout << ReportLine("setup", {{"provider", Str(manager.Provider())},
                                      {"login", Str(manager.UserName())},
                                      {"explicit", manager.UseExplicitLogin() ? "1" : "0"}});
    return 0;
}

int Send(PyloManager& manager, const Options& options) {
    Installation to;
    to.name = options.Get("to-name");
    to.address = options.Get("to-address");
    to.site = options.Get("to-site");
    to.app = options.Get("to-app");
    to.folder = options.Get("to-folder");
    const std::string outbox = options.Get("outbox");
    const std::vector<MessageSpec> orders = MakeOrders(
        options.Seed(), static_cast<int>(options.Number("count")), options.Get("tag"), to);
    for (const MessageSpec& spec : orders) {
        std::vector<std::string> written;
        bool sent;
        {
            const PyloMsg msg = Compose(spec, to.name, to.address, outbox, written);
            sent = manager.SendMessage(msg);
        }
        // The data files are the host's: it removes them once sent.
        for (const std::string& folder : written) std::filesystem::remove_all(folder);
        std::cout << ReportLine("sent", {{"ref", spec.reference}, {"ok", sent ? "1" : "0"}});
        const long handled = static_cast<long>(&spec - orders.data()) + 1;
        if (handled % kRssEvery == 0) ReportResident(handled);
    }
    ReportResident(static_cast<long>(orders.size()));
    std::cout << ReportLine("done", {{"count", std::to_string(orders.size())}});
    return 0;
}

// Reports msg as fetched, with its fields and files.
void ReportMessage(const char* kind, PyloMsg& msg, bool deleted) {
    // Each data file under the name it was sent with (the file on disk has a
    // unique name of the session's), with its bytes.
    std::vector<std::string> names;
    for (const EMapi::EAttachedFile& file : msg.GetMessage().Attachments()) {
        if (!file.DisplayName().EqualsNoCase("PYLO.ini")) names.push_back(Str(file.DisplayName()));
    }
    const pylo::PTableau<Chaine> paths = msg.GetFiles(false);
    std::vector<std::pair<std::string, std::string>> files;
    for (std::uint32_t i = 0; i < paths.Size(); ++i) {
        const std::string name = i < names.size() ? names[i] : "(no name)";
        files.emplace_back(name, ReadAll(Str(paths[i])));
    }
    if (names.size() != paths.Size()) files.emplace_back("(names and files differ)", "");
    Fields fields = {{"ref", Str(msg.Reference())},
                     {"data", Str(msg.Data())},
                     {"subject", Str(msg.GetSubject())},
                     {"body", Str(msg.GetBody())},
                     {"version", std::to_string(msg.Version())}};
    for (const auto& field : Party("s", msg.Sender())) fields.push_back(field);
    for (const auto& field : Party("r", msg.Recipient())) fields.push_back(field);
    fields.emplace_back("files", FileList(files));
    fields.emplace_back("deleted", deleted ? "1" : "0");
    std::cout << ReportLine(kind, fields);
}

int Receive(PyloManager& manager, const Options& options) {
    manager.ResetCriteria(true, true);
    manager.SetDataCriteria(Text(options.Get("data")));
    const long expect = options.Number("expect");
    const long replies = options.Number("reply");
    const std::string outbox = options.Get("outbox");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.Number("wait", 60));
    const auto pause = std::chrono::milliseconds(options.Number("poll-ms", 100));
    long fetched = 0;
    long answered = 0;
    int scans = 0;
    for (;;) {
        manager.ParseIncoming(true);
        ++scans;
        for (;;) {
            PyloMsg msg;
            if (!manager.GetMessage(msg)) break;
            ++fetched;
            ReportMessage("got", msg, manager.DeleteMessage(msg));
            if (fetched % kRssEvery == 0) ReportResident(fetched);
            if (answered < replies) {
                Installation to;
                to.site = Str(msg.Sender().Site());
                to.folder = Str(msg.Sender().Folder());
                to.app = Str(msg.Sender().App());
                const MessageSpec spec = MakeReply(options.Seed(), Str(msg.Reference()), to);
                std::vector<std::string> written;
                bool sent;
                {
                    const PyloMsg answer =
                        Compose(spec, Str(msg.Sender().Recipient().Name()),
                                Str(msg.Sender().Recipient().Address()), outbox, written);
                    sent = manager.SendMessage(answer);
                }
                for (const std::string& folder : written) std::filesystem::remove_all(folder);
                ++answered;
                std::cout << ReportLine("reply",
                                        {{"ref", spec.reference}, {"ok", sent ? "1" : "0"}});
            }
        }
        if (fetched >= expect || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
    }
    ReportResident(fetched);
    // Once more: what was fetched is gone, what was refused stays refused.
    const bool pending = manager.ParseIncoming(true);
    int again = 0;
    for (;;) {
        PyloMsg msg;
        if (!manager.GetMessage(msg)) break;
        ++again;
        ReportMessage("again", msg, false);
    }
    std::cout << ReportLine("received", {{"fetched", std::to_string(fetched)},
                                         {"scans", std::to_string(scans)},
                                         {"pending", pending ? "1" : "0"},
                                         {"again", std::to_string(again)}});
    return 0;
}

int Survey(PyloManager& manager, const Options& options) {
    manager.ResetCriteria(false, false);
    const std::string tag = options.Get("tag");
    const long expect = options.Number("expect");
    const bool remove = options.Number("delete") != 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.Number("wait", 60));
    const auto pause = std::chrono::milliseconds(options.Number("poll-ms", 100));
    long seen = 0;
    long others = 0;
    for (;;) {
        manager.ParseIncoming(true);
        for (;;) {
            PyloMsg msg;
            if (!manager.GetMessage(msg)) break;
            const bool ours = Str(msg.Reference()).rfind(tag, 0) == 0;
            if (ours) {
                ++seen;
                ReportMessage("mail", msg, remove && manager.DeleteMessage(msg));
            } else {
                ++others;
            }
            // Not offered again: set aside once read. The files go first:
            // the discarded list would keep them as long as the manager.
            msg.DropFiles();
            manager.DiscardMessage(msg);
        }
        if (seen >= expect || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
    }
    std::cout << ReportLine("surveyed",
                            {{"seen", std::to_string(seen)}, {"others", std::to_string(others)}});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Fail("usage: manager_exchange_peer COMMAND [--option value]...");
    const std::string command = argv[1];
    const Options options(argc, argv);
    if (options.Bad()) return Fail("options come as --name value pairs");

    // The host's identity, published before the library reads any of it.
    pylo::GlobalDico& dico = pylo::GlobalDico::Process();
    dico.Set("App.ShortName", Text(options.Get("app")));
    dico.Set("Site.Name", Text(options.Get("site")));
    dico.Set("Folder.Society", Text(options.Get("folder")));

    int status = 2;
    {
        PyloManager manager;
        if (command == "setup") {
            status = Setup(manager, options);
        } else if (!manager.LoadSettings()) {
            status = Fail("LoadSettings");
        } else if (command == "send") {
            status = Send(manager, options);
        } else if (command == "receive") {
            status = Receive(manager, options);
        } else if (command == "survey") {
            status = Survey(manager, options);
        } else {
            status = Fail("unknown command " + command);
        }
        ReportTemporaryFiles("open");
    }
    ReportTemporaryFiles("closed");
    std::cout << std::flush;
    return status;
}
