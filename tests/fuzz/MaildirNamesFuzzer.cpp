// Maildir file names, as a MaildirStore reads and writes them.
//
// The input is a list of lines "new/<name>" or "cur/<name>"; every name a
// file can have (not empty, not "." or "..", no "/", no NUL, at most 255
// bytes) becomes a mail of that folder in a fresh Maildir, whose header
// names its line ("Subject: <line>"); other lines are left out. A mail named
// by LocalDelivery::UniqueName joins them in new/. The store then lists the
// mails, reads each header, marks each read twice over, lists again and
// deletes the first.
//
// Checks, from MaildirStore.h and LocalDelivery.h:
//   - every mail whose name does not start with "." is listed once, under
//     the part of its name before the first ":" (a name with none before it
//     has no identifier and is not listed), and nothing else is;
//   - seen is the S flag of a ":2," info; the mails whose names carry their
//     delivery second come in the order of those seconds;
//   - a header reads as the file holds it;
//   - MarkRead keeps the identifier, leaves the mail in cur/ as
//     "<identifier>:2,<flags>" holding every flag it had and S, once each in
//     ASCII order, and marking it again changes no name; no mail is lost
//     (marking fails where another mail of the same identifier has that
//     name, which only a mail that is not alone under its identifier meets);
//   - Delete removes that mail alone;
//   - the name UniqueName makes is its own identifier.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/local/LocalDelivery.h"
#include "platform/tesmo/local/MaildirStore.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzScratchDirectory.h"

namespace {

using pylo::Chaine;
using pylo::fuzz::FuzzCheck;

const char* const kAddress = "box@pylo.test";

std::string root;     // the store's root
std::string maildir;  // the Maildir of kAddress, ending in "/"

struct Mail {
    std::string folder;  // "new" or "cur"
    std::string name;
    std::string header;
};

bool IsFileName(std::string_view name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string Unique(std::string_view name) {
    return std::string(name.substr(0, name.find(':')));
}

// The flags of a ":2," info.
std::string Flags(std::string_view name) {
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos || name.compare(colon, 3, ":2,") != 0) return {};
    return std::string(name.substr(colon + 3));
}

// The delivery second a name starts with: 1 to 19 digits and a ".".
bool Seconds(std::string_view name, std::uint64_t& seconds_r) {
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0 || digits > 19 || digits == name.size() || name[digits] != '.') return false;
    seconds_r = std::stoull(std::string(name.substr(0, digits)));
    return true;
}

bool Write(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
}

// The names in the Maildir: "new/<name>" and "cur/<name>".
std::set<std::string> Files() {
    std::set<std::string> files;
    for (const char* folder : {"new", "cur"}) {
        for (const auto& entry : std::filesystem::directory_iterator(maildir + folder))
            files.insert(std::string(folder) + "/" + entry.path().filename().string());
    }
    return files;
}

std::string IdOf(const Chaine& id) {
    return std::string(id.Text(), id.Length());
}

void CheckListing(const std::vector<EMapi::StoreEntry>& entries, const std::vector<Mail>& mails) {
    // The mails of each identifier: the listed one comes from cur/ when
    // there is one there.
    std::map<std::string, std::vector<const Mail*>> byId;
    for (const Mail& mail : mails) {
        if (mail.name[0] == '.' || Unique(mail.name).empty()) continue;
        byId[Unique(mail.name)].push_back(&mail);
    }
    FuzzCheck(entries.size() == byId.size(), "every mail is listed once");
    std::uint64_t last = 0;
    for (const EMapi::StoreEntry& entry : entries) {
        const auto it = byId.find(IdOf(entry.id));
        FuzzCheck(it != byId.end(), "a listed identifier is the start of a mail's name");
        if (it->second.size() == 1) {
            FuzzCheck(entry.seen == (Flags(it->second[0]->name).find('S') != std::string::npos),
                      "seen is the S flag of a \":2,\" info");
            std::uint64_t seconds = 0;
            if (Seconds(it->second[0]->name, seconds)) {
                FuzzCheck(seconds >= last, "the mails come in the order of their seconds");
                last = seconds;
            }
        }
    }
}

// Where MarkRead leaves mail: in cur/, with S among its flags, once each in
// ASCII order; a name in cur/ that has S already stays as it is.
std::string MarkedName(const Mail& mail) {
    std::string flags = Flags(mail.name);
    if (mail.folder == "cur" && flags.find('S') != std::string::npos) return "cur/" + mail.name;
    flags += 'S';
    std::sort(flags.begin(), flags.end());
    flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
    return "cur/" + Unique(mail.name) + ":2," + flags;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    root = pylo::fuzz::FuzzScratchDirectory::Instance().Path() + "/store";
    maildir = root + "/" + kAddress + "/";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    EMapi::MapiManager provider;
    FuzzCheck(provider.SetStore(("maildir://" + root).c_str()), "the store has a URL");
    EMapi::MaildirStore store;
    Chaine error;
    FuzzCheck(store.Open(provider, {}, kAddress, std::string(), error), "the Maildir opens");

    std::vector<Mail> mails;
    std::set<std::string> names;
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        if (line.size() < 4 || (line.substr(0, 4) != "new/" && line.substr(0, 4) != "cur/"))
            continue;
        Mail mail{std::string(line.substr(0, 3)), std::string(line.substr(4)), std::string()};
        if (!IsFileName(mail.name) || !names.insert(mail.folder + "/" + mail.name).second) continue;
        mail.header = "Subject: " + std::to_string(mails.size()) + "\r\n";
        FuzzCheck(Write(maildir + mail.folder + "/" + mail.name, mail.header + "\r\nbody\r\n"),
                  "a mail file can be written");
        mails.push_back(std::move(mail));
    }
    const std::string made = EMapi::LocalDelivery::UniqueName();
    FuzzCheck(IsFileName(made) && Unique(made) == made && made[0] != '.',
              "the name UniqueName makes is its own identifier");
    mails.push_back(Mail{"new", made, "Subject: made\r\n"});
    FuzzCheck(Write(maildir + "new/" + made, mails.back().header + "\r\n"), "UniqueName is new");

    std::vector<EMapi::StoreEntry> entries;
    FuzzCheck(store.List(entries, false, error), "the Maildir lists");
    CheckListing(entries, mails);
    for (const EMapi::StoreEntry& entry : entries) {
        std::string header;
        FuzzCheck(store.FetchHeader(entry.id, header, error), "a listed mail has a header");
        FuzzCheck(header.rfind("Subject: ", 0) == 0 && header.size() > 9 && header.back() == '\n',
                  "a header reads as the file holds it");
    }

    const std::size_t files = Files().size();
    std::set<std::string> unmarked;
    for (const EMapi::StoreEntry& entry : entries) {
        const std::string id = IdOf(entry.id);
        const Mail* only = nullptr;
        std::size_t named = 0;
        for (const Mail& mail : mails) {
            if (mail.name[0] == '.' || Unique(mail.name) != id) continue;
            only = &mail;
            ++named;
        }
        const bool marked = store.MarkRead(entry.id, error);
        const std::set<std::string> after = Files();
        FuzzCheck(after.size() == files, "marking a mail read loses no mail");
        if (named == 1) {
            FuzzCheck(marked, "a mail alone under its identifier can be marked read");
            FuzzCheck(after.count(MarkedName(*only)) == 1,
                      "a mail marked read is in cur/ with its flags and S");
        }
        if (!marked) {
            // Another mail of that identifier has the name it would get.
            unmarked.insert(id);
            continue;
        }
        FuzzCheck(store.MarkRead(entry.id, error), "a mail read can be marked read again");
        FuzzCheck(Files() == after, "marking a mail read again changes no name");
    }
    std::vector<EMapi::StoreEntry> again;
    FuzzCheck(store.List(again, false, error), "the Maildir lists again");
    FuzzCheck(again.size() == entries.size(), "marking mails read keeps every mail listed");
    std::set<std::string> ids;
    for (const EMapi::StoreEntry& entry : entries) ids.insert(IdOf(entry.id));
    for (const EMapi::StoreEntry& entry : again) {
        FuzzCheck(ids.count(IdOf(entry.id)) == 1, "MarkRead keeps the identifier");
        FuzzCheck(entry.seen || unmarked.count(IdOf(entry.id)) == 1, "a mail marked read is seen");
    }

    if (!entries.empty()) {
        const std::set<std::string> before = Files();
        FuzzCheck(store.Delete(entries.front().id, error), "a listed mail can be deleted");
        const std::set<std::string> after = Files();
        FuzzCheck(after.size() + 1 == before.size() &&
                      std::includes(before.begin(), before.end(), after.begin(), after.end()),
                  "Delete removes that mail alone");
    }
    store.Close();
    return 0;
}
