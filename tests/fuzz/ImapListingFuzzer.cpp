// The walk's listing reader (ImapListingReader) on a server's answer to
// "pylo1 UID FETCH 1:* (UID FLAGS BODY.PEEK[HEADER.FIELDS (...)])".
//
// The input is what the connection gives. It is read three times: in one
// read, a byte per read, and in reads of sizes drawn from the input's own
// hash, the way a connection cuts an answer wherever it likes.
//
// Checks, from ImapListingReader.h:
//   - the cuts change nothing: the same result, error text, entries, count
//     of mails and ReachedTag, and the same bytes left for the caller (what
//     the reader did not use and what it did not read, together);
//   - after a tagged line, those bytes are exactly what follows its LF;
//   - entries have a UID other than 0, each UID once; a header is there only
//     when the entry says so and is no longer than kMaxLiteral; a failed
//     read gives no entry and says why.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tesmo/imap/ImapListingReader.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using EMapi::ImapListingReader;
using pylo::fuzz::FuzzCheck;

struct Outcome {
    bool ok = false;
    bool reachedTag = false;
    std::string why;
    std::uint32_t exists = 7;
    std::vector<ImapListingReader::Entry> entries;
    std::string left;  // unused and unread bytes
};

// Reads input with reads of the sizes next() gives (at least 1).
Outcome Read(std::string_view input, const std::function<std::size_t()>& next) {
    std::size_t at = 0;
    ImapListingReader reader([&](char* buffer, std::size_t size) -> ssize_t {
        const std::size_t take = std::min({size, next(), input.size() - at});
        std::memcpy(buffer, input.data() + at, take);
        at += take;
        return static_cast<ssize_t>(take);
    });
    Outcome out;
    out.ok = reader.Read("pylo1", out.entries, out.exists, out.why);
    out.reachedTag = reader.ReachedTag();
    out.left = std::string(reader.Unread()) + std::string(input.substr(at));
    return out;
}

bool SameEntries(const std::vector<ImapListingReader::Entry>& a,
                 const std::vector<ImapListingReader::Entry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].uid != b[i].uid || a[i].seen != b[i].seen || a[i].hasHeader != b[i].hasHeader ||
            a[i].header != b[i].header)
            return false;
    }
    return true;
}

void CheckSame(const Outcome& a, const Outcome& b) {
    FuzzCheck(a.ok == b.ok && a.reachedTag == b.reachedTag && a.why == b.why,
              "the cuts of the reads do not change the result");
    FuzzCheck(a.exists == b.exists, "the cuts of the reads do not change the count of mails");
    FuzzCheck(SameEntries(a.entries, b.entries), "the cuts of the reads do not change the entries");
    FuzzCheck(a.left == b.left, "the cuts of the reads do not change what is left");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Outcome whole = Read(input, [] { return std::size_t{1} << 20; });
    const Outcome bytes = Read(input, [] { return std::size_t{1}; });
    std::minstd_rand cuts(static_cast<std::uint32_t>(std::hash<std::string_view>()(input)));
    const Outcome cut = Read(input, [&cuts] { return std::size_t{1} + cuts() % 700; });
    CheckSame(whole, bytes);
    CheckSame(whole, cut);

    FuzzCheck(whole.ok ? whole.reachedTag && whole.why.empty() : !whole.why.empty(),
              "a failed read says why; a read that succeeds reached its tag");
    FuzzCheck(whole.ok || whole.entries.empty(), "a failed read gives no entry");
    if (whole.reachedTag) {
        // The tagged line is the last line the reader took.
        const std::size_t used = input.size() - whole.left.size();
        FuzzCheck(used > 0 && input[used - 1] == '\n' &&
                      input.substr(used) == std::string_view(whole.left),
                  "what is left after the tagged line is what follows its LF");
    }
    std::set<std::uint32_t> uids;
    for (const ImapListingReader::Entry& entry : whole.entries) {
        FuzzCheck(entry.uid != 0, "an entry has a UID");
        FuzzCheck(uids.insert(entry.uid).second, "each UID is listed once");
        FuzzCheck(entry.hasHeader || entry.header.empty(), "a header only with hasHeader");
        FuzzCheck(entry.header.size() <= ImapListingReader::kMaxLiteral,
                  "no literal beyond kMaxLiteral is taken");
    }
    return 0;
}
