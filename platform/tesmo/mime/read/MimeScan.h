// MimeScan: one pass over a received mail before GMime reads it, to keep
// GMime's reading within the bounds of MimeReader.h.
//
// GMime builds the whole tree of a mail's parts in memory, and parses every
// address field of every header it meets into objects as soon as it reads
// the header: a mail of 3 MB with 80,000 empty parts cost it 145 MiB, a Cc
// of 10 MiB (half a million addresses) 150 MiB. The scan finds both first,
// reading the mail line by line and holding no more than kLineBytes of one
// line at a time:
//   parts      every line that opens a part of a multipart: "--" and a
//              boundary that a Content-Type field anywhere before it
//              declared, then only blanks (GMime only takes the boundaries
//              of the multiparts it is in, so it never finds more), and
//              every header of an enclosed message (message/*). Past
//              kMaxParts the scan stops: TooManyParts. A boundary longer
//              than kMaxBoundary bytes, more than kMaxParts of them, or a
//              Content-Type field longer than kLineBytes make it count every
//              line that starts with "--".
//   addresses  in every header (the mail's, each part's, each enclosed
//              message's), the fields GMime reads as addresses (From, To,
//              Cc, Bcc, Sender, Reply-To and their Resent- forms): of each
//              field name a header keeps its first kMaxAddresses addresses
//              and kMaxAddressBytes bytes, and the headers after the mail's
//              own together kMaxMailAddresses and kMaxMailAddressBytes (so
//              that no part changes what the mail's header reads); the rest
//              of a field, from the comma after the last address kept (or
//              at the byte past the bound, without one), is a Cut. Addresses
//              are told apart by their commas, outside quotes, comments and
//              angle brackets. A line of a header with no colon in its first
//              kLineBytes is cut after them.
// The cuts, left out of what GMime reads (WithoutCuts, or a stream made of
// the bytes between them), change nothing but those fields: the structure of
// the mail, its other fields and its contents are read as they are.
//
// A header is what GMime takes for one: the lines up to the first empty
// line (or, but in the mail's own header, up to a boundary line), at the
// start of the mail, after the line that opens a part and at the start of
// an enclosed message; a field is a line with a colon (the name before it,
// blanks at its end left out, in any letter case) and the lines after it
// that start with a blank.
//
// Not thread-safe: one scan per object; objects on several threads are fine.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace EMapi {

class MimeScan {
public:
    static constexpr std::size_t kMaxParts = 1000;
    static constexpr std::size_t kMaxAddresses = 1000;
    static constexpr std::size_t kMaxAddressBytes = 128 * 1024;
    static constexpr std::size_t kMaxMailAddresses = 4000;
    static constexpr std::size_t kMaxMailAddressBytes = 512 * 1024;

    // A number for people, its digits in groups of three: "1,000". The
    // readers' errors name the bounds above with it.
    static std::string Grouped(std::uint64_t number);
    static constexpr std::size_t kLineBytes = 256 * 1024;
    static constexpr std::size_t kMaxBoundary = 200;

    struct Cut {
        std::uint64_t begin = 0;  // the bytes [begin, end) are left out
        std::uint64_t end = 0;
        std::string field;       // the field's name as the mail writes it
        bool ofTheMail = false;  // in the mail's own header (not a part's or an enclosed one's)
    };

    // read(buffer, size): as read(2); 0 at the end, negative on an error.
    using ReadFunction = std::function<ssize_t(char* buffer, std::size_t size)>;

    // Scans the mail read gives; false, with errno set, when a read fails.
    bool Scan(const ReadFunction& read);
    // Scans the mail of these bytes, in place, with the same result as the
    // scan of their reads; never fails.
    void Scan(std::string_view mail);

    bool TooManyParts() const { return tooManyParts_; }
    // The parts counted, up to the first one too many.
    std::size_t Parts() const { return parts_; }
    // In the order of the mail, none overlapping another.
    const std::vector<Cut>& Cuts() const { return cuts_; }

    // The bytes of mail without those of cuts.
    static std::string WithoutCuts(std::string_view mail, const std::vector<Cut>& cuts);

private:
    struct Line {
        std::uint64_t offset;     // of its first byte in the mail
        std::string_view text;    // without its line end; at most kLineBytes
        bool truncated;           // the line is longer than text
        std::size_t breakLength;  // of its line end: 2 (CR LF), 1 (LF), 0 (the end of the mail)
    };
    struct FieldCount {
        std::size_t addresses = 0;  // ended by a comma, or by the end of their field
        std::size_t bytes = 0;
    };

    void Reset();
    // False once the scan may stop (too many parts).
    bool OnLine(const Line& line);
    void Finish(std::uint64_t end);

    bool IsBoundary(std::string_view text, bool& opens_r) const;
    void Declare(std::string_view boundary);
    void CountEveryDashLine();
    // A part's header starts (or an enclosed message's).
    void OpenPart();
    void EndHeader();

    void StartContentType(std::string_view value, bool truncated);
    void EndContentType();

    void StartField(std::string_view name, std::uint64_t valueOffset, const Line& line,
                    std::size_t valueStart);
    void FieldBytes(std::string_view text, std::uint64_t offset, bool truncated);
    void CutField(std::uint64_t at);
    // Whether the open field's name or the mail has no room left.
    bool Full() const;
    void EndField(std::uint64_t end);

    // Where the scan is.
    bool inHeader_ = true;
    bool headerOfTheMail_ = true;
    bool headerDeclaresMessage_ = false;
    std::size_t previousBreak_ = 0;
    std::size_t parts_ = 0;
    bool tooManyParts_ = false;

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>()(text);
        }
    };
    static constexpr std::uint64_t kNoComma = ~std::uint64_t{0};

    // The boundaries declared so far, without blanks at their end.
    std::unordered_set<std::string, Hash, std::equal_to<>> boundaries_;
    bool everyDashLine_ = false;

    // A Content-Type field being read.
    bool typeOpen_ = false;
    bool typeInHeader_ = false;
    bool typeTooLong_ = false;
    std::string typeValue_;

    // An address field being read, and the counts of the header's.
    std::map<std::string, FieldCount> fieldCounts_;
    FieldCount innerCount_;  // of the headers after the mail's own
    bool fieldOpen_ = false;
    FieldCount* fieldCount_ = nullptr;
    std::string fieldName_;
    bool fieldCut_ = false;
    std::uint64_t cutBegin_ = 0;
    bool fieldHasAddress_ = false;  // bytes after the last comma
    std::uint64_t lastComma_ = kNoComma;
    bool quoted_ = false;
    bool escaped_ = false;
    int comment_ = 0;
    bool angle_ = false;

    std::vector<Cut> cuts_;
};

}  // namespace EMapi
