#include "tools/pylo/PyloCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "foundation/Chaine.h"
#include "foundation/GlobalDico.h"
#include "foundation/TextLines.h"
#include "manager/PyloCriteria.h"
#include "manager/PyloManager.h"
#include "manager/PyloStatus.h"
#include "message/PyloMsg.h"
#include "message/PyloRecipient.h"
#include "platform/tesmo/dkim/DkimKey.h"
#include "platform/tesmo/dkim/PartnersFile.h"
#include "platform/tesmo/mime/PrivateDirectory.h"
#include "platform/tesmo/oauth/OAuthSignIn.h"
#include "platform/tesmo/providers/EMapiSetting.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "tools/pylo/CommandLine.h"
#include "tools/pylo/ScanProgress.h"
#include "tools/pylo/StatusReport.h"
#include "tools/pylo/Terminal.h"

namespace pylo::tools {

namespace {

namespace fs = std::filesystem;
using pylo::Chaine;

// The longest text --text-file takes.
constexpr std::size_t kMaxTextBytes = std::size_t{16} << 20;

// Text of a received mail (or a server's answer), fit for a terminal: anyone can send mail, and
// control characters (escape sequences among them) could move the cursor,
// rewrite the screen or fake lines of output. Each C0 and C1 control and DEL
// becomes "?"; a tab too, since it separates the fields of poll's lines.
std::string Shown(const Chaine& text) {
    std::string bytes = ToUtf8(text);
    std::string shown;
    shown.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 || c == 0x7F) {
            shown.push_back('?');
        } else if (c == 0xC2 && i + 1 < bytes.size() &&
                   static_cast<unsigned char>(bytes[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(bytes[i + 1]) <= 0x9F) {
            shown.push_back('?');  // U+0080 to U+009F
            ++i;
        } else {
            shown.push_back(static_cast<char>(c));
        }
    }
    return shown;
}

bool Says(const Chaine& why, const char* text) {
    return std::string(why.Text(), why.Length()).find(text) != std::string::npos;
}

// What the user can do about a failure whose reason (a mail session's) is
// why; empty when there is nothing to say. The settings' login comes from
// explicitLogin; tokens says that the provider signs in with OAuth 2.0.
std::string Advice(const Chaine& why, bool explicitLogin, bool tokens) {
    // Never a password for a provider that takes tokens.
    if (Says(why, "sign in again")) return "sign in with: pylo login";
    if (tokens && Says(why, "no login name is given")) {
        return "give one with: pylo settings set --explicit-login yes --user NAME";
    }
    if (Says(why, "is not signed by a trusted authority")) {
        return "to trust a server whose certificate comes from an authority of your own, name "
               "that authority's PEM file in the provider's ca-file (docs/providers.md, \"TLS "
               "and the CA file\")";
    }
    if (Says(why, "no login name is given") || Says(why, "needs a login, and none was given")) {
        return "give one with: pylo settings set --explicit-login yes --user NAME --ask-password";
    }
    if (Says(why, "no password is given")) {
        return explicitLogin ? "store it with: pylo settings set --ask-password (or "
                               "--password-stdin)"
                             : "log on with a password: pylo settings set --explicit-login yes "
                               "--user NAME --ask-password";
    }
    return std::string();
}

// What every command gets: its parsed line, the manager with the settings
// loaded (except for the commands that need none), and the streams.
struct Context {
    const std::string& name;
    const CommandLine& line;
    const std::string& subKey;
    PyloManager& manager;
    std::ostream& out;
    std::ostream& err;

    // Writes the error line, with what to do about it when there is advice.
    int Fail(int code, const std::string& what, const Chaine& why = Chaine()) const {
        err << "pylo: " << name << ": " << what;
        // A reason may quote a server's answer: shown as received text.
        if (!why.IsEmpty()) err << ": " << Shown(why);
        EMapi::MapiManager provider;
        Chaine unknown;
        const bool tokens = manager.CurrentProvider(provider, unknown) &&
                            provider.AuthMode() == EMapi::MapiManager::Auth::OAuth2;
        const std::string advice = Advice(why, manager.UseExplicitLogin(), tokens);
        if (!advice.empty()) err << "; " << advice;
        err << "\n";
        return code;
    }
};

struct Command {
    const char* name;
    const char* synopsis;
    const char* summary;
    const char* details;  // more, for the command's own help; may be empty
    std::vector<OptionSpec> options;
    bool operands;
    bool needsSettings;
    int (*run)(const Context&);
};

// The identity options, given before the command.
const std::vector<OptionSpec> kIdentityOptions = {
    {"app", "NAME", "the application's short name (PYLO_APP; default pylo)"},
    {"site", "NAME", "this site's name (PYLO_SITE; default: the computer's name)"},
    {"folder", "NAME", "the company folder open here (PYLO_FOLDER)"},
    {"society-id", "ID", "the publisher's id, which starts the subject marker (PYLO_SOCIETY_ID)"},
    {"society-name", "NAME", "the publisher's name in the warning (PYLO_SOCIETY_NAME)"},
    {"sub-key", "NAME", "the section of the settings (PYLO_SUB_KEY; default Pylo)"},
};

struct PartyField {
    const char* suffix;
    PyloCriteria key;
};
constexpr PartyField kPartyFields[] = {
    {"name", CriteriaName},     {"address", CriteriaAddress}, {"site", CriteriaSite},
    {"folder", CriteriaFolder}, {"app", CriteriaApp},
};

std::vector<OptionSpec> CriteriaOptions() {
    std::vector<OptionSpec> options = {
        {"own-folder", nullptr, "only messages to this company folder"},
        {"own-app", nullptr, "only messages to this application"},
        {"data", "LIST", "only these Data values (items separated by \";\", \"#\" for none)"},
        {"reference", "LIST", "only these References"},
        {"sender-name", "LIST", "only from these display names"},
        {"sender-address", "LIST", "only from these addresses (the From of a mail can be forged)"},
        {"sender-site", "LIST", "only from these sites (\"#\" for this one)"},
        {"sender-folder", "LIST", "only from these company folders (\"#\" for this one)"},
        {"sender-app", "LIST", "only from these applications (\"#\" for this one)"},
        {"recipient-name", "LIST", "only to these display names"},
        {"recipient-address", "LIST", "only to these addresses"},
        {"recipient-site", "LIST", "only to these sites (\"#\" for this one)"},
        {"recipient-folder", "LIST", "only to these company folders (\"#\" for this one)"},
        {"recipient-app", "LIST", "only to these applications (\"#\" for this one)"},
        {"signer", "LIST", "only signed by these domains (DKIM; \"#\" for any signer)"},
    };
    return options;
}

void ApplyCriteria(const CommandLine& line, PyloManager& manager) {
    manager.ResetCriteria(line.Has("own-folder"), line.Has("own-app"));
    if (line.Has("data")) manager.SetDataCriteria(FromUtf8(line.Value("data")));
    if (line.Has("reference")) manager.SetReferenceCriteria(FromUtf8(line.Value("reference")));
    if (line.Has("signer")) manager.SetSignerCriteria(FromUtf8(line.Value("signer")));
    for (const PartyField& field : kPartyFields) {
        const std::string sender = std::string("sender-") + field.suffix;
        const std::string recipient = std::string("recipient-") + field.suffix;
        if (line.Has(sender)) manager.SetSenderCriteria(field.key, FromUtf8(line.Value(sender)));
        if (line.Has(recipient)) {
            manager.SetRecipientCriteria(field.key, FromUtf8(line.Value(recipient)));
        }
    }
}

std::optional<bool> YesNo(const std::string& value) {
    if (value == "yes" || value == "on" || value == "1" || value == "true") return true;
    if (value == "no" || value == "off" || value == "0" || value == "false") return false;
    return std::nullopt;
}

std::optional<unsigned long> Number(const std::string& text, unsigned long max) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::stoul(text);
    if (value > max) return std::nullopt;
    return value;
}

std::string Party(const PyloRecipient& party) {
    std::string text = Shown(party.Recipient().Name());
    const std::string address = Shown(party.Recipient().Address());
    if (!address.empty()) text += (text.empty() ? "<" : " <") + address + ">";
    std::string place;
    for (const auto& [label, value] : {std::pair<const char*, const Chaine*>{"site", &party.Site()},
                                       {"app", &party.App()},
                                       {"folder", &party.Folder()}}) {
        if (value->IsEmpty()) continue;
        place += (place.empty() ? "" : ", ") + std::string(label) + " " + Shown(*value);
    }
    if (!place.empty()) text += (text.empty() ? "" : "  ") + ("(" + place + ")");
    return text.empty() ? "-" : text;
}

// The names the data files were sent under, in the order of GetFiles, made
// safe to create in a directory of the user's as the session's own files are
// (the last path component only, no control bytes, never hidden, "." or "..").
std::vector<std::string> FileNames(const PyloMsg& msg) {
    std::vector<std::string> names;
    for (const EMapi::EAttachedFile& file : msg.GetMessage().Attachments()) {
        if (file.DisplayName().EqualsNoCase("PYLO.ini")) continue;
        // The display name is Windows-1252 text; the file name is UTF-8.
        const std::string utf8 = ToUtf8(file.DisplayName());
        names.push_back(EMapi::PrivateDirectory::SafeName(
            Chaine(utf8.data(), static_cast<std::uint32_t>(utf8.size()))));
    }
    return names;
}

// A path in directory for name that names nothing yet: "name", else
// "stem (2).ext", "stem (3).ext", ...
fs::path FreePath(const fs::path& directory, const std::string& name) {
    fs::path candidate = directory / name;
    const fs::path stem = fs::path(name).stem();
    const fs::path extension = fs::path(name).extension();
    for (int n = 2; fs::exists(fs::symlink_status(candidate)); ++n) {
        candidate =
            directory / (stem.string() + " (" + std::to_string(n) + ")" + extension.string());
    }
    return candidate;
}

// Makes directory, and those of its parents that are missing, each with mode
// 0700 (less the umask): what fetch writes is for this user alone. True when
// directory is a directory in the end; else false, with the reason in why_r.
bool MakeDirectories(const fs::path& directory, std::string& why_r) {
    fs::path made;
    for (const fs::path& part : directory) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            why_r = std::strerror(errno);
            return false;
        }
    }
    std::error_code error;
    if (fs::is_directory(directory, error)) return true;
    why_r = "not a directory";
    return false;
}

// Copies from into a new file to (never over an existing one); false with
// the reason in why_r.
bool CopyNew(const fs::path& from, const fs::path& to, std::string& why_r) {
    std::error_code error;
    if (!fs::copy_file(from, to, fs::copy_options::none, error)) {
        why_r = error.message();
        return false;
    }
    return true;
}

int RunSend(const Context& c) {
    const CommandLine& line = c.line;
    if (!line.Has("to")) return c.Fail(PyloCommand::kUsage, "--to ADDRESS is needed");
    for (const std::string& file : line.Operands()) {
        std::error_code error;
        if (!fs::is_regular_file(file, error)) {
            return c.Fail(PyloCommand::kUsage, "\"" + file + "\" is not a file");
        }
    }
    PyloMsg msg;
    PyloRecipient& to = msg.Recipient();
    to.Set(FromUtf8(line.Value("to-name")), FromUtf8(line.Value("to")),
           FromUtf8(line.Value("to-code")), FromUtf8(line.Value("to-site")),
           line.Has("to-app") ? FromUtf8(line.Value("to-app")) : to.App(),
           line.Has("to-folder") ? FromUtf8(line.Value("to-folder")) : to.Folder());
    msg.Data() = FromUtf8(line.Value("data"));
    msg.Reference() = FromUtf8(line.Value("reference"));
    if (line.Has("version")) {
        const std::optional<unsigned long> version = Number(line.Value("version"), 0xFFFFFFFFUL);
        if (!version)
            return c.Fail(PyloCommand::kUsage, "--version takes a number up to 4294967295");
        msg.Version() = static_cast<std::uint32_t>(*version);
    }
    msg.SetSubject(FromUtf8(line.Value("subject")));
    std::string text = line.Value("text");
    if (line.Has("text-file")) {
        const std::string path = line.Value("text-file");
        std::ifstream in;
        if (path != "-") in.open(path, std::ios::binary);
        std::istream& source = path == "-" ? std::cin : in;
        if (path != "-" && !in)
            return c.Fail(PyloCommand::kUsage, "\"" + path + "\" cannot be read");
        // A FIFO or a process substitution is fine, but a device such as
        // /dev/zero never ends: the text is read up to its limit only.
        text.clear();
        char buffer[65536];
        while (text.size() <= kMaxTextBytes && source.read(buffer, sizeof buffer).gcount() > 0) {
            text.append(buffer, static_cast<std::size_t>(source.gcount()));
        }
        if (text.size() > kMaxTextBytes) {
            return c.Fail(PyloCommand::kUsage, "the text of \"" + path + "\" is longer than " +
                                                   std::to_string(kMaxTextBytes >> 20) + " MiB");
        }
    }
    msg.SetBody(FromUtf8(text));
    for (const std::string& file : line.Operands()) {
        msg.AddFile(Chaine(file.data(), static_cast<std::uint32_t>(file.size())), false);
    }
    if (!c.manager.SendMessage(msg)) {
        return c.Fail(PyloCommand::kFailed, "the message was not sent", c.manager.LastError());
    }
    c.out << "sent to " << line.Value("to") << ": \"" << ToUtf8(msg.GetSubject()) << "\" with "
          << line.Operands().size() << (line.Operands().size() == 1 ? " file" : " files") << "\n";
    return PyloCommand::kOk;
}

// Whether the manager's last ParseIncoming or GetMessage failed as a whole
// (the session could not be opened, the walk stopped), rather than only
// passing over some mails: LastError then says more than why the last of
// them was skipped.
bool OperationFailed(const PyloManager& manager) {
    const pylo::FAssociative<Chaine, Chaine>& skipped = manager.SkippedMails();
    if (manager.LastError().IsEmpty()) return false;
    return skipped.Count() == 0 ||
           !manager.LastError().Equals(skipped.ValueAt(skipped.Count() - 1));
}

// Names on standard error, with its reason, each mail that the manager's last
// ParseIncoming or GetMessage passed over; whether there was one.
bool ReportSkipped(const Context& c) {
    const pylo::FAssociative<Chaine, Chaine>& skipped = c.manager.SkippedMails();
    for (std::uint32_t i = 0; i < skipped.Count(); ++i) {
        c.Fail(PyloCommand::kSkipped, "the mail \"" + Shown(skipped.KeyAt(i)) + "\" was skipped",
               skipped.ValueAt(i));
    }
    return skipped.Count() != 0;
}

// Names on standard error, with its reason, each mail that the manager's last
// ParseIncoming or GetMessage refused for its signature. A refusal is the
// partners file at work, not a failure of the run: the exit code stays.
void ReportRefused(const Context& c) {
    const pylo::FAssociative<Chaine, Chaine>& refused = c.manager.RefusedMails();
    for (std::uint32_t i = 0; i < refused.Count(); ++i) {
        c.err << "pylo: " << c.name << ": the mail \"" << Shown(refused.KeyAt(i))
              << "\" was refused: " << Shown(refused.ValueAt(i)) << "\n";
    }
}

// Who signed msg, as poll and fetch print it.
std::string SignerOf(const PyloMsg& msg) {
    return msg.Signer().IsEmpty() ? std::string() : Shown(msg.Signer());
}

// The pending messages of a scan, one by one, and what became of the mails
// passed over on the way. The exit code of the run so far is kept in status:
// kFailed wins over kSkipped, which wins over kOk.
class Incoming {
public:
    explicit Incoming(const Context& c) : c_(c) {}

    // Scans with the line's criteria (force: whatever the polling settings
    // say). False when there is nothing to go on with: the scan failed and
    // nothing is pending.
    bool Scan(bool force) {
        ApplyCriteria(c_.line, c_.manager);
        // What `pylo status` reports on.
        c_.manager.SetPublishStatus(true);
        bool pending;
        {
            const ScanProgress progress("scanning the mailbox");
            pending = c_.manager.ParseIncoming(force);
        }
        Note(ReportSkipped(c_) ? PyloCommand::kSkipped : PyloCommand::kOk);
        ReportRefused(c_);
        if (OperationFailed(c_.manager)) {
            Note(c_.Fail(PyloCommand::kFailed, "the mailbox cannot be scanned",
                         c_.manager.LastError()));
            return pending;
        }
        return true;
    }

    // The next pending message; false when there is none left, or they cannot
    // be read.
    bool Next(PyloMsg& msg) {
        const bool got = c_.manager.GetMessage(msg);
        Note(ReportSkipped(c_) ? PyloCommand::kSkipped : PyloCommand::kOk);
        ReportRefused(c_);
        if (!got && OperationFailed(c_.manager)) {
            Note(c_.Fail(PyloCommand::kFailed, "the pending messages cannot be read",
                         c_.manager.LastError()));
        }
        return got;
    }

    void Note(int code) {
        if (code == PyloCommand::kFailed || status_ == PyloCommand::kOk) status_ = code;
    }
    int Status() const { return status_; }

private:
    const Context& c_;
    int status_ = PyloCommand::kOk;
};

int RunPoll(const Context& c) {
    Incoming incoming(c);
    if (!incoming.Scan(c.line.Has("force"))) return incoming.Status();
    int count = 0;
    for (;;) {
        PyloMsg msg;
        if (!incoming.Next(msg)) break;
        ++count;
        const std::size_t files = FileNames(msg).size();
        const std::string signer = SignerOf(msg);
        c.out << Shown(msg.Reference()) << "\t" << Shown(msg.Data()) << "\t" << Party(msg.Sender())
              << "\t" << Shown(msg.GetSubject()) << "\t" << files
              << (files == 1 ? " file" : " files") << "\t"
              << (signer.empty() ? "not signed" : "signed by " + signer) << "\n";
        msg.DropFiles();
    }
    c.out << count << (count == 1 ? " message pending\n" : " messages pending\n");
    return incoming.Status();
}

// What fetch and watch check of their options: the directory they save
// into (made when missing) and the limit. A usage error's exit code, or kOk.
int FetchOptions(const Context& c, fs::path& into_r, std::optional<unsigned long>& limit_r) {
    const CommandLine& line = c.line;
    if (!line.Has("into")) return c.Fail(PyloCommand::kUsage, "--into DIRECTORY is needed");
    if (line.Has("delete") && line.Has("discard")) {
        return c.Fail(PyloCommand::kUsage, "--delete and --discard exclude each other");
    }
    into_r = line.Value("into");
    std::string why;
    if (into_r.empty() || !MakeDirectories(into_r, why)) {
        return c.Fail(PyloCommand::kUsage, "\"" + into_r.string() + "\" is not a directory" +
                                               (why.empty() ? "" : ": " + why));
    }
    if (line.Has("limit")) {
        limit_r = Number(line.Value("limit"), 1000000000UL);
        if (!limit_r) return c.Fail(PyloCommand::kUsage, "--limit takes a number");
    }
    return PyloCommand::kOk;
}

// Prints the message got as the number-th of the run, saves its data files
// into into, then deletes it, sets it aside, or leaves it (fetch without
// --delete or --discard).
void FetchOne(const Context& c, Incoming& incoming, PyloMsg& msg, unsigned long number,
              const fs::path& into, bool discard) {
    std::error_code error;
    c.out << "message " << number << "\n"
          << "  from:      " << Party(msg.Sender()) << "\n"
          << "  to:        " << Party(msg.Recipient()) << "\n"
          << "  data:      " << Shown(msg.Data()) << "\n"
          << "  reference: " << Shown(msg.Reference()) << "\n"
          << "  version:   " << msg.Version() << "\n"
          << "  subject:   " << Shown(msg.GetSubject()) << "\n"
          << "  signer:    " << (SignerOf(msg).empty() ? "none" : SignerOf(msg)) << "\n";
    const pylo::PTableau<Chaine> lines = pylo::SplitLines(msg.GetBody());
    for (std::uint32_t i = 0; i < lines.Size(); ++i) {
        if (i + 1 == lines.Size() && lines[i].IsEmpty()) break;  // after the last line end
        c.out << "  text:      " << Shown(lines[i]) << "\n";
    }
    const std::vector<std::string> names = FileNames(msg);
    const pylo::PTableau<Chaine> paths = msg.GetFiles(false);
    bool saved = names.size() == paths.Size();
    for (std::uint32_t i = 0; saved && i < paths.Size(); ++i) {
        const fs::path target = FreePath(into, names[i]);
        std::string why;
        if (!CopyNew(fs::path(std::string(paths[i].Text(), paths[i].Length())), target, why)) {
            c.Fail(PyloCommand::kFailed, "\"" + target.string() + "\" cannot be written",
                   FromUtf8(why));
            saved = false;
            break;
        }
        c.out << "  file:      " << Shown(FromUtf8(target.string())) << " ("
              << fs::file_size(target, error) << " bytes)\n";
    }
    msg.DropFiles();
    if (!saved) {
        // Its files are not all saved: the mail stays in the mailbox.
        incoming.Note(PyloCommand::kFailed);
        c.out << "  kept: not every file could be saved\n";
    } else if (c.line.Has("delete")) {
        if (c.manager.DeleteMessage(msg)) {
            c.out << "  deleted from the mailbox\n";
        } else {
            incoming.Note(
                c.Fail(PyloCommand::kFailed, "the mail cannot be deleted", c.manager.LastError()));
        }
    } else if (discard) {
        c.manager.DiscardMessage(msg);
        c.out << "  set aside\n";
    } else {
        c.out << "  kept in the mailbox\n";
    }
}

int RunFetch(const Context& c) {
    fs::path into;
    std::optional<unsigned long> limit;
    if (const int usage = FetchOptions(c, into, limit); usage != PyloCommand::kOk) return usage;
    Incoming incoming(c);
    if (!incoming.Scan(c.line.Has("force"))) return incoming.Status();
    unsigned long fetched = 0;
    while (!limit || fetched < *limit) {
        PyloMsg msg;
        if (!incoming.Next(msg)) break;
        FetchOne(c, incoming, msg, ++fetched, into, c.line.Has("discard"));
    }
    c.out << fetched << (fetched == 1 ? " message fetched\n" : " messages fetched\n");
    return incoming.Status();
}

// The signal that ends a watch; 0 while none came.
volatile std::sig_atomic_t watchSignal = 0;

extern "C" void OnWatchSignal(int signal) {
    watchSignal = signal;
    PyloManager::StopWaiting();
}

// SIGINT and SIGTERM end the watch while it lasts: they stop the wait at
// once, and a fetch after the message at hand. The handlers before are put
// back at its end.
class WatchSignals {
public:
    WatchSignals() {
        watchSignal = 0;
        struct sigaction on {};
        on.sa_handler = &OnWatchSignal;
        sigemptyset(&on.sa_mask);
        ::sigaction(SIGINT, &on, &int_);
        ::sigaction(SIGTERM, &on, &term_);
    }
    ~WatchSignals() {
        ::sigaction(SIGINT, &int_, nullptr);
        ::sigaction(SIGTERM, &term_, nullptr);
        PyloManager::StopWaiting(false);
    }
    WatchSignals(const WatchSignals&) = delete;
    WatchSignals& operator=(const WatchSignals&) = delete;

    static bool Came() { return watchSignal != 0; }

private:
    struct sigaction int_ {};
    struct sigaction term_ {};
};

int RunWatch(const Context& c) {
    fs::path into;
    std::optional<unsigned long> limit;
    if (const int usage = FetchOptions(c, into, limit); usage != PyloCommand::kOk) return usage;
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> end;
    if (c.line.Has("for")) {
        const std::optional<unsigned long> seconds = Number(c.line.Value("for"), 100000000UL);
        if (!seconds) return c.Fail(PyloCommand::kUsage, "--for takes a number of seconds");
        end = Clock::now() + std::chrono::seconds(*seconds);
    }
    const WatchSignals signals;
    Incoming incoming(c);
    unsigned long fetched = 0;
    auto over = [&] {
        return WatchSignals::Came() || (limit && fetched >= *limit) ||
               (end && Clock::now() >= *end);
    };
    bool mayHaveCome = true;  // the first round scans in any case
    while (!over()) {
        if (mayHaveCome && incoming.Scan(true)) {
            while (!over()) {
                PyloMsg msg;
                if (!incoming.Next(msg)) break;
                // Set aside without --delete: each message once per run.
                FetchOne(c, incoming, msg, ++fetched, into, true);
            }
            c.out.flush();
        }
        if (over()) break;
        // At most an hour at a time; the wait renews what the server lets
        // last only so long by itself.
        unsigned long seconds = 3600;
        if (end) {
            const auto left = std::chrono::ceil<std::chrono::seconds>(*end - Clock::now());
            seconds = std::min<unsigned long>(
                seconds, static_cast<unsigned long>(std::max<long long>(left.count(), 0)));
        }
        mayHaveCome = c.manager.WaitForIncoming(seconds);
    }
    c.out << fetched << (fetched == 1 ? " message fetched\n" : " messages fetched\n");
    return incoming.Status();
}

std::string Flag(bool value) {
    return value ? "yes" : "no";
}

// The signing key's selector as the settings give them.
std::string Selector(const PyloManager& m) {
    return m.SigningSelector().IsEmpty() ? PyloManager::kDefaultSelector
                                         : ToUtf8(m.SigningSelector());
}

int RunSettingsShow(const Context& c) {
    const PyloManager& m = c.manager;
    c.out << "provider:        "
          << (m.Provider().IsEmpty() ? "(the default)" : ToUtf8(m.Provider())) << "\n"
          << "explicit login:  " << Flag(m.UseExplicitLogin()) << "\n"
          << "user:            " << ToUtf8(m.UserName()) << "\n"
          << "password:        " << (m.Password().IsEmpty() ? "not set" : "set (sealed)") << "\n"
          << "keep connected:  " << Flag(m.KeepConnected()) << "\n"
          << "check every:     " << m.CheckTime() << " s" << (m.CheckTime() == 0 ? " (off)" : "")
          << "\n"
          << "check on start:  " << Flag(m.CheckOnStart()) << "\n"
          << "auto refresh:    " << Flag(m.AutoRefresh()) << "\n"
          << "sign:            " << Flag(m.Signing()) << "\n"
          << "sign domain:     "
          << (m.SigningDomain().IsEmpty() ? "(the sender's)" : ToUtf8(m.SigningDomain())) << "\n"
          << "sign selector:   " << Selector(m) << "\n"
          << "signing key:     "
          << (m.SigningKey().IsEmpty() ? "none"
                                       : std::string(m.SigningKey().KindName()) + " (sealed)")
          << "\n"
          << "dns keys:        " << Flag(m.DnsKeys()) << "\n"
          << "dns server:      "
          << (m.DnsServer().IsEmpty() ? "(the system's)" : ToUtf8(m.DnsServer())) << "\n";
    // Only for a provider that takes tokens, whose sign-in replaces the
    // password.
    EMapi::MapiManager provider;
    Chaine why;
    if (m.CurrentProvider(provider, why) &&
        provider.AuthMode() == EMapi::MapiManager::Auth::OAuth2) {
        c.out << "oauth sign-in:   "
              << (m.OAuthSignedIn() ? "signed in (sealed)" : "none (sign in with: pylo login)")
              << "\n";
    }
    return PyloCommand::kOk;
}

int RunSettingsSet(const Context& c) {
    const CommandLine& line = c.line;
    PyloManager& m = c.manager;
    bool keep = m.KeepConnected();
    bool explicitLogin = m.UseExplicitLogin();
    bool onStart = m.CheckOnStart();
    bool refresh = m.AutoRefresh();
    unsigned long checkTime = m.CheckTime();
    for (const auto& [option, target] : {std::pair<const char*, bool*>{"keep-connected", &keep},
                                         {"explicit-login", &explicitLogin},
                                         {"check-on-start", &onStart},
                                         {"auto-refresh", &refresh}}) {
        if (!line.Has(option)) continue;
        const std::optional<bool> value = YesNo(line.Value(option));
        if (!value)
            return c.Fail(PyloCommand::kUsage, std::string("--") + option + " takes yes or no");
        *target = *value;
    }
    if (line.Has("check-time")) {
        const std::optional<unsigned long> seconds = Number(line.Value("check-time"), 0xFFFFFFFFUL);
        if (!seconds) return c.Fail(PyloCommand::kUsage, "--check-time takes seconds, 0 for none");
        checkTime = *seconds;
    }
    const int passwordSources = (line.Has("password-stdin") ? 1 : 0) +
                                (line.Has("ask-password") ? 1 : 0) +
                                (line.Has("no-password") ? 1 : 0);
    if (passwordSources > 1) {
        return c.Fail(PyloCommand::kUsage,
                      "--password-stdin, --ask-password and --no-password exclude each other");
    }
    if (line.Has("provider")) {
        const Chaine provider = FromUtf8(line.Value("provider"));
        EMapi::EMapiSetting installed;
        installed.ReadSettings();
        if (!provider.IsEmpty() && installed.Find(provider) == nullptr) {
            return c.Fail(PyloCommand::kUsage, "no mail provider is called \"" +
                                                   line.Value("provider") +
                                                   "\" (see pylo providers)");
        }
        m.SetProvider(provider);
    }
    Chaine user = line.Has("user") ? FromUtf8(line.Value("user")) : m.UserName();
    Chaine password = m.Password();
    if (line.Has("no-password")) password = Chaine();
    if (line.Has("password-stdin") || line.Has("ask-password")) {
        std::string typed;
        std::string why;
        if (!ReadPassword(line.Has("password-stdin"), typed, why)) {
            return c.Fail(PyloCommand::kUsage, "no password: " + why);
        }
        password = FromUtf8(typed);
        Wipe(typed);
    }
    bool sign = m.Signing();
    if (line.Has("sign")) {
        const std::optional<bool> value = YesNo(line.Value("sign"));
        if (!value) return c.Fail(PyloCommand::kUsage, "--sign takes yes or no");
        sign = *value;
    }
    const Chaine domain =
        line.Has("sign-domain") ? FromUtf8(line.Value("sign-domain")) : m.SigningDomain();
    const Chaine selector =
        line.Has("sign-selector") ? FromUtf8(line.Value("sign-selector")) : m.SigningSelector();
    if (!m.SetSigning(sign, domain, selector)) {
        return c.Fail(PyloCommand::kUsage,
                      "--sign-domain and --sign-selector take plain DNS names");
    }
    bool dnsKeys = m.DnsKeys();
    if (line.Has("dns-keys")) {
        const std::optional<bool> value = YesNo(line.Value("dns-keys"));
        if (!value) return c.Fail(PyloCommand::kUsage, "--dns-keys takes yes or no");
        dnsKeys = *value;
    }
    const Chaine dnsServer =
        line.Has("dns-server") ? FromUtf8(line.Value("dns-server")) : m.DnsServer();
    if (!m.SetDnsKeys(dnsKeys, dnsServer)) {
        return c.Fail(PyloCommand::kUsage,
                      "--dns-server takes an IPv4 address with an optional port, or nothing");
    }
    if (sign && m.SigningKey().IsEmpty()) {
        c.err << "pylo: settings set: signing is on, but there is no signing key yet: "
                 "nothing is sent until there is one (pylo keys new)\n";
    }
    m.SetCheckInfos(onStart, refresh, checkTime);
    m.SetLoginInfos(keep, explicitLogin, user, password);
    if (!m.SaveSettings()) {
        return c.Fail(
            PyloCommand::kSettings,
            "the settings cannot be written (nor a password sealed) in the settings store");
    }
    c.out << "settings saved\n";
    return PyloCommand::kOk;
}

int RunStatus(const Context& c) {
    std::uint32_t intervals = 3;
    if (c.line.Has("intervals")) {
        const std::optional<unsigned long> n = Number(c.line.Value("intervals"), 1000000UL);
        if (!n || *n == 0) return c.Fail(PyloCommand::kUsage, "--intervals takes a number from 1");
        intervals = static_cast<std::uint32_t>(*n);
    }
    std::uint64_t maxAge = 0;
    if (c.line.Has("max-age")) {
        const std::optional<unsigned long> seconds = Number(c.line.Value("max-age"), 0xFFFFFFFFUL);
        if (!seconds) return c.Fail(PyloCommand::kUsage, "--max-age takes seconds");
        maxAge = *seconds;
    }
    const Chaine path = PyloStatus::PathFor(FromUtf8(c.subKey));
    PyloStatus status;
    const PyloStatus::LoadResult loaded = PyloStatus::Load(path, status);
    if (loaded == PyloStatus::LoadResult::kFailed) {
        return c.Fail(PyloCommand::kSettings,
                      "the status file \"" + ToUtf8(path) + "\" cannot be read");
    }
    const StatusReport report(c.subKey, status, loaded == PyloStatus::LoadResult::kRead,
                              ETimeStamp::Now(), intervals, maxAge);
    c.out << (c.line.Has("json") ? report.Json() : report.Text(&Shown));
    return report.GetState();
}

int RunProviders(const Context& c) {
    EMapi::EMapiSetting installed;
    if (!installed.ReadSettings()) {
        return c.Fail(PyloCommand::kFailed,
                      "no mail provider: neither the providers files nor a "
                      "data directory for the built-in one");
    }
    const pylo::PTableau<EMapi::MapiManager>& providers = installed.Managers();
    const Chaine defaultName = installed.DefaultManager();
    for (std::uint32_t i = 0; i < providers.Size(); ++i) {
        const EMapi::MapiManager& p = providers[i];
        const bool isDefault = !defaultName.IsEmpty() && p.Name().Equals(defaultName);
        c.out << (isDefault ? "* " : "  ") << ToUtf8(p.Name()) << "\n"
              << "    store:     " << ToUtf8(p.StoreUrl()) << "\n"
              << "    transport: " << ToUtf8(p.Transport()) << "\n"
              << "    login:     " << (p.NeedLogin() ? "needed" : "not needed") << "\n";
    }
    c.out << "(* the default; files: " << ToUtf8(EMapi::EMapiSetting::SystemProvidersFile()) << ", "
          << ToUtf8(EMapi::EMapiSetting::UserProvidersFile()) << ")\n";
    return PyloCommand::kOk;
}

int RunLoginTest(const Context& c) {
    const PyloManager& m = c.manager;
    EMapi::EMapiSetting installed;
    installed.ReadSettings();
    Chaine name = c.line.Has("provider") ? FromUtf8(c.line.Value("provider")) : m.Provider();
    if (name.IsEmpty()) name = installed.DefaultManager();
    const EMapi::MapiManager* provider = installed.Find(name);
    if (provider == nullptr) {
        return c.Fail(PyloCommand::kUsage, "no mail provider is called \"" + ToUtf8(name) + "\"");
    }
    Chaine why;
    ScanProgress progress("logging on to " + Shown(provider->StoreUrl()));
    const bool ok = provider->LoginIsOk(!m.UseExplicitLogin(), m.UserName(), m.Password(), &why,
                                        m.OAuthSignIn());
    progress.Clear();
    if (!ok) {
        return c.Fail(PyloCommand::kFailed,
                      "the login to \"" + ToUtf8(provider->Name()) + "\" failed", why);
    }
    c.out << "the login to \"" << ToUtf8(provider->Name()) << "\" works\n";
    return PyloCommand::kOk;
}

// A private key's file: a regular file (not followed through a link) of at
// most 64 KiB, read whole into pem_r (which the caller wipes).
bool ReadKeyFile(const std::string& path, std::string& pem_r) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    pem_r.assign(static_cast<std::size_t>(st.st_size), '\0');
    const ssize_t n = ::read(fd, pem_r.data(), pem_r.size());
    ::close(fd);
    if (n == st.st_size) return true;
    Wipe(pem_r);
    return false;
}

// Signs in with the provider's OAuth 2.0 grant: a person's device flow, or
// the installation's own secret or assertion key.
int RunLogin(const Context& c) {
    PyloManager& m = c.manager;
    EMapi::MapiManager provider;
    Chaine why;
    if (!m.CurrentProvider(provider, why)) return c.Fail(PyloCommand::kUsage, ToUtf8(why));
    const std::string name = ToUtf8(provider.Name());
    if (provider.AuthMode() != EMapi::MapiManager::Auth::OAuth2) {
        return c.Fail(
            PyloCommand::kUsage,
            "\"" + name + "\" signs in with a password: pylo settings set --ask-password");
    }
    const bool fromStdin = c.line.Has("client-secret-stdin");
    const bool unattended = provider.OAuthGrant() == EMapi::MapiManager::Grant::ClientCredentials;
    if (c.line.Has("assertion-key") && (fromStdin || !unattended)) {
        return c.Fail(PyloCommand::kUsage,
                      "--assertion-key goes alone, and only with grant = client-credentials");
    }
    if (unattended && !fromStdin && !c.line.Has("assertion-key")) {
        return c.Fail(PyloCommand::kUsage,
                      "this installation signs in by itself: give --assertion-key FILE or "
                      "--client-secret-stdin");
    }
    if (fromStdin || c.line.Has("assertion-key")) {
        std::string secret, pem, problem;
        if (fromStdin && !ReadPassword(true, secret, problem)) {
            return c.Fail(PyloCommand::kUsage, "no client secret: " + problem);
        }
        if (!fromStdin && !ReadKeyFile(c.line.Value("assertion-key"), pem)) {
            return c.Fail(PyloCommand::kUsage,
                          "\"" + c.line.Value("assertion-key") + "\" is not a key file to read");
        }
        const bool kept = m.SetOAuthSecrets(secret, pem);
        Wipe(secret);
        Wipe(pem);
        if (!kept) {
            return c.Fail(PyloCommand::kSettings,
                          "the secret cannot be sealed or written into the settings store");
        }
        c.out << "the " << (fromStdin ? "client secret" : "assertion key")
              << " is stored (sealed)\n";
    }
    if (!unattended) {
        EMapi::OAuthSignIn::DeviceCode code;
        if (!m.StartOAuthSignIn(code, why)) {
            return c.Fail(PyloCommand::kFailed, "the sign-in to \"" + name + "\" cannot start",
                          why);
        }
        c.out << "To sign in to \"" << name << "\", open " << code.verificationUri
              << "\nand enter the code " << code.userCode << "\n";
        if (!code.verificationUriComplete.empty()) {
            c.out << "(or open " << code.verificationUriComplete << ")\n";
        }
        c.out << "Waiting for the approval..." << std::endl;
        std::int64_t wait = code.expiresIn;
        if (c.line.Has("wait")) {
            char* end = nullptr;
            const std::string text = c.line.Value("wait");
            wait = std::strtoll(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || wait <= 0) {
                return c.Fail(PyloCommand::kUsage, "--wait takes a number of seconds above 0");
            }
        }
        if (!m.FinishOAuthSignIn(wait, why)) {
            return c.Fail(PyloCommand::kFailed, "the sign-in to \"" + name + "\" failed", why);
        }
        c.out << "signed in to \"" << name << "\"; the sign-in is kept sealed in the settings\n";
    }
    return PyloCommand::kOk;
}

// The public half of the signing key, as it is published.
void ShowPublicKey(const Context& c) {
    const PyloManager& m = c.manager;
    const EMapi::DkimKey& key = m.SigningKey();
    const Chaine selector = FromUtf8(Selector(m));
    c.out << "kind:      " << key.KindName() << "\n"
          << "selector:  " << Selector(m) << "\n"
          << "domain:    "
          << (m.SigningDomain().IsEmpty() ? "(the domain of the address mail is sent from)"
                                          : ToUtf8(m.SigningDomain()))
          << "\n"
          << "signing:   " << Flag(m.Signing()) << "\n"
          << "record:    " << key.Record() << "\n";
    if (m.SigningDomain().IsEmpty()) {
        c.out << "(name the domain with pylo settings set --sign-domain DOMAIN to see the DNS\n"
                 " line and the partners line)\n";
        return;
    }
    c.out << "dns:       " << key.TxtRecord(selector, m.SigningDomain()) << "\n"
          << "partners:  " << key.PartnersLine(selector, m.SigningDomain()) << "\n";
}

int RunKeysNew(const Context& c) {
    PyloManager& m = c.manager;
    if (!m.SigningKey().IsEmpty() && !c.line.Has("replace")) {
        return c.Fail(PyloCommand::kUsage,
                      "there is a signing key already; --replace makes a new one in its place "
                      "(its partners then need the new public key)");
    }
    const bool rsa = c.line.Has("rsa");
    if (!m.NewSigningKey(rsa ? EMapi::DkimKey::Kind::Rsa : EMapi::DkimKey::Kind::Ed25519)) {
        return c.Fail(PyloCommand::kFailed, "no key could be made");
    }
    if (!m.SaveSettings()) {
        return c.Fail(PyloCommand::kSettings,
                      "the key cannot be sealed or written into the settings store");
    }
    c.out << "a new signing key is saved (sealed)\n";
    ShowPublicKey(c);
    return PyloCommand::kOk;
}

int RunKeysShow(const Context& c) {
    if (c.manager.SigningKey().IsEmpty()) {
        return c.Fail(PyloCommand::kFailed, "there is no signing key (make one: pylo keys new)");
    }
    ShowPublicKey(c);
    return PyloCommand::kOk;
}

int RunKeysExport(const Context& c) {
    const EMapi::DkimKey& key = c.manager.SigningKey();
    if (key.IsEmpty()) return c.Fail(PyloCommand::kFailed, "there is no signing key to export");
    if (!c.line.Has("private")) {
        return c.Fail(PyloCommand::kUsage, "--private FILE names the new file for the key");
    }
    const std::string path = c.line.Value("private");
    // A new file of this user alone: never one that exists, nor through a
    // symbolic link, so no one else can have it open or read it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return c.Fail(PyloCommand::kFailed, "\"" + path + "\" cannot be made",
                      FromUtf8(std::strerror(errno)));
    }
    const std::string_view pem = key.Pem();
    bool ok = ::fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; ok && done < pem.size();) {
        const ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        return c.Fail(PyloCommand::kFailed, "\"" + path + "\" cannot be written");
    }
    c.out << "the private key is in " << path << " (mode 0600); keep it as secret as the "
          << "password\n";
    return PyloCommand::kOk;
}

int RunKeysImport(const Context& c) {
    PyloManager& m = c.manager;
    if (!c.line.Has("private")) {
        return c.Fail(PyloCommand::kUsage, "--private FILE names the file of the key");
    }
    const std::string path = c.line.Value("private");
    std::string pem;
    if (!ReadKeyFile(path, pem)) {
        return c.Fail(PyloCommand::kUsage, "\"" + path + "\" is not a key file to read");
    }
    EMapi::DkimKey key;
    Chaine why;
    const bool read = EMapi::DkimKey::FromPem(pem, key, why);
    Wipe(pem);
    if (!read) return c.Fail(PyloCommand::kUsage, "\"" + path + "\" holds no signing key", why);
    if (!m.SigningKey().IsEmpty() && !c.line.Has("replace")) {
        return c.Fail(PyloCommand::kUsage,
                      "there is a signing key already; --replace puts this one in its place");
    }
    m.SetSigningKey(key);
    if (!m.SaveSettings()) {
        return c.Fail(PyloCommand::kSettings,
                      "the key cannot be sealed or written into the settings store");
    }
    c.out << "the signing key is imported (sealed)\n";
    ShowPublicKey(c);
    return PyloCommand::kOk;
}

// The user's partners file; empty, with the failure reported, when there is
// no settings directory.
std::string PartnersPath(const Context& c) {
    const Chaine path = EMapi::EMapiSetting::UserPartnersFile();
    if (path.IsEmpty()) c.Fail(PyloCommand::kSettings, "there is no settings directory");
    return std::string(path.Text(), path.Length());
}

int RunPartnerAdd(const Context& c) {
    const CommandLine& line = c.line;
    if (line.Has("record") == line.Has("record-file")) {
        return c.Fail(PyloCommand::kUsage, "give the key with --record or --record-file");
    }
    std::string text = line.Value("record");
    if (line.Has("record-file")) {
        const std::string path = line.Value("record-file");
        std::ifstream in;
        if (path != "-") in.open(path, std::ios::binary);
        std::istream& source = path == "-" ? std::cin : in;
        if (path != "-" && !in)
            return c.Fail(PyloCommand::kUsage, "\"" + path + "\" cannot be read");
        // A record is a few hundred bytes; a zone file's worth is not one.
        constexpr std::size_t kMostBytes = 65536;
        char buffer[4096];
        while (text.size() <= kMostBytes && source.read(buffer, sizeof buffer).gcount() > 0) {
            text.append(buffer, static_cast<std::size_t>(source.gcount()));
        }
        if (text.size() > kMostBytes) return c.Fail(PyloCommand::kUsage, "the record is too long");
    }
    std::string partnersLine;
    Chaine why;
    if (!EMapi::PartnersFile::LineOf(text, line.Value("selector"), line.Value("domain"),
                                     partnersLine, why)) {
        return c.Fail(PyloCommand::kUsage, "that is not a partner's key", why);
    }
    const std::string path = PartnersPath(c);
    if (path.empty()) return PyloCommand::kSettings;
    // The settings directory of a user who has saved no settings yet, made
    // as the settings store makes it: for this user alone.
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string directory = path.substr(0, at);
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) break;
    }
    bool replaced = false;
    if (!EMapi::PartnersFile::Set(path, partnersLine, replaced, why)) {
        return c.Fail(PyloCommand::kFailed, "the partners file cannot be changed", why);
    }
    const std::string name = partnersLine.substr(0, partnersLine.find(' '));
    c.out << "the key " << name << (replaced ? " replaces the one" : " is added to those") << " in "
          << path << "\n";
    return PyloCommand::kOk;
}

int RunPartnerRemove(const Context& c) {
    if (!c.line.Has("domain")) return c.Fail(PyloCommand::kUsage, "--domain names the partner");
    const std::string domain = c.line.Value("domain");
    const std::string path = PartnersPath(c);
    if (path.empty()) return PyloCommand::kSettings;
    int removed = 0;
    Chaine why;
    if (!EMapi::PartnersFile::Remove(path, domain, c.line.Value("selector"), removed, why)) {
        return c.Fail(PyloCommand::kFailed, "the partners file cannot be changed", why);
    }
    if (removed == 0) {
        return c.Fail(PyloCommand::kFailed, "the partners file has no such key of " + domain);
    }
    c.out << removed << (removed == 1 ? " key" : " keys") << " of " << domain << " removed\n";
    return PyloCommand::kOk;
}

int RunPartnerList(const Context& c) {
    const std::string path = PartnersPath(c);
    if (path.empty()) return PyloCommand::kSettings;
    std::vector<EMapi::PartnersFile::Entry> entries;
    Chaine why;
    if (!EMapi::PartnersFile::List(path, entries, why)) {
        return c.Fail(PyloCommand::kFailed, "the partners file cannot be read", why);
    }
    // One line a key: domain, selector and record, a tab between them.
    for (const EMapi::PartnersFile::Entry& entry : entries) {
        c.out << entry.domain << "\t" << entry.selector << "\t" << Shown(FromUtf8(entry.record))
              << "\n";
    }
    return PyloCommand::kOk;
}

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = [] {
        std::vector<OptionSpec> poll = CriteriaOptions();
        poll.insert(poll.begin(),
                    OptionSpec{"force", nullptr, "scan whatever the polling settings say"});
        std::vector<OptionSpec> fetch = poll;
        fetch.insert(
            fetch.begin(),
            {{"into", "DIRECTORY", "where the data files are saved (needed; made if missing)"},
             {"delete", nullptr, "delete each message from the mailbox once saved"},
             {"discard", nullptr, "set each message aside for the rest of this run"},
             {"limit", "N", "fetch at most N messages"}});
        std::vector<OptionSpec> watch = CriteriaOptions();
        watch.insert(
            watch.begin(),
            {{"into", "DIRECTORY", "where the data files are saved (needed; made if missing)"},
             {"delete", nullptr, "delete each message from the mailbox once saved"},
             {"discard", nullptr, "set each message aside for the rest of this run (the default)"},
             {"limit", "N", "end after N messages"},
             {"for", "SECONDS", "end after SECONDS"}});
        return std::vector<Command>{
            {"send",
             "send --to ADDRESS [OPTIONS] [FILE...]",
             "sends a message, with the files as its data files",
             "",
             {{"to", "ADDRESS", "the recipient's mail address (needed)"},
              {"to-name", "NAME", "the recipient's display name"},
              {"to-code", "CODE", "the recipient's code"},
              {"to-site", "SITE", "the recipient's site"},
              {"to-app", "APP", "the recipient's application (default: this one)"},
              {"to-folder", "FOLDER", "the recipient's company folder (default: this one)"},
              {"data", "TEXT", "the operation the message stands for"},
              {"reference", "TEXT", "the message's reference"},
              {"version", "N", "the version (0: none)"},
              {"subject", "TEXT", "the subject, after the marker"},
              {"text", "TEXT", "the text"},
              {"text-file", "FILE", "the text, read from FILE (- for standard input)"}},
             true,
             true,
             &RunSend},
            {"poll", "poll [--force] [CRITERIA]",
             "scans the mailbox and lists the accepted messages",
             "Prints one line per message, a tab between the fields: reference, data, sender,\n"
             "subject, number of files and signer (\"signed by DOMAIN\" or \"not signed\"). A\n"
             "mail refused for its signature is named on standard error with the reason. The\n"
             "messages stay in the mailbox. A new process\n"
             "always scans; --force matters to a host that polls. A mail that cannot be read,\n"
             "or whose files cannot be written, is named on standard error and skipped; the\n"
             "others are listed, and the exit code is 4.",
             poll, false, true, &RunPoll},
            {"fetch", "fetch --into DIRECTORY [--delete | --discard] [--limit N] [CRITERIA]",
             "saves the accepted messages' files and prints them",
             "Saves each data file into DIRECTORY under the name it was sent with (its last\n"
             "path component; an existing file is never overwritten: \"name (2).ext\"), then\n"
             "prints the message. A missing DIRECTORY is made, with mode 0700. A message\n"
             "whose files cannot all be saved stays in the mailbox. A mail that cannot be\n"
             "read, or whose files cannot be written, is named on standard error, skipped and\n"
             "left in the mailbox (exit code 4); the others are fetched.",
             fetch, false, true, &RunFetch},
            {"watch",
             "watch --into DIRECTORY [--delete | --discard] [--limit N] [--for SECONDS] "
             "[CRITERIA]",
             "fetches the accepted messages as they come, until stopped",
             "Fetches as fetch does, then waits for new mail (IMAP IDLE, inotify on a Maildir,\n"
             "else polling at the check time, 60 s when it is 0) and fetches again, until\n"
             "SIGINT or SIGTERM, --limit N messages or --for SECONDS. Without --delete, each\n"
             "message stays in the mailbox and is set aside, so that it comes once per run.\n"
             "A scan that fails is named on standard error and tried again. The exit code is\n"
             "that of the whole run: 0, 1 when something failed, 4 when mails were skipped.",
             watch, false, true, &RunWatch},
            {"settings show",
             "settings show",
             "prints the mail settings (never the password)",
             "",
             {},
             false,
             true,
             &RunSettingsShow},
            {"settings set",
             "settings set [OPTIONS]",
             "changes the mail settings and saves them",
             "The password is read from the terminal (--ask-password) or from standard input\n"
             "(--password-stdin), never from the command line, and stored sealed.",
             {{"provider", "NAME", "the mail provider (see pylo providers; empty: the default)"},
              {"explicit-login", "yes|no", "log on with the user and password below"},
              {"user", "NAME", "the user (the profile) to log on as"},
              {"ask-password", nullptr, "ask the password on the terminal, without echo"},
              {"password-stdin", nullptr,
               "read the password from the first line of standard input"},
              {"no-password", nullptr, "forget the stored password"},
              {"keep-connected", "yes|no", "keep the mail session open between operations"},
              {"check-time", "SECONDS", "scan every SECONDS when polling (0: never)"},
              {"check-on-start", "yes|no", "scan when the company folder changes"},
              {"auto-refresh", "yes|no", "ask the server for new mail before each scan"},
              {"sign", "yes|no", "sign every mail sent (DKIM; make the key with pylo keys new)"},
              {"sign-domain", "DOMAIN",
               "the signing domain (empty: the domain of the address mail is sent from)"},
              {"sign-selector", "NAME", "the selector of the signing key (default pylo)"},
              {"dns-keys", "yes|no", "take keys of signers that are not partners from DNS too"},
              {"dns-server", "ADDRESS[:PORT]",
               "the name server asked for keys (empty: the system's)"}},
             false,
             true,
             &RunSettingsSet},
            {"status",
             "status [--json] [--intervals N | --max-age SECONDS]",
             "says how the polling of this settings section goes",
             "Reads the status that the last scan of a host of these settings published (pylo\n"
             "poll and fetch publish theirs; a host calls SetPublishStatus) and prints it.\n"
             "The exit code is for a monitoring check: 0 ok, 1 warning (the last scan\n"
             "failed), 2 critical (no scan succeeded for more than N check intervals, 3 by\n"
             "default, or SECONDS; none ever did; no status was published), 3 the status file\n"
             "cannot be read. A usage error is 2 as well.",
             {{"json", nullptr, "print one JSON object"},
              {"intervals", "N", "critical after N check intervals without success (default 3)"},
              {"max-age", "SECONDS", "critical after SECONDS without success"}},
             false,
             false,
             &RunStatus},
            {"keys new",
             "keys new [--rsa] [--replace]",
             "makes the signing key and prints its public record",
             "Makes an Ed25519 key (--rsa: RSA of 2048 bits, for partners that cannot check\n"
             "Ed25519), seals it into the settings and prints what to publish: the DKIM TXT\n"
             "record for DNS and the line for a partner's partners.conf. Signing itself is\n"
             "turned on with pylo settings set --sign yes.",
             {{"rsa", nullptr, "an RSA key rather than Ed25519"},
              {"replace", nullptr, "replace the key there is"}},
             false,
             true,
             &RunKeysNew},
            {"keys show",
             "keys show",
             "prints the signing key's public record (never the private key)",
             "",
             {},
             false,
             true,
             &RunKeysShow},
            {"keys export",
             "keys export --private FILE",
             "writes the private signing key into a new file",
             "FILE must not exist; it is made with mode 0600. The key is never printed.",
             {{"private", "FILE", "the new file for the private key (needed)"}},
             false,
             true,
             &RunKeysExport},
            {"keys import",
             "keys import --private FILE [--replace]",
             "takes the signing key from a PEM file",
             "Reads an Ed25519 or RSA private key (PEM, as keys export writes it) and seals it\n"
             "into the settings.",
             {{"private", "FILE", "the key's PEM file (needed)"},
              {"replace", nullptr, "replace the key there is"}},
             false,
             true,
             &RunKeysImport},
            {"keys partner add",
             "keys partner add (--record TEXT | --record-file FILE) [--selector NAME --domain "
             "DOMAIN]",
             "adds a partner's public key to the partners file",
             "TEXT is what the partner's pylo keys show printed: its partners line, its DNS\n"
             "line, or the bare record (v=DKIM1; ...), which then needs --selector and\n"
             "--domain. A key of the same selector and domain is replaced. From then on a mail\n"
             "from that domain is accepted only with a valid signature of that domain.",
             {{"record", "TEXT", "the key, as the partner published it"},
              {"record-file", "FILE", "the key, read from FILE (- for standard input)"},
              {"selector", "NAME", "the key's selector"},
              {"domain", "DOMAIN", "the partner's domain"}},
             false,
             false,
             &RunPartnerAdd},
            {"keys partner remove",
             "keys partner remove --domain DOMAIN [--selector NAME]",
             "removes a partner's keys from the partners file",
             "Removes the key of that selector, or all the domain's keys. A domain with no key\n"
             "left is no partner: its mail is accepted unsigned again.",
             {{"domain", "DOMAIN", "the partner's domain (needed)"},
              {"selector", "NAME", "only the key of this selector"}},
             false,
             false,
             &RunPartnerRemove},
            {"keys partner list",
             "keys partner list",
             "lists the partners' keys",
             "Prints one line per key, a tab between the fields: domain, selector, record.",
             {},
             false,
             false,
             &RunPartnerList},
            {"providers",
             "providers",
             "lists the mail providers of this machine",
             "",
             {},
             false,
             false,
             &RunProviders},
            {"login",
             "login [--wait SECONDS] [--assertion-key FILE | --client-secret-stdin]",
             "signs in to the settings' OAuth 2.0 provider",
             "For a provider with auth = oauth2 (docs/providers.md). With grant = device,\n"
             "prints the address to open and the code to enter there, waits while you approve\n"
             "it on any device (at most SECONDS, default as long as the code is good), then\n"
             "keeps the sign-in sealed in the settings; no password is ever asked for. With\n"
             "grant = client-credentials, stores the installation's assertion key (a PEM file)\n"
             "or client secret (the first line of standard input), sealed; a device client\n"
             "with a secret of its own takes --client-secret-stdin too. Then try it with\n"
             "pylo login-test.",
             {{"wait", "SECONDS", "give up when the code is not approved within SECONDS"},
              {"assertion-key", "FILE", "the RSA key that signs the client assertion (PEM)"},
              {"client-secret-stdin", nullptr,
               "read the client secret from the first line of standard input"}},
             false,
             true,
             &RunLogin},
            {"login-test",
             "login-test [--provider NAME]",
             "tries the settings' login",
             "Logs on to the settings' provider, or to NAME, and off again.",
             {{"provider", "NAME", "the provider to try instead of the settings' one"}},
             false,
             true,
             &RunLoginTest},
        };
    }();
    return commands;
}

const Command* FindCommand(const std::string& name) {
    for (const Command& command : Commands()) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

}  // namespace

std::string PyloCommand::Help(const std::string& name) {
    if (name.empty()) {
        std::string text =
            "usage: pylo [IDENTITY OPTIONS] COMMAND [OPTIONS]\n"
            "       pylo --version\n\n"
            "Exchanges messages with other installations by mail, through the mail settings\n"
            "of this user (see pylo settings show) and the mail providers of this machine.\n\n"
            "Commands:\n";
        for (const Command& command : Commands()) {
            const std::string name = command.name;
            text += "  " + name + std::string(name.size() < 16 ? 16 - name.size() : 1, ' ') +
                    command.summary + "\n";
        }
        text += "\nIdentity options (before the command):\n" +
                CommandLine::Describe(kIdentityOptions) +
                "\n'pylo COMMAND --help' describes a command.\n"
                "Exit codes: 0 done, 1 the mail operation failed, 2 usage error, 3 settings not\n"
                "readable or writable, 4 done but some mails skipped (poll, fetch); status has\n"
                "its own (see pylo status --help).\n";
        return text;
    }
    const Command* command = FindCommand(name);
    if (command == nullptr) return std::string();
    std::string summary = command->summary;
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::string text = "usage: pylo [IDENTITY OPTIONS] " + std::string(command->synopsis) + "\n\n" +
                       summary + ".\n";
    if (command->details[0] != '\0') text += "\n" + std::string(command->details) + "\n";
    if (!command->options.empty()) text += "\nOptions:\n" + CommandLine::Describe(command->options);
    return text;
}

int PyloCommand::Run(const std::vector<std::string>& arguments) {
    // The identity options, then the command's name.
    std::size_t at = 0;
    std::vector<std::string> identity;
    while (at < arguments.size() && arguments[at].rfind("--", 0) == 0 &&
           arguments[at] != "--help" && arguments[at] != "--version") {
        identity.push_back(arguments[at++]);
        if (identity.back().find('=') == std::string::npos && at < arguments.size()) {
            identity.push_back(arguments[at++]);
        }
    }
    std::string error;
    const std::optional<CommandLine> who =
        CommandLine::Parse(identity, kIdentityOptions, false, error);
    if (!who) {
        err_ << "pylo: " << error << " (see pylo --help)\n";
        return kUsage;
    }
    if (at < arguments.size() && arguments[at] == "--version") {
        out_ << "pylo " << PYLO_VERSION << "\n";
        return kOk;
    }
    if (at == arguments.size() || arguments[at] == "--help" || arguments[at] == "-h" ||
        arguments[at] == "help") {
        const std::string topic =
            at + 1 < arguments.size() && arguments[at] == "help" ? arguments[at + 1] : "";
        const std::string help = Help(topic == "settings" ? "settings set"
                                      : topic == "keys"   ? "keys new"
                                                          : topic);
        if (at == arguments.size()) {
            err_ << Help("");
            return kUsage;
        }
        if (help.empty()) {
            err_ << "pylo: no command \"" << topic << "\" (see pylo --help)\n";
            return kUsage;
        }
        out_ << help;
        return kOk;
    }
    std::string name = arguments[at++];
    if (name == "settings") {
        if (at < arguments.size() && (arguments[at] == "show" || arguments[at] == "set")) {
            name += " " + arguments[at++];
        } else {
            err_ << "pylo: settings: say show or set (see pylo settings set --help)\n";
            return kUsage;
        }
    }
    if (name == "keys") {
        if (at + 1 < arguments.size() && arguments[at] == "partner" &&
            FindCommand("keys partner " + arguments[at + 1]) != nullptr) {
            name += " partner " + arguments[at + 1];
            at += 2;
        } else if (at < arguments.size() && FindCommand("keys " + arguments[at]) != nullptr) {
            name += " " + arguments[at++];
        } else {
            err_ << "pylo: keys: say new, show, export, import or partner add, remove or list "
                    "(see pylo help keys)\n";
            return kUsage;
        }
    }
    const Command* command = FindCommand(name);
    if (command == nullptr) {
        err_ << "pylo: no command \"" << name << "\" (see pylo --help)\n";
        return kUsage;
    }
    const std::optional<CommandLine> line = CommandLine::Parse(
        std::vector<std::string>(arguments.begin() + static_cast<std::ptrdiff_t>(at),
                                 arguments.end()),
        command->options, command->operands, error);
    if (!line) {
        err_ << "pylo: " << name << ": " << error << " (see pylo " << name << " --help)\n";
        return kUsage;
    }
    if (line->WantsHelp()) {
        out_ << Help(name);
        return kOk;
    }

    // The identity, published before the library reads any of it.
    GlobalDico& dico = GlobalDico::Process();
    struct Value {
        const char* option;
        const char* variable;
        const char* key;
        const char* fallback;
    };
    for (const Value& v :
         {Value{"app", "PYLO_APP", "App.ShortName", "pylo"},
          Value{"site", "PYLO_SITE", "Site.Name", nullptr},
          Value{"folder", "PYLO_FOLDER", "Folder.Society", nullptr},
          Value{"society-id", "PYLO_SOCIETY_ID", "App.SocietyID", nullptr},
          Value{"society-name", "PYLO_SOCIETY_NAME", "App.SocietyName", nullptr}}) {
        const char* environment = std::getenv(v.variable);
        if (who->Has(v.option)) {
            dico.Set(Chaine(v.key), FromUtf8(who->Value(v.option)));
        } else if (environment != nullptr && environment[0] != '\0') {
            dico.Set(Chaine(v.key), FromUtf8(environment));
        } else if (v.fallback != nullptr) {
            dico.Set(Chaine(v.key), Chaine(v.fallback));
        }
    }
    const char* subKeyVariable = std::getenv("PYLO_SUB_KEY");
    const std::string subKey =
        who->Value("sub-key", subKeyVariable != nullptr && subKeyVariable[0] != '\0'
                                  ? subKeyVariable
                                  : PyloManager::kDefaultSubKey);

    PyloManager manager;
    manager.SetSubKey(FromUtf8(subKey));
    const Context context{name, *line, subKey, manager, out_, err_};
    if (command->needsSettings && !manager.LoadSettings()) {
        return context.Fail(kSettings, "the settings \"" + subKey + "\" cannot be read");
    }
    return command->run(context);
}

}  // namespace pylo::tools
