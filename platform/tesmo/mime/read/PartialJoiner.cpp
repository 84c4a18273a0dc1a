/*
 * Joins the parts of a mail sent as message/partial, given in order, into one mail written to fd_.
 * Each Append call runs BeginPart, Take for every piece and EndPart; Take gathers the part's
 * header until its blank line, has EndHeader check it against part 1, and writes the rest with CR
 * LF line ends while hashing it. Finish, called last, accepts the result if the parts are complete
 * and the hash is the one part 1 carries. A failure is lasting: later calls to append or finish
 * are refused.
 */
#include "platform/tesmo/mime/read/PartialJoiner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/WriteAll.h"
#include "platform/tesmo/mime/GMimeLibrary.h"
#include "platform/tesmo/mime/read/ParsedMail.h"
#include "platform/tesmo/mime/write/PartialWriter.h"

namespace EMapi {
namespace {

using pylo::Chaine;

constexpr std::size_t kBuffer = 64 * 1024;
// A part's header larger than this is not one of a part.
constexpr std::size_t kMaxHeader = 256 * 1024;

// A number from 1 to kMaxParts, written in digits only; 0 otherwise.
std::uint32_t Number(const char* text) {
    // Five digits at most keep value far from overflow; a sign or a blank gives 0 like any other
    // byte that is no digit.
    if (text == nullptr || *text == '\0' || std::strlen(text) > 5) return 0;
    std::uint32_t value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        value = value * 10 + static_cast<std::uint32_t>(*c - '0');
    }
    return value <= PartialJoiner::kMaxParts ? value : 0;
}

// A SHA-256 is 32 bytes, so 64 hex digits, in either letter case.
bool IsHash(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!g_ascii_isxdigit(c)) return false;
    }
    return true;
}

}  // namespace

bool PartialJoiner::ReadPart(std::string_view header, Part& part_r) {
    // Cleared first and filled at the very end, so a refused header leaves an empty Part.
    part_r = Part();
    GMimeLibrary::Init();
    // The header alone, ended by its blank line, parses as a mail with an
    // empty body.
    std::string lines(header);
    if (lines.size() >= kMaxHeader) return false;
    while (!lines.empty() && (lines.back() == '\n' || lines.back() == '\r')) lines.pop_back();
    // Whatever line ends the caller left at the end, the parser gets exactly one blank line.
    lines += "\r\n\r\n";
    GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(lines.data(), lines.size()));
    GRef<GMimeMessage> message = ParsedMail::Parse(stream.get());
    if (message == nullptr) return false;
    GMimeObject* top = g_mime_message_get_mime_part(message.get());
    if (top == nullptr) return false;
    GMimeContentType* type = g_mime_object_get_content_type(top);
    if (!g_mime_content_type_is_type(type, "message", "partial")) return false;
    const char* id = g_mime_content_type_get_parameter(type, "id");
    Part part;
    part.setId = id != nullptr ? id : "";
    part.number = Number(g_mime_content_type_get_parameter(type, "number"));
    part.total = Number(g_mime_content_type_get_parameter(type, "total"));
    // The total is required in every part, not just the last; a missing or malformed number has
    // come back from Number as 0.
    if (part.setId.empty() || part.number == 0 || part.total == 0 || part.number > part.total) {
        return false;
    }
    if (const char* hash =
            g_mime_object_get_header(GMIME_OBJECT(message.get()), PartialWriter::kHashField)) {
        std::string value = hash;
        const std::size_t first = value.find_first_not_of(" \t");
        const std::size_t last = value.find_last_not_of(" \t\r\n");
        value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        // A malformed hash is treated as none and does not refuse the part here; EndHeader insists
        // on one for part 1.
        if (IsHash(value)) {
            // GLib gives its digest in small letters and Finish compares the two as strings.
            for (char& c : value) c = g_ascii_tolower(c);
            part.hash = value;
        }
    }
    part_r = std::move(part);
    return true;
}

PartialJoiner::PartialJoiner(int fd) : fd_(fd), checksum_(g_checksum_new(G_CHECKSUM_SHA256)) {}

PartialJoiner::~PartialJoiner() {
    g_checksum_free(checksum_);
}

bool PartialJoiner::Failed(const std::string& why, Chaine& error_r) {
    failed_ = true;
    error_r = Chaine(why.c_str());
    return false;
}

// Sets mismatch_ besides failed_, to tell parts that do not fit together from errors of reading or
// writing.
bool PartialJoiner::Mismatched(const std::string& why, Chaine& error_r) {
    mismatch_ = true;
    return Failed(why, error_r);
}

// lastCr_ is left as it is: when one part's content ends in CR and the next one's starts with LF,
// the two still make one line end.
bool PartialJoiner::BeginPart() {
    inHeader_ = true;
    lineStart_ = true;
    header_.clear();
    return !failed_;
}

bool PartialJoiner::Write(std::string_view bytes, Chaine& error_r) {
    // Hashed before it is written; if the write fails, failed_ keeps Finish from reaching the
    // checksum.
    g_checksum_update(checksum_, reinterpret_cast<const guchar*>(bytes.data()),
                      static_cast<gssize>(bytes.size()));
    written_ += bytes.size();
    if (!pylo::WriteAll(fd_, bytes)) {
        return Failed(std::string("the joined mail cannot be written: ") + std::strerror(errno),
                      error_r);
    }
    return true;
}

bool PartialJoiner::EndHeader(Chaine& error_r) {
    inHeader_ = false;
    // parts_ counts finished parts, so the third one appended must say it is number 3; a part
    // repeated or left out is caught here.
    const std::uint32_t expected = parts_ + 1;
    const std::string which = "part " + std::to_string(expected);
    Part part;
    if (!ReadPart(header_, part)) {
        return Mismatched(which + " of the mail sent in parts is not a part (message/partial)",
                          error_r);
    }
    header_.clear();
    if (part.number != expected) {
        return Mismatched(
            which + " of the mail sent in parts says it is part " + std::to_string(part.number),
            error_r);
    }
    if (expected == 1) {
        if (part.hash.empty()) {
            return Mismatched(
                "part 1 of the mail sent in parts carries no SHA-256 of the whole mail", error_r);
        }
        // Later parts are held to this one's id and total. Their own hashes, if they carry any,
        // are not looked at.
        first_ = part;
    } else if (part.setId != first_.setId) {
        return Mismatched(which + " belongs to another mail sent in parts", error_r);
    }
    if (part.total != first_.total) {
        return Mismatched(which + " of the mail sent in parts says there are " +
                              std::to_string(part.total) + " parts, part 1 " +
                              std::to_string(first_.total),
                          error_r);
    }
    return true;
}

bool PartialJoiner::Take(std::string_view piece, Chaine& error_r) {
    std::size_t i = 0;
    while (inHeader_ && i < piece.size()) {
        const char c = piece[i++];
        header_ += c;
        if (c == '\n') {
            // A line of its own ends the header: "\n" or "\r\n" at a line start.
            const std::size_t size = header_.size();
            // The order of the tests keeps the indexes in range: size 1 is a lone LF, size 2 may
            // be CR LF, and size - 3 is read from 3 bytes on. As header_ grows across pieces, a
            // blank line split between two reads is still found.
            const bool blank =
                size == 1 || header_[size - 2] == '\n' ||
                (header_[size - 2] == '\r' && (size == 2 || header_[size - 3] == '\n'));
            // EndHeader clears inHeader_, which ends the loop; i then stands at the first byte of
            // the content.
            if (blank && !EndHeader(error_r)) return false;
        } else if (header_.size() > kMaxHeader) {
            return Mismatched("part " + std::to_string(parts_ + 1) +
                                  " of the mail sent in parts has no end to its header",
                              error_r);
        }
    }
    out_.clear();
    for (; i < piece.size(); ++i) {
        const char c = piece[i];
        // A bare LF becomes CR LF, so "a\nb\r\n" is written as "a\r\nb\r\n", and the hash covers
        // that form. lastCr_ lasts from piece to piece, so a CR LF split between them gets no
        // second CR.
        if (c == '\n' && !lastCr_) out_ += '\r';
        out_ += c;
        lastCr_ = c == '\r';
    }
    return out_.empty() || Write(out_, error_r);
}

bool PartialJoiner::EndPart(Chaine& error_r) {
    // No blank line came, as with an empty part. A header with no content after it is accepted.
    if (inHeader_) {
        return Mismatched(
            "part " + std::to_string(parts_ + 1) + " of the mail sent in parts is cut", error_r);
    }
    ++parts_;
    return true;
}

bool PartialJoiner::AppendBytes(std::string_view bytes, Chaine& error_r) {
    if (!BeginPart()) return Failed("the joining stopped at an earlier part", error_r);
    // Slices keep out_ small: it holds at most twice a piece, when each byte is a bare LF.
    for (std::size_t at = 0; at < bytes.size(); at += kBuffer) {
        if (!Take(bytes.substr(at, kBuffer), error_r)) return false;
    }
    return EndPart(error_r);
}

bool PartialJoiner::AppendFile(const std::string& path, Chaine& error_r) {
    if (!BeginPart()) return Failed("the joining stopped at an earlier part", error_r);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Failed(
            std::string("a part of the mail sent in parts cannot be read: ") + std::strerror(errno),
            error_r);
    }
    std::string buffer(kBuffer, '\0');
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = Failed(std::string("a part of the mail sent in parts cannot be read: ") +
                            std::strerror(errno),
                        error_r);
            // Leaves the loop rather than the method, so that the file is closed on this path too.
            break;
        }
        if (n == 0) break;
        if (!Take(std::string_view(buffer.data(), static_cast<std::size_t>(n)), error_r)) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    // EndPart is skipped after an error, so parts_ does not count a part read halfway.
    return ok && EndPart(error_r);
}

bool PartialJoiner::Finish(Chaine& error_r) {
    if (failed_) return Failed("the joining stopped at an earlier part", error_r);
    // first_ is filled by part 1 alone, hence the test for 0. ReadPart refuses a number above the
    // total, so there can be too few parts here but not too many.
    if (parts_ == 0 || parts_ != first_.total) {
        return Mismatched("the mail sent in parts has " + std::to_string(parts_) + " of its " +
                              std::to_string(first_.total) + " parts",
                          error_r);
    }
    // Asking for the string closes a GChecksum to further updates, so no part may be appended
    // after this.
    const std::string hash = g_checksum_get_string(checksum_);
    if (hash != first_.hash) {
        return Mismatched("the " + std::to_string(parts_) +
                              " parts of the mail sent in parts do not join into the mail part 1 "
                              "names (its SHA-256 differs): a part changed on the way",
                          error_r);
    }
    return true;
}

}  // namespace EMapi
