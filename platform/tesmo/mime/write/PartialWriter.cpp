#include "platform/tesmo/mime/write/PartialWriter.h"
#include "foundation/WriteAll.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "foundation/ScopedFd.h"
#include "platform/tesmo/mime/write/MimeWriter.h"

namespace EMapi {
namespace {

using pylo::Chaine;

constexpr std::size_t kBuffer = 64 * 1024;
// A header larger than this is not one MimeWriter wrote.
constexpr std::size_t kMaxHeader = 256 * 1024;
constexpr std::uint32_t kMaxParts = 10000;
// The least room a fragment must have.
constexpr std::uint64_t kMinFragment = 4096;

Chaine Why(const std::string& text) {
    return Chaine(text.data(), static_cast<std::uint32_t>(text.size()));
}

bool NameIs(std::string_view field, std::string_view name) {
    if (field.size() <= name.size() || field[name.size()] != ':') return false;
    return g_ascii_strncasecmp(field.data(), name.data(), name.size()) == 0;
}

// The header fields RFC 2046 takes from the enclosed mail when it joins.
bool EnclosedOnly(std::string_view field) {
    return g_ascii_strncasecmp(field.data(), "Content-", std::min<std::size_t>(8, field.size())) ==
               0 ||
           NameIs(field, "Subject") || NameIs(field, "Message-ID") || NameIs(field, "Encrypted") ||
           NameIs(field, "MIME-Version");
}

// A field's value with its folding undone.
std::string Unfolded(std::string_view field) {
    std::string value(field.substr(field.find(':') + 1));
    std::string out;
    for (char c : value) {
        if (c != '\r' && c != '\n') out += c;
    }
    const std::size_t first = out.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : out.substr(first);
}

}  // namespace

std::uint64_t PartialWriter::MarginFor(std::uint64_t limit) {
    return std::min<std::uint64_t>(16 * 1024, limit / 64);
}

std::string PartialWriter::Header(std::uint32_t number, std::uint32_t total,
                                  const std::string& messageId) const {
    std::string header = copied_;
    header += "Subject: " + subject_ + " (part " + std::to_string(number) + "/" +
              std::to_string(total) + ")\r\n";
    header += "Message-ID: " + messageId + "\r\n";
    header += "MIME-Version: 1.0\r\n";
    header += "Content-Type: message/partial; id=\"" + setId_ +
              "\"; number=" + std::to_string(number) + "; total=" + std::to_string(total) + "\r\n";
    if (number == 1) header += std::string(kHashField) + ": " + hash_ + "\r\n";
    header += "\r\n";
    return header;
}

bool PartialWriter::Plan(const std::string& path, std::uint64_t limit, Chaine& error_r) {
    path_ = path;
    copied_.clear();
    subject_.clear();
    setId_.clear();
    hash_.clear();
    cuts_.clear();
    const pylo::ScopedFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        error_r = Why("cannot read the mail to cut: " + std::string(std::strerror(errno)));
        return false;
    }

    // One pass: the hash, the header, and the line ends to cut at.
    const std::unique_ptr<GChecksum, void (*)(GChecksum*)> checksum(
        g_checksum_new(G_CHECKSUM_SHA256), &g_checksum_free);
    GChecksum* sum = checksum.get();
    std::string header;
    bool headerDone = false;
    std::uint64_t offset = 0;
    std::uint64_t lastEnd = 0;
    std::uint64_t start = 0;
    std::uint64_t budget = 0;
    std::vector<std::uint64_t> cuts{0};
    bool tooLong = false;
    char buffer[kBuffer];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_r = Why("cannot read the mail to cut: " + std::string(std::strerror(errno)));
            return false;
        }
        if (n == 0) break;
        g_checksum_update(sum, reinterpret_cast<const guchar*>(buffer), static_cast<gssize>(n));
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (!headerDone) {
                header += c;
                if (header.size() > kMaxHeader) {
                    error_r = Why("the mail to cut has no header");
                    return false;
                }
                if (header.size() >= 2 && header.compare(header.size() - 2, 2, "\n\n") == 0)
                    headerDone = true;
                if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0)
                    headerDone = true;
                if (headerDone) {
                    // The header is known: so is the room each fragment has.
                    std::size_t at = 0;
                    std::vector<std::string_view> fields;
                    const std::string_view text(header);
                    while (at < text.size()) {
                        std::size_t end = text.find('\n', at);
                        end = end == std::string_view::npos ? text.size() : end + 1;
                        const std::string_view line = text.substr(at, end - at);
                        if (line == "\r\n" || line == "\n") break;
                        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
                            fields.back() = text.substr(
                                static_cast<std::size_t>(fields.back().data() - text.data()),
                                end - static_cast<std::size_t>(fields.back().data() - text.data()));
                        } else {
                            fields.push_back(line);
                        }
                        at = end;
                    }
                    for (const std::string_view field : fields) {
                        if (field.find(':') == std::string_view::npos) continue;
                        if (NameIs(field, "Subject")) {
                            subject_ = Unfolded(field);
                        } else if (NameIs(field, "Message-ID")) {
                            const std::string id = Unfolded(field);
                            const std::size_t open = id.find('<');
                            const std::size_t close = id.find('>', open);
                            if (open != std::string::npos && close != std::string::npos)
                                setId_ = id.substr(open + 1, close - open - 1);
                        } else if (!EnclosedOnly(field)) {
                            std::string line(field);
                            // CR LF ends, whatever the file used.
                            std::string fixed;
                            for (std::size_t k = 0; k < line.size(); ++k) {
                                if (line[k] == '\n' && (k == 0 || line[k - 1] != '\r'))
                                    fixed += '\r';
                                fixed += line[k];
                            }
                            copied_ += fixed;
                        }
                    }
                    const bool plain =
                        !setId_.empty() && setId_.find_first_of("\"\\ \t\r\n") == std::string::npos;
                    if (!plain) {
                        const Chaine fresh = MimeWriter::NewMessageId("partial@localhost");
                        setId_ = std::string(fresh.Text() + 1, fresh.Length() - 2);
                    }
                    hash_ = std::string(64, '0');
                    const std::string widest =
                        Header(1, kMaxParts, "<" + std::string(120, 'x') + ">");
                    const std::uint64_t room = limit - std::min(limit, MarginFor(limit));
                    if (room <
                        widest.size() + std::max<std::uint64_t>(kMinFragment, header.size())) {
                        error_r = Why("the limit of " + std::to_string(limit) +
                                      " bytes leaves too little room to cut the mail into parts");
                        return false;
                    }
                    budget = room - widest.size();
                }
            }
            ++offset;
            if (c != '\n') continue;
            // A line ends at offset. Would it overflow the part begun at start?
            if (headerDone && offset - start > budget) {
                if (lastEnd == start) tooLong = true;
                start = lastEnd;
                cuts.push_back(start);
                if (offset - start > budget) tooLong = true;
            }
            lastEnd = offset;
        }
        if (tooLong) break;
    }
    if (!headerDone || tooLong || cuts.size() > kMaxParts) {
        error_r = Why(!headerDone ? "the mail to cut has no header"
                      : tooLong   ? "the mail has a line longer than a part can hold"
                                  : "the mail would need more than 10000 parts");
        return false;
    }
    // What follows the last line end, if anything, goes with the last part.
    if (offset - start > budget) {
        start = lastEnd;
        cuts.push_back(start);
        if (offset - start > budget) {
            error_r = "the mail has a line longer than a part can hold";
            return false;
        }
    }
    if (cuts.back() != offset) cuts.push_back(offset);
    hash_ = g_checksum_get_string(sum);
    cuts_ = std::move(cuts);
    return true;
}

bool PartialWriter::WritePart(std::uint32_t number, const Chaine& messageId, int fd,
                              Chaine& error_r) const {
    if (number < 1 || number > Total()) {
        error_r = "there is no such part";
        return false;
    }
    const std::string header =
        Header(number, Total(), std::string(messageId.Text(), messageId.Length()));
    if (!pylo::WriteAll(fd, header.data(), header.size())) {
        error_r = Why("cannot write a part of the mail: " + std::string(std::strerror(errno)));
        return false;
    }
    const pylo::ScopedFd in(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        error_r = Why("cannot read the mail to cut: " + std::string(std::strerror(errno)));
        return false;
    }
    char buffer[kBuffer];
    std::uint64_t at = cuts_[number - 1];
    const std::uint64_t end = cuts_[number];
    while (at < end) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, end - at));
        const ssize_t n = ::pread(in.fd, buffer, want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_r = "the mail to cut got shorter";
            return false;
        }
        if (!pylo::WriteAll(fd, buffer, static_cast<std::size_t>(n))) {
            error_r = Why("cannot write a part of the mail: " + std::string(std::strerror(errno)));
            return false;
        }
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace EMapi
