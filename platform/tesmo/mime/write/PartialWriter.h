// PartialWriter: cuts a whole mail, as MimeWriter wrote it, into mails that
// each fit a size limit, in the standard form of RFC 2046 §5.2.2
// (message/partial), for a way out that takes no mail as large as the whole.
//
// The whole mail (header and body, CR LF lines) is cut at line ends into
// fragments; part n of T is a mail of its own:
//
//   From, To, Cc, Date, ...   the whole mail's header fields, in order, but
//                             for Content-*, Subject, Message-ID, Encrypted
//                             and MIME-Version (RFC 2046's reassembly takes
//                             these from the first part's header)
//   Subject: <the whole mail's subject> (part n/T)
//                             so the part still starts with the subject
//                             marker and the scan finds it
//   Message-ID: <a new one per part>
//   MIME-Version: 1.0
//   Content-Type: message/partial; id="<set>"; number=n; total=T
//   X-Pylo-Whole-SHA256: <64 lower-case hex digits>      (part 1 only)
//
// followed by an empty line and fragment n, byte for byte. The set id is
// the whole mail's Message-ID without its angle brackets (a new random one
// when it has none). The SHA-256 is that of the whole mail's bytes, that is
// of the fragments joined in order, which the joining side checks. Every
// part, its header included, is at most limit − kMarginFor(limit) bytes:
// the margin leaves room for the trace fields the servers on the way add.
//
// Nothing is held whole in memory: Plan reads the mail once (for the hash
// and the cut points), WritePart copies one fragment through a small buffer.
// Thread-safe across objects; one object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Chaine.h"

namespace EMapi {

class PartialWriter {
public:
    // The header field of part 1 that carries the hash.
    static constexpr const char* kHashField = "X-Pylo-Whole-SHA256";

    // Bytes of the limit left for what servers add on the way.
    static std::uint64_t MarginFor(std::uint64_t limit);

    // Reads the whole mail at path and plans the cut for limit. False, with
    // error_r set, when the file cannot be read, has no header, or when the
    // limit leaves too little room for a part's header and its longest line.
    bool Plan(const std::string& path, std::uint64_t limit, pylo::Chaine& error_r);

    std::uint32_t Total() const { return static_cast<std::uint32_t>(cuts_.size()) - 1; }
    // The hash of the whole mail, in hexadecimal (after Plan).
    const std::string& Hash() const { return hash_; }
    const std::string& SetId() const { return setId_; }

    // Writes part number (1 to Total()) into fd (open, empty, left open);
    // messageId is its Message-ID ("<...>"). False, with error_r, when the
    // whole mail cannot be read or the part cannot be written.
    bool WritePart(std::uint32_t number, const pylo::Chaine& messageId, int fd,
                   pylo::Chaine& error_r) const;

private:
    std::string Header(std::uint32_t number, std::uint32_t total,
                       const std::string& messageId) const;

    std::string path_;
    std::string copied_;   // the header fields every part carries, CR LF ended
    std::string subject_;  // the whole mail's Subject value, unfolded
    std::string setId_;
    std::string hash_;
    std::vector<std::uint64_t> cuts_;  // fragment n is [cuts_[n-1], cuts_[n])
};

}  // namespace EMapi
