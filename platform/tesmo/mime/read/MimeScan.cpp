/*
 * Reads a mail line by line to find the lines that open parts and the bytes of address fields that
 * go over the bounds. Both forms of Scan make the same Lines and hand each to OnLine, which first
 * closes the field left open before it, then takes the line as a boundary, a header's end, a
 * folded line or a new field. A closed Content-Type may add a boundary or announce an enclosed
 * message, which changes how later lines are taken; a closed address field may add a Cut. Finish
 * closes what the last line left open, unless too many parts stopped the scan.
 */
#include "platform/tesmo/mime/read/MimeScan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "platform/tesmo/mime/GMimeLibrary.h"

namespace EMapi {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// The longest name of a field the scan reads ("resent-reply-to").
constexpr std::size_t kLongestName = 15;

// The fields GMime reads as address lists, in small letters.
constexpr const char* kAddressFields[] = {
    "sender",    "from",       "reply-to",      "to",
    "cc",        "bcc",        "resent-from",   "resent-to",
    "resent-cc", "resent-bcc", "resent-sender", "resent-reply-to",
};

// Changes ASCII letters alone, whatever the locale; other bytes stay as they are.
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// A CR goes too, since a last line with no LF after it may still end in one.
std::string_view TrimEnd(std::string_view text) {
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Whether text holds one of words, in any letter case.
bool NamesAny(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view word : words) {
        // Setting bit 0x20 turns 'M' (0x4D) into 'm' (0x6D), so the words must be given in small
        // letters.
        const auto at = std::search(text.begin(), text.end(), word.begin(), word.end(),
                                    [](char a, char b) { return (a | 0x20) == b; });
        if (at != text.end()) return true;
    }
    return false;
}

bool IsAddressField(const std::string& lowerName) {
    for (const char* name : kAddressFields) {
        if (lowerName == name) return true;
    }
    return false;
}

}  // namespace

std::string MimeScan::Grouped(std::uint64_t number) {
    const std::string digits = std::to_string(number);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // In "1234567" a comma goes in where 6 and then 3 digits are left: "1,234,567".
        if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

void MimeScan::Reset() {
    *this = MimeScan();
}

bool MimeScan::Scan(const ReadFunction& read) {
    Reset();
    std::vector<char> buffer(kChunk);
    std::string line;
    std::uint64_t offset = 0;
    std::uint64_t lineStart = 0;
    std::uint64_t lineLength = 0;
    char last = 0;
    for (;;) {
        const ssize_t got = read(buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        const auto size = static_cast<std::size_t>(got);
        std::size_t pos = 0;
        while (pos < size) {
            const char* begin = buffer.data() + pos;
            const void* lf = std::memchr(begin, '\n', size - pos);
            const std::size_t n =
                lf == nullptr ? size - pos
                              : static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
            // Bytes past kLineBytes are counted in lineLength but not kept; the difference marks
            // the line as truncated.
            if (line.size() < kLineBytes) line.append(begin, std::min(n, kLineBytes - line.size()));
            // When a read ends in CR and the next starts with LF, n is 0 here and last still holds
            // that CR.
            if (n > 0) last = begin[n - 1];
            lineLength += n;
            offset += n;
            pos += n;
            if (lf == nullptr) break;
            const bool cr = lineLength > 0 && last == '\r';
            std::string_view text(line);
            const bool truncated = lineLength > line.size();
            // The CR of a truncated line lies past the bytes kept, so there is none to take off.
            if (cr && !truncated) text.remove_suffix(1);
            if (!OnLine(Line{lineStart, text, truncated, cr ? std::size_t{2} : 1})) return true;
            ++pos;
            ++offset;
            lineStart = offset;
            lineLength = 0;
            line.clear();
            last = 0;
        }
    }
    if (lineLength > 0 && !OnLine(Line{lineStart, line, lineLength > line.size(), 0})) return true;
    // The end of the last line without its break: a mail of 9 bytes ending in CR LF gives 7, one
    // with no LF at its end gives 9.
    Finish(offset - previousBreak_);
    return true;
}

void MimeScan::Scan(std::string_view mail) {
    // The lines are read where they lie, as the reads above would cut them.
    Reset();
    std::size_t pos = 0;
    while (pos < mail.size()) {
        const void* lf = std::memchr(mail.data() + pos, '\n', mail.size() - pos);
        if (lf == nullptr) break;
        const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - mail.data());
        const std::size_t length = end - pos;
        // The test of length keeps end - 1 inside this line; with an LF as the mail's first byte
        // it would point before the mail.
        const bool cr = length > 0 && mail[end - 1] == '\r';
        const bool truncated = length > kLineBytes;
        std::string_view text = mail.substr(pos, std::min(length, kLineBytes));
        if (cr && !truncated) text.remove_suffix(1);
        if (!OnLine(Line{pos, text, truncated, cr ? std::size_t{2} : 1})) return;
        pos = end + 1;
    }
    const std::size_t rest = mail.size() - pos;
    if (rest > 0 &&
        !OnLine(Line{pos, mail.substr(pos, std::min(rest, kLineBytes)), rest > kLineBytes, 0})) {
        return;
    }
    Finish(mail.size() - previousBreak_);
}

// The cuts must be in mail order and apart, or begin - from would wrap. From "abcdef", the cuts
// [1,3) and [4,5) leave "adf". Cuts past the end of mail are held to its size.
std::string MimeScan::WithoutCuts(std::string_view mail, const std::vector<Cut>& cuts) {
    std::string kept;
    std::uint64_t from = 0;
    for (const Cut& cut : cuts) {
        const std::size_t begin =
            static_cast<std::size_t>(std::min<std::uint64_t>(cut.begin, mail.size()));
        kept.append(
            mail.substr(static_cast<std::size_t>(from), begin - static_cast<std::size_t>(from)));
        from = std::min<std::uint64_t>(cut.end, mail.size());
    }
    kept.append(mail.substr(static_cast<std::size_t>(from)));
    return kept;
}

bool MimeScan::OnLine(const Line& line) {
    // A line of blanks alone is folded as well, so it does not end a header.
    const bool folded = !line.text.empty() && IsBlank(line.text.front());
    // A field ends before its last line break, which a cut thus leaves in place: after "To: a" and
    // CR LF at offset 0, this line is at 7 and the field ends at 5.
    const std::uint64_t endOfPrevious = line.offset - previousBreak_;
    previousBreak_ = line.breakLength;
    // Comes before the tests below, because the closed value may declare the boundary that this
    // very line holds, or the message that EndHeader looks for.
    if (typeOpen_ && !folded) EndContentType();
    // Also has to come first: OpenPart clears fieldCounts_, into which fieldCount_ points while a
    // field is open.
    if (fieldOpen_ && !folded) EndField(endOfPrevious);

    // GMime looks for boundaries in the header of a part, not in the mail's.
    bool opens = false;
    if (!(inHeader_ && headerOfTheMail_) && line.text.size() >= 2 && line.text[0] == '-' &&
        line.text[1] == '-' && IsBoundary(line.text, opens)) {
        // A boundary also ends the header of a part that has no content.
        inHeader_ = false;
        if (opens) OpenPart();
        return !tooManyParts_;
    }
    if (inHeader_ && line.text.empty() && !line.truncated) {
        EndHeader();
        return !tooManyParts_;
    }
    if (folded) {
        if (typeOpen_) {
            if (line.truncated || typeValue_.size() + line.text.size() > kLineBytes) {
                typeTooLong_ = true;
            } else {
                // The pieces of a folded value are joined without their line breaks; the blank
                // that starts each keeps them apart.
                typeValue_.append(line.text);
            }
        }
        if (fieldOpen_) FieldBytes(line.text, line.offset, line.truncated);
        return true;
    }
    const std::size_t colon = line.text.find(':');
    if (colon == std::string_view::npos) {
        // A name longer than what the scan reads of a line: GMime could
        // take it for any field, so what follows is not read.
        if (inHeader_ && line.truncated) {
            fieldOpen_ = true;
            // No name means no count to charge; FieldBytes and EndField both allow for the null.
            fieldCount_ = nullptr;
            fieldName_.clear();
            fieldHasAddress_ = false;
            CutField(line.offset + line.text.size());
        }
        return true;
    }
    std::string_view name = line.text.substr(0, colon);
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    // No field looked for has a longer name, so a long one is not copied just to be compared.
    if (name.size() > kLongestName) return true;
    const std::string lower = Lower(name);
    // Boundaries count wherever they are declared, inside a text as well:
    // more than GMime takes, never fewer.
    if (lower == "content-type") StartContentType(line.text.substr(colon + 1), line.truncated);
    if (inHeader_ && IsAddressField(lower)) {
        // For "To: a" at offset 100 the colon is at 2 and the value starts at 103.
        StartField(name, line.offset + colon + 1, line, colon + 1);
    }
    return true;
}

void MimeScan::Finish(std::uint64_t end) {
    if (typeOpen_) EndContentType();
    if (fieldOpen_) EndField(end);
}

bool MimeScan::IsBoundary(std::string_view text, bool& opens_r) const {
    opens_r = false;
    if (everyDashLine_) {
        opens_r = true;
        return true;
    }
    // GMime's boundary line: "--", the boundary, "--" for the last one,
    // then nothing but blanks.
    const std::string_view line = TrimEnd(text);
    // Tried before the closing form, so a declared boundary that itself ends in "--" still opens a
    // part. With "abc" declared, "--abc" opens one and "--abc--" matches without opening.
    if (boundaries_.find(line.substr(2)) != boundaries_.end()) {
        opens_r = true;
        return true;
    }
    // The size test keeps "---" from being read as a closing line, where size - 4 would wrap.
    return line.size() >= 4 && line.substr(line.size() - 2) == "--" &&
           boundaries_.find(line.substr(2, line.size() - 4)) != boundaries_.end();
}

void MimeScan::Declare(std::string_view boundary) {
    // Blanks at the end left out on both sides: more lines match, never fewer.
    boundary = TrimEnd(boundary);
    if (boundary.empty() || everyDashLine_) return;
    // The set's size is tested before the lookup, so once it is full even a boundary already in it
    // makes the switch.
    if (boundary.size() > kMaxBoundary || boundaries_.size() >= kMaxParts) {
        CountEveryDashLine();
        return;
    }
    boundaries_.emplace(boundary);
}

// Holds until the next Reset. The set can go, as IsBoundary no longer asks it.
void MimeScan::CountEveryDashLine() {
    everyDashLine_ = true;
    boundaries_.clear();
}

void MimeScan::OpenPart() {
    // The part numbered kMaxParts is still accepted; the next one stops the scan.
    if (++parts_ > kMaxParts) tooManyParts_ = true;
    inHeader_ = true;
    headerOfTheMail_ = false;
    headerDeclaresMessage_ = false;
    // Each header starts with fresh counts per field name, while innerCount_ runs on through all
    // headers after the mail's own.
    fieldCounts_.clear();
}

void MimeScan::EndHeader() {
    inHeader_ = false;
    // An enclosed message starts with its own header.
    if (headerDeclaresMessage_) OpenPart();
}

void MimeScan::StartContentType(std::string_view value, bool truncated) {
    typeOpen_ = true;
    // A Content-Type inside a text may declare a boundary, but must not make EndHeader open an
    // enclosed message.
    typeInHeader_ = inHeader_;
    typeTooLong_ = truncated;
    typeValue_.assign(value);
}

void MimeScan::EndContentType() {
    typeOpen_ = false;
    // Only a multipart declares a boundary and only a message encloses one:
    // a value that names neither (most parts: text, application) is not
    // given to GMime, whose parse and objects cost more than the rest of
    // the scan.
    if (!NamesAny(typeValue_, {"multipart", "message"})) {
        // The words looked for may lie in the bytes that were not kept.
        if (typeTooLong_) CountEveryDashLine();
        typeValue_.clear();
        return;
    }
    GMimeLibrary::Init();
    GMimeContentType* type =
        g_mime_content_type_parse(GMimeLibrary::ParserOptions(), typeValue_.c_str());
    if (type != nullptr) {
        if (g_mime_content_type_is_type(type, "multipart", "*")) {
            const char* boundary = g_mime_content_type_get_parameter(type, "boundary");
            // Declare stores a copy, which it must, since boundary belongs to type and goes with
            // the unref below.
            if (boundary != nullptr) Declare(boundary);
        }
        if (typeInHeader_ && g_mime_content_type_is_type(type, "message", "*")) {
            headerDeclaresMessage_ = true;
        }
        g_object_unref(type);
    }
    // Its boundary may lie in the part not read.
    if (typeTooLong_) CountEveryDashLine();
    typeValue_.clear();
}

void MimeScan::StartField(std::string_view name, std::uint64_t valueOffset, const Line& line,
                          std::size_t valueStart) {
    fieldOpen_ = true;
    // Fields of the same name in one header share a count. A std::map does not move its entries,
    // so the pointer holds until fieldCounts_ is cleared.
    fieldCount_ = &fieldCounts_[Lower(name)];
    fieldName_.assign(name);
    fieldCut_ = false;
    fieldHasAddress_ = false;
    quoted_ = escaped_ = angle_ = false;
    comment_ = 0;
    lastComma_ = kNoComma;
    // An earlier field may have used up the room: after a Cc of 1,000 addresses and a comma, a
    // second Cc keeps its name and colon and loses its value.
    if (Full()) {
        CutField(valueOffset);
        return;
    }
    FieldBytes(line.text.substr(valueStart), valueOffset, line.truncated);
}

// Needs fieldCount_ set; StartField sets it first and FieldBytes returns early when it is null.
bool MimeScan::Full() const {
    return fieldCount_->addresses >= kMaxAddresses || fieldCount_->bytes >= kMaxAddressBytes ||
           (!headerOfTheMail_ && (innerCount_.addresses >= kMaxMailAddresses ||
                                  innerCount_.bytes >= kMaxMailAddressBytes));
}

void MimeScan::FieldBytes(std::string_view text, std::uint64_t offset, bool truncated) {
    if (fieldCut_ || fieldCount_ == nullptr) return;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Tested before the byte is counted, so a field that exactly fills its bytes is kept
        // whole.
        if (Full()) {
            // Going back to the last comma, perhaps on an earlier line, leaves no half address
            // behind.
            CutField(lastComma_ != kNoComma ? lastComma_ : offset + i);
            return;
        }
        ++fieldCount_->bytes;
        if (!headerOfTheMail_) ++innerCount_.bytes;
        // A comma separates addresses just outside quotes, comments and angle brackets: '"b, a"
        // <c>, d' has one that counts. Comments nest, so "(a(b)c)" takes comment_ through 1, 2, 1
        // and 0.
        if (escaped_) {
            escaped_ = false;
        } else if (quoted_) {
            if (c == '\\') escaped_ = true;
            if (c == '"') quoted_ = false;
        } else if (comment_ > 0) {
            if (c == '\\') escaped_ = true;
            if (c == '(') ++comment_;
            if (c == ')') --comment_;
        } else if (c == '"') {
            quoted_ = true;
        } else if (c == '(') {
            comment_ = 1;
        } else if (c == '<') {
            angle_ = true;
        } else if (c == '>') {
            angle_ = false;
        } else if (c == ',' && !angle_) {
            // Empty places in a list are not counted: "a,, b" holds two addresses, one ended by
            // the first comma and one by EndField.
            if (fieldHasAddress_) {
                ++fieldCount_->addresses;
                if (!headerOfTheMail_) ++innerCount_.addresses;
            }
            fieldHasAddress_ = false;
            if (Full()) {
                // The comma after the last address allowed goes with the rest, so the kept list
                // does not end in a comma.
                CutField(offset + i);
                return;
            }
            lastComma_ = offset + i;
            continue;
        }
        if (!IsBlank(c)) fieldHasAddress_ = true;
    }
    // What the scan did not read of a long line is not read by GMime either.
    if (truncated) CutField(offset + text.size());
}

// Marks where the cut starts; its end is known once EndField runs, and until then FieldBytes
// ignores the field.
void MimeScan::CutField(std::uint64_t at) {
    fieldCut_ = true;
    cutBegin_ = at;
}

void MimeScan::EndField(std::uint64_t end) {
    fieldOpen_ = false;
    // The last address has no comma after it, so it is counted here.
    if (fieldCount_ != nullptr && fieldHasAddress_ && !fieldCut_) {
        ++fieldCount_->addresses;
        if (!headerOfTheMail_) ++innerCount_.addresses;
    }
    // A line longer than kLineBytes by its CR alone gives an end equal to cutBegin_, and so no
    // cut. Fields close one after another, which keeps cuts_ in mail order.
    if (fieldCut_ && end > cutBegin_) {
        cuts_.push_back(Cut{cutBegin_, end, fieldName_, headerOfTheMail_});
    }
    fieldCount_ = nullptr;
}

}  // namespace EMapi
