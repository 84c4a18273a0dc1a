// An IMAP server's answers, as an ImapStore reads them: the greeting,
// CAPABILITY, STARTTLS, LOGIN and SELECT of Open, the UID FETCH answers of
// List (libetpan's parser, and ImapListingReader for the walk's listing),
// FetchHeader, FetchMessage and FetchMessages, the UID STORE and UID
// EXPUNGE of MarkRead and Delete, NOOP and LOGOUT.
//
// The first byte of the input sets up the session (FuzzStoreChecks.h); the
// rest is the server's script for an imap:// store on loopback, whose tags
// are libetpan's ("1", "2", ...) and "pylo1" for the walk's listing. In step,
// each command is answered by the script's lines up to the first one that
// does not start with "*" (literals taken whole). The store is driven
// through every call, in that order, whatever the earlier calls gave.
//
// Checks, from ImapStore.h and MailStore.h:
//   - with a password, the password never reaches the server (no TLS can
//     start against a script; only a server that says the session is
//     authenticated already, PREAUTH, lets Open succeed);
//   - an open store has a UIDVALIDITY, and every identifier it lists is
//     "<UIDVALIDITY>.<UID>", sorted by UID, each mail once; the walk's
//     listing leaves the sizes unknown;
//   - an identifier of another UIDVALIDITY is refused, the store staying
//     as it was;
//   - mail is only addressed by UID: no FETCH, STORE or EXPUNGE without it;
//   - every error text names the server and holds no control character,
//     nor the password;
//   - a failed call that dropped the connection leaves the store closed,
//     and then every call fails;
//   - no temporary file outlives its MessageFile.
// Inputs with a PERMANENTFLAGS code after the greeting are left out: they
// meet a fault of libetpan's parser that the store cannot keep away from it
// (HitsKnownLibetpanFault).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/backend/MessageFile.h"
#include "platform/tesmo/imap/ImapStore.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzScratchDirectory.h"
#include "tests/fuzz/FuzzStoreChecks.h"

namespace {

using pylo::Chaine;
using pylo::fuzz::FuzzCheck;
using pylo::fuzz::FuzzStoreHarness;

FuzzStoreHarness* harness = nullptr;

// The result of one call: an error text as promised, and a store that is
// either still open or fails everything from now on.
void CheckCall(EMapi::ImapStore& store, bool ok, const Chaine& error) {
    if (!ok) harness->CheckError(error);
    if (store.IsOpen()) return;
    std::vector<EMapi::StoreEntry> entries;
    Chaine again;
    FuzzCheck(!store.List(entries, false, again) && entries.empty(),
              "a closed store lists nothing");
    harness->CheckError(again);
}

void CheckListing(const EMapi::ImapStore& store, const std::vector<EMapi::StoreEntry>& entries,
                  bool withHeaders) {
    const std::string validity = std::to_string(store.UidValidity()) + ".";
    std::uint64_t last = 0;
    for (const EMapi::StoreEntry& entry : entries) {
        const std::string id(entry.id.Text(), entry.id.Length());
        FuzzCheck(id.compare(0, validity.size(), validity) == 0,
                  "an identifier starts with the UIDVALIDITY");
        const std::string uid = id.substr(validity.size());
        FuzzCheck(!uid.empty() && uid.size() <= 10 && uid[0] != '0' &&
                      uid.find_first_not_of("0123456789") == std::string::npos,
                  "an identifier ends with a UID");
        const std::uint64_t value = std::stoull(uid);
        FuzzCheck(value <= 0xFFFFFFFFull, "a UID has 32 bits");
        FuzzCheck(value > last, "the listing is sorted by UID, each mail once");
        last = value;
        if (withHeaders) {
            FuzzCheck(entry.size == 0, "the walk's listing leaves the sizes unknown");
        } else {
            FuzzCheck(!entry.hasHeader && entry.header.empty(),
                      "a listing without headers has none");
        }
    }
}

// Every command line ("<tag> <command> ...") of what the store sent.
void CheckCommands(const std::string& commands) {
    pylo::fuzz::ForEachLine(commands, [](std::string_view line) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) return;
        const std::string_view command = line.substr(blank + 1);
        for (const char* bySequence : {"FETCH ", "STORE ", "EXPUNGE"}) {
            FuzzCheck(command.rfind(bySequence, 0) != 0, "mail is only addressed by UID");
        }
    });
}

// The answer to a command, in step: lines, each with the literals it
// announces, up to one that is not untagged; the greeting is one line.
std::size_t ImapAnswer(const std::string& command, std::string_view rest) {
    std::size_t at = 0;
    while (at < rest.size()) {
        const bool untagged = rest[at] == '*';
        std::size_t line = pylo::fuzz::LineLength(rest.substr(at));
        // A line ending in "{<n>}" CR LF or "{<n>+}" CR LF goes on after n bytes.
        for (std::size_t from = at;;) {
            const std::string_view text = rest.substr(from, at + line - from);
            const std::size_t open = text.rfind('{');
            if (open == std::string_view::npos || text.size() < 3 ||
                text.substr(text.size() - 3) != "}\r\n") {
                break;
            }
            std::string_view digits = text.substr(open + 1, text.size() - 3 - open - 1);
            if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
            if (digits.empty() || digits.size() > 9 ||
                digits.find_first_not_of("0123456789") != std::string_view::npos) {
                break;
            }
            from = at + line + std::stoul(std::string(digits));
            if (from >= rest.size()) return rest.size();
            line = from - at + pylo::fuzz::LineLength(rest.substr(from));
        }
        at += line;
        if (command.empty() || !untagged) break;
    }
    return at;
}

// libetpan's parser frees a pointer it never set when the list of a
// PERMANENTFLAGS response code does not start with a flag or ")", in any
// answer; the store cannot look at every answer before libetpan reads it.
// Such inputs are left out, so that runs look for other faults. (In the
// greeting the store refuses the code, which it can see there.)
bool HitsKnownLibetpanFault(std::string_view input) {
    const std::size_t greetingEnd = input.find('\n');
    if (greetingEnd == std::string_view::npos) return false;
    std::string rest(input.substr(greetingEnd));
    for (char& c : rest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return rest.find("PERMANENTFLAGS") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pylo::fuzz::FuzzScratchDirectory::Instance();
    harness = new FuzzStoreHarness("imap", "IMAP");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (HitsKnownLibetpanFault(std::string_view(reinterpret_cast<const char*>(data), size))) {
        return -1;
    }
    if (!harness->Begin(data, size, ImapAnswer)) return -1;
    {
        EMapi::ImapStore store;
        Chaine error;
        const bool open = harness->Open(store, error);
        CheckCall(store, open, error);
        if (open) {
            FuzzCheck(store.UidValidity() != 0, "an open store has a UIDVALIDITY");
            FuzzCheck(!store.CacheScope().empty(), "an open store has a cache scope");

            std::vector<EMapi::StoreEntry> entries;
            bool ok = store.List(entries, false, error);
            CheckCall(store, ok, error);
            if (ok) CheckListing(store, entries, false);
            std::vector<EMapi::StoreEntry> walk;
            ok = store.List(walk, true, error);
            CheckCall(store, ok, error);
            if (ok) CheckListing(store, walk, true);

            const std::string validity = std::to_string(store.UidValidity());
            const Chaine first = !walk.empty()      ? walk.front().id
                                 : !entries.empty() ? entries.front().id
                                                    : Chaine((validity + ".1").c_str());
            const bool wasOpen = store.IsOpen();
            const std::string other = std::to_string(store.UidValidity() + 1u) + ".1";
            std::string header;
            FuzzCheck(!store.FetchHeader(Chaine(other.c_str()), header, error) &&
                          store.IsOpen() == wasOpen,
                      "an identifier of another UIDVALIDITY names no mail");
            CheckCall(store, false, error);

            ok = store.FetchHeader(first, header, error);
            CheckCall(store, ok, error);
            {
                EMapi::MessageFile file;
                ok = store.FetchMessage(first, file, error);
                FuzzCheck(ok == file.IsSet() && (!ok || file.IsTemporary()),
                          "a fetched mail is in a temporary file");
                CheckCall(store, ok, error);
            }
            {
                std::vector<Chaine> ids;
                for (const EMapi::StoreEntry& entry : walk) ids.push_back(entry.id);
                if (ids.empty()) ids.push_back(first);
                std::vector<EMapi::MessageFile> files;
                ok = store.FetchMessages(ids, files, error);
                FuzzCheck(files.size() == ids.size(), "one file per identifier");
                CheckCall(store, ok, error);
            }
            CheckCall(store, store.MarkRead(first, error), error);
            CheckCall(store, store.Delete(first, error), error);
            CheckCall(store, store.Refresh(error), error);
        }
        store.Close();
        FuzzCheck(!store.IsOpen(), "a closed store is not open");
    }
    CheckCommands(harness->End());
    return 0;
}
