// PartialJoiner: joins the parts of a mail sent in parts, in the standard
// form of RFC 2046 §5.2.2 (message/partial) that PartialWriter writes, back
// into the whole mail.
//
// A part is a mail of its own whose Content-Type is message/partial with an
// id (the set's), a number (1 to total) and a total; part 1 also carries the
// SHA-256 of the whole mail in PartialWriter::kHashField. ReadPart reads
// those from a part's header.
//
// The whole mail is the parts' bodies (what follows the blank line after
// each part's header) joined in the order of their numbers, byte for byte,
// but for line ends: a bare LF is written CR LF, since a mailbox may keep its
// mails with LF line ends while the sender hashed the CR LF form. Append
// takes the parts in order, each from a file read through a small buffer, and
// writes the whole mail into a file: nothing is held whole in memory. Each
// part's header is checked as it goes by: its number must be the next one,
// its id and total those of part 1; part 1 must carry a hash. Finish then
// compares the hash of what was written with part 1's. Any mismatch fails,
// saying which part, so that no mail is ever joined from the parts of
// another, from a part twice, or from a part that changed on the way.
//
// One object joins one mail and is used by one thread at a time.
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Chaine.h"

namespace EMapi {

class PartialJoiner {
public:
    // The most parts a set may have (as PartialWriter cuts at most).
    static constexpr std::uint32_t kMaxParts = 10000;

    // What a part's header says of it.
    struct Part {
        std::string setId;
        std::uint32_t number = 0;
        std::uint32_t total = 0;
        std::string hash;  // part 1's kHashField, lower case; empty when absent
    };
    // Reads the header lines of a mail (CR LF or LF, with or without the
    // blank line that ends them). False when the mail is not a part: not
    // message/partial, or without an id, or with a number or total that is
    // not a number from 1 to kMaxParts, or a number above the total.
    static bool ReadPart(std::string_view header, Part& part_r);

    // Joins into fd (open for writing, empty; left open).
    explicit PartialJoiner(int fd);
    ~PartialJoiner();
    PartialJoiner(const PartialJoiner&) = delete;
    PartialJoiner& operator=(const PartialJoiner&) = delete;

    // Appends the part in the file at path, or in bytes: part number n
    // (counting from 1) of the parts given so far. False, with error_r set,
    // when it cannot be read, is not the part expected (above) or the joined
    // mail cannot be written; the object then takes no more parts.
    bool AppendFile(const std::string& path, pylo::Chaine& error_r);
    bool AppendBytes(std::string_view bytes, pylo::Chaine& error_r);
    // After the last part: true when every part of the set was appended and
    // the whole mail has part 1's hash; false, with error_r set, otherwise.
    bool Finish(pylo::Chaine& error_r);

    // Whether the joining failed because of the parts themselves (not a
    // part, not the part expected, cut, or a hash that differs), which
    // reading them again does not change; false for a failure to read or
    // write a file.
    bool Mismatch() const { return mismatch_; }
    // The set being joined, as part 1 gave it (empty before part 1).
    const Part& First() const { return first_; }
    // Bytes of the whole mail written so far.
    std::uint64_t Written() const { return written_; }

private:
    // Takes the next piece of the current part.
    bool Take(std::string_view piece, pylo::Chaine& error_r);
    // Ends the current part's header: checks it.
    bool EndHeader(pylo::Chaine& error_r);
    bool BeginPart();
    bool EndPart(pylo::Chaine& error_r);
    bool Write(std::string_view bytes, pylo::Chaine& error_r);
    bool Failed(const std::string& why, pylo::Chaine& error_r);
    bool Mismatched(const std::string& why, pylo::Chaine& error_r);

    int fd_;
    GChecksum* checksum_;
    Part first_;
    std::uint32_t parts_ = 0;
    std::uint64_t written_ = 0;
    bool failed_ = false;
    bool mismatch_ = false;
    // The current part.
    bool inHeader_ = true;
    bool lineStart_ = true;
    bool lastCr_ = false;  // the last body byte written was CR
    std::string header_;
    std::string out_;
};

}  // namespace EMapi
