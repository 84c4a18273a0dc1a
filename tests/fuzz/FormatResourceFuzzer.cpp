// The resource formatter: FormatInserts with a fuzzed template and fuzzed
// inserts. The input is the template and the inserts, separated by zero
// bytes (at most 99 inserts; the rest of the input is ignored).
//
// Checks, from FormatResource.h: a failure leaves the target unchanged; a
// template without "%" is copied as it is; the result is the same when an
// insert is the target itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Chaine.h"
#include "foundation/resources/FormatResource.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using pylo::Chaine;
using pylo::fuzz::FuzzCheck;

constexpr std::size_t kMaxInserts = 99;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> pieces;
    while (pieces.size() <= kMaxInserts) {
        const std::size_t zero = rest.find('\0');
        pieces.emplace_back(rest.substr(0, zero));
        if (zero == std::string_view::npos) break;
        rest.remove_prefix(zero + 1);
    }
    const std::string& pattern = pieces.front();
    std::vector<const char*> inserts;
    for (std::size_t i = 1; i < pieces.size(); ++i) inserts.push_back(pieces[i].c_str());

    const Chaine before("unchanged");
    Chaine target = before;
    const bool ok = pylo::FormatInserts(target, pattern.c_str(), inserts.data(), inserts.size());
    if (!ok) {
        FuzzCheck(target.Equals(before), "a failure leaves the target unchanged");
        return 0;
    }
    if (pattern.find('%') == std::string::npos)
        FuzzCheck(target == Chaine(pattern.c_str()), "a template without escapes is copied");

    if (!inserts.empty()) {
        // The first insert read from the target's own block.
        Chaine aliased(inserts[0]);
        std::vector<const char*> own = inserts;
        own[0] = aliased.Text();
        FuzzCheck(pylo::FormatInserts(aliased, pattern.c_str(), own.data(), own.size()),
                  "formatting with the target as an insert succeeds too");
        FuzzCheck(aliased == target, "an insert may be the target itself");
    }
    return 0;
}
