// PartialSets: the mails of a walk's listing that are parts of a mail sent in
// parts (RFC 2046 message/partial, PartialJoiner.h), grouped by set, so that
// the walk shows each whole mail once, as one mail, and none of its parts.
//
// Add gives each part found in the listing, at its position, with what its
// header says (set id, number, total) and its listed subject and date. Group
// then sorts the sets:
//   - a set is its id and its total: parts that name another total for the
//     same id make a set of their own, which never completes;
//   - a complete set (every number from 1 to the total listed) becomes one
//     whole mail, at the position of the first of its parts listed; of a
//     part listed twice or more the first copy listed is the one joined, and
//     the others are named in the whole's copies, to be deleted with it;
//   - any other set is incomplete: its parts are not shown; it is named with
//     the number of distinct parts there, the total, the whole mail's subject
//     and the oldest date of its parts (null when none has one).
//
// Identifiers. The whole mail has an identifier of its own, made of its
// parts' identifiers in the order of their numbers (JoinedId), each after a
// unit separator (0x1F), which no store's identifier holds; PartIds reads
// them back, so that the whole mail can be read, marked and deleted with no
// listing at hand, and the identifier stays the same for as long as its parts
// stay in the mailbox.
//
// A value type, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Chaine.h"
#include "foundation/ETimeStamp.h"

namespace EMapi {

class PartialSets {
public:
    // Whether subject ends as the subject of a part does: "(part n/T)".
    static bool LooksLikePart(const pylo::Chaine& subject);
    // subject without its ending " (part n/T)"; unchanged without one.
    static pylo::Chaine WholeSubject(const pylo::Chaine& subject);

    static pylo::Chaine JoinedId(const std::vector<pylo::Chaine>& parts);
    static bool IsJoined(const pylo::Chaine& id);
    // The parts' identifiers of a joined identifier; empty for any other.
    static std::vector<pylo::Chaine> PartIds(const pylo::Chaine& id);

    void Add(std::size_t position, const pylo::Chaine& id, const std::string& setId,
             std::uint32_t number, std::uint32_t total, const pylo::Chaine& subject,
             const pylo::ETimeStamp& date);

    struct Whole {
        pylo::Chaine id;                   // JoinedId of the parts joined
        std::size_t position = 0;          // of the first part listed
        std::vector<std::size_t> hidden;   // every other part's position
        std::vector<pylo::Chaine> copies;  // the second copies' identifiers
    };
    struct Incomplete {
        pylo::Chaine subject;  // the whole mail's
        std::uint32_t received = 0;
        std::uint32_t total = 0;
        pylo::ETimeStamp oldest;
        std::vector<std::size_t> hidden;  // the positions of its parts
    };
    // The sets, in the order of their first part in the listing.
    void Group(std::vector<Whole>& wholes_r, std::vector<Incomplete>& incomplete_r) const;

private:
    struct Listed {
        std::size_t position;
        pylo::Chaine id;
        std::uint32_t number;
        pylo::Chaine subject;
        pylo::ETimeStamp date;
    };
    struct Set {
        std::size_t first;  // the first position listed
        std::vector<Listed> parts;
    };
    std::map<std::pair<std::string, std::uint32_t>, Set> sets_;
};

}  // namespace EMapi
