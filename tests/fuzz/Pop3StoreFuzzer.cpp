// A POP3 server's answers, as a Pop3Store reads them: the greeting, CAPA and
// STLS (libetpan's mailpop3), then USER, PASS, LIST and UIDL of Open, the
// TOP answers of List and FetchHeader, the RETR of FetchMessage, DELE and
// QUIT (the store's own reading, with Pop3DotDecoder for TOP and RETR).
//
// The first byte of the input sets up the session (FuzzStoreChecks.h); the
// rest is the server's script for a pop3:// store on loopback. In step, the
// greeting and each command's status line are one line of it; after a
// "+OK" to CAPA, LIST, UIDL, TOP or RETR the answer goes on up to the line
// ".". The store is driven through every call, in that order, whatever
// the earlier calls gave; a session the store makes again after Delete or a
// lost connection gets no answer at all.
//
// Checks, from Pop3Store.h and MailStore.h:
//   - with a password, Open fails (no TLS can start against a script) and
//     the password never reaches the server;
//   - an open store lists each mail once, under a UIDL of printable ASCII
//     without blanks; the listing with headers is the same mails, in the
//     same order with the same sizes, less those whose TOP failed, each with
//     its header;
//   - every TOP, RETR and DELE names a message number the LIST gave;
//   - every error text names the server and holds no control character,
//     nor the password;
//   - no temporary file outlives its MessageFile.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/backend/MessageFile.h"
#include "platform/tesmo/pop3/Pop3Store.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzScratchDirectory.h"
#include "tests/fuzz/FuzzStoreChecks.h"

namespace {

using pylo::Chaine;
using pylo::fuzz::FuzzCheck;
using pylo::fuzz::FuzzStoreHarness;

FuzzStoreHarness* harness = nullptr;

void CheckCall(bool ok, const Chaine& error) {
    if (!ok) harness->CheckError(error);
}

void CheckListing(const std::vector<EMapi::StoreEntry>& entries) {
    std::set<std::string> ids;
    for (const EMapi::StoreEntry& entry : entries) {
        const std::string id(entry.id.Text(), entry.id.Length());
        FuzzCheck(!id.empty(), "a mail has a UIDL");
        for (const char c : id) FuzzCheck(c >= 0x21 && c <= 0x7E, "a UIDL is printable ASCII");
        FuzzCheck(ids.insert(id).second, "each mail is listed once");
        FuzzCheck(!entry.seen, "POP3 has no read flag");
    }
}

// Every mail of walk is one of entries, in the same order, with its size.
void CheckWalk(const std::vector<EMapi::StoreEntry>& entries,
               const std::vector<EMapi::StoreEntry>& walk) {
    std::size_t at = 0;
    for (const EMapi::StoreEntry& mail : walk) {
        while (at < entries.size() && !(entries[at].id == mail.id)) ++at;
        FuzzCheck(at < entries.size(), "the walk lists the mails of the listing, in its order");
        FuzzCheck(mail.size == entries[at].size, "the walk gives the listing's sizes");
        FuzzCheck(mail.hasHeader, "the walk gives each mail's header");
        ++at;
    }
}

// The message numbers of the TOP, RETR and DELE commands sent.
void CheckNumbers(const std::string& commands, std::size_t count) {
    pylo::fuzz::ForEachLine(commands, [count](std::string_view line) {
        for (const std::string_view verb : {"TOP ", "RETR ", "DELE "}) {
            if (line.substr(0, verb.size()) != verb) continue;
            const std::string_view rest = line.substr(verb.size());
            const std::string number(rest.substr(0, rest.find_first_not_of("0123456789")));
            FuzzCheck(!number.empty() && number.size() <= 10 && number[0] != '0',
                      "a command names a message number");
            FuzzCheck(std::stoull(number) <= count, "a message number is one the LIST gave");
        }
    });
}

// The answer to a command, in step.
std::size_t Pop3Answer(const std::string& command, std::string_view rest) {
    std::size_t at = pylo::fuzz::LineLength(rest);
    std::string verb = command.substr(0, command.find(' '));
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool multiLine =
        verb == "CAPA" || verb == "LIST" || verb == "UIDL" || verb == "TOP" || verb == "RETR";
    if (!multiLine || rest.rfind("+OK", 0) != 0) return at;
    while (at < rest.size()) {
        const std::size_t line = pylo::fuzz::LineLength(rest.substr(at));
        const std::string_view text = rest.substr(at, line);
        at += line;
        if (text == ".\r\n" || text == ".\n") break;
    }
    return at;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pylo::fuzz::FuzzScratchDirectory::Instance();
    harness = new FuzzStoreHarness("pop3", "POP3");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!harness->Begin(data, size, Pop3Answer)) return -1;
    std::size_t count = 0;  // mails of the first session
    {
        EMapi::Pop3Store store;
        Chaine error;
        const bool open = harness->Open(store, error);
        FuzzCheck(!open || !harness->Mode().withPassword, "no login with a password in clear");
        CheckCall(open, error);
        if (open) {
            std::vector<EMapi::StoreEntry> entries;
            FuzzCheck(store.List(entries, false, error), "an open session lists its mails");
            CheckListing(entries);
            count = entries.size();
            std::vector<EMapi::StoreEntry> walk;
            bool ok = store.List(walk, true, error);
            CheckCall(ok, error);
            if (ok) CheckWalk(entries, walk);

            const Chaine first = entries.empty() ? Chaine("none") : entries.front().id;
            std::string header;
            CheckCall(store.FetchHeader(first, header, error), error);
            {
                EMapi::MessageFile file;
                ok = store.FetchMessage(first, file, error);
                FuzzCheck(ok == file.IsSet() && (!ok || file.IsTemporary()),
                          "a fetched mail is in a temporary file");
                CheckCall(ok, error);
            }
            CheckCall(store.MarkRead(first, error), error);
            CheckCall(store.Delete(first, error), error);
            CheckCall(store.Refresh(error), error);
        }
        store.Close();
        FuzzCheck(!store.IsOpen(), "a closed store is not open");
    }
    CheckNumbers(harness->End(), count);
    return 0;
}
