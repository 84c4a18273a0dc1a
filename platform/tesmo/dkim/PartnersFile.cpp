#include "platform/tesmo/dkim/PartnersFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/tesmo/dkim/DkimKey.h"

namespace EMapi {

using pylo::Chaine;

namespace {

constexpr std::string_view kKeyLabel = "._domainkey.";
// A partners file is a few lines; anything longer is not one.
constexpr off_t kMostBytes = 1 << 20;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The first word of line, in small letters.
std::string NameOfLine(std::string_view line) {
    std::size_t end = 0;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    return Lower(line.substr(0, end));
}

// The domain that the first word of line names a key of; empty when none.
std::string DomainOfLine(std::string_view line) {
    if (line.empty() || IsBlank(line.front()) || line.front() == '#') return {};
    const std::string name = NameOfLine(line);
    const std::size_t at = name.find(kKeyLabel);
    if (at == 0 || at == std::string::npos) return {};
    // A domain no mail can be from (a control character, say) is no partner.
    std::string domain = name.substr(at + kKeyLabel.size());
    if (!DkimKey::IsDnsName(Chaine(domain.c_str()))) return {};
    return domain;
}

// The selector and domain of a key line; false for a line that names none.
bool KeyOfLine(std::string_view line, std::string& selector_r, std::string& domain_r) {
    domain_r = DomainOfLine(line);
    if (domain_r.empty()) return false;
    const std::string name = NameOfLine(line);
    selector_r = name.substr(0, name.find(kKeyLabel));
    return true;
}

// The lines of text, without their ends; a last line without its end too.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (IsBlank(text.front()) || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

// Why record is not a key record as Set takes it; empty when it is.
std::string RecordRefusal(std::string_view record) {
    bool key = false;
    bool first = true;
    while (!record.empty()) {
        const std::size_t end = record.find(';');
        const std::string_view tag = Trimmed(record.substr(0, end));
        record = end == std::string_view::npos ? std::string_view() : record.substr(end + 1);
        if (tag.empty()) continue;
        const std::size_t equals = tag.find('=');
        if (equals == std::string_view::npos) return "a key record is a list of tag=value";
        const std::string name = Lower(Trimmed(tag.substr(0, equals)));
        const std::string_view value = Trimmed(tag.substr(equals + 1));
        if (name == "v" && (!first || value != "DKIM1")) return "v=DKIM1 comes first or not at all";
        if (name == "k" && value != "rsa" && value != "ed25519") {
            return "the key kind (k=) is rsa or ed25519";
        }
        if (name == "p") {
            if (value.empty()) return "the key (p=) is empty: a revoked key is no partner's key";
            for (const char c : value) {
                const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                    (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
                if (!base64) return "the key (p=) is not base64";
            }
            key = true;
        }
        first = false;
    }
    return key ? std::string() : "the record holds no key (p=)";
}

// Why line is not one Set writes; empty when it is.
std::string LineRefusal(const std::string& line) {
    for (const char c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return "a partners line holds no control character";
        }
    }
    std::string selector;
    std::string domain;
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos || !KeyOfLine(line, selector, domain) ||
        !DkimKey::IsDnsName(Chaine(selector.c_str()))) {
        return "a partners line starts with <selector>._domainkey.<domain> and a blank";
    }
    return RecordRefusal(line.substr(blank + 1));
}

// Why the file open as fd may not be trusted; empty when it may.
Chaine Refusal(int fd, const std::string& path) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return Chaine(("cannot read " + path).c_str());
    if (!S_ISREG(st.st_mode)) return Chaine((path + " is not a regular file").c_str());
    if (st.st_uid != geteuid()) return Chaine((path + " belongs to another user").c_str());
    if ((st.st_mode & 077) != 0) {
        return Chaine((path + " is open to group or others (it must be 0600)").c_str());
    }
    if (st.st_size > kMostBytes) return Chaine((path + " is too long").c_str());
    return Chaine();
}

// The text of the file at path, when Read may trust it; "" for a missing file.
bool ReadText(const std::string& path, std::string& text, Chaine& error_r) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        error_r = Chaine(("cannot open " + path + ": " + std::strerror(errno)).c_str());
        return false;
    }
    error_r = Refusal(fd, path);
    if (error_r.IsEmpty()) {
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
                if (text.size() > static_cast<std::size_t>(kMostBytes)) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error_r = Chaine(("cannot read " + path).c_str());
            break;
        }
    }
    ::close(fd);
    if (!error_r.IsEmpty()) text.clear();
    return error_r.IsEmpty();
}

// Replaces the file at path by one holding text: a new 0600 file beside it,
// synced, renamed over it.
bool Replace(const std::string& path, const std::string& text, Chaine& error_r) {
    std::random_device random;
    const std::string temporary = path + ".new-" + std::to_string(random());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_r = Chaine(("cannot write beside " + path + ": " + std::strerror(errno)).c_str());
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        error_r = Chaine(("cannot write " + path).c_str());
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> PartnersFile::Domains(std::string_view text) {
    std::vector<std::string> domains;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::string domain = DomainOfLine(line);
        if (!domain.empty() && std::find(domains.begin(), domains.end(), domain) == domains.end()) {
            domains.push_back(std::move(domain));
        }
    }
    return domains;
}

bool PartnersFile::Read(const std::string& path, std::vector<std::string>& domains_r,
                        Chaine& error_r) {
    domains_r.clear();
    std::string text;
    if (!ReadText(path, text, error_r)) return false;
    domains_r = Domains(text);
    return true;
}

bool PartnersFile::List(const std::string& path, std::vector<Entry>& entries_r, Chaine& error_r) {
    entries_r.clear();
    std::string text;
    if (!ReadText(path, text, error_r)) return false;
    for (const std::string_view line : Lines(text)) {
        Entry entry;
        if (!KeyOfLine(line, entry.selector, entry.domain)) continue;
        std::size_t at = 0;
        while (at < line.size() && !IsBlank(line[at])) ++at;
        entry.record = std::string(Trimmed(line.substr(at)));
        entries_r.push_back(std::move(entry));
    }
    return true;
}

bool PartnersFile::LineOf(std::string_view text, const std::string& selector,
                          const std::string& domain, std::string& line_r, Chaine& error_r) {
    text = Trimmed(text);
    const std::string given = selector.empty() && domain.empty()
                                  ? std::string()
                                  : Lower(selector) + std::string(kKeyLabel) + Lower(domain);
    std::string name;
    std::string record;
    if (!text.empty() && text.find('"') != std::string_view::npos) {
        // A zone line: the name, then the strings, joined.
        name = NameOfLine(text);
        if (!name.empty() && name.back() == '.') name.pop_back();
        if (name.find('"') != std::string::npos) name.clear();
        for (std::size_t at = text.find('"'); at != std::string_view::npos;) {
            const std::size_t end = text.find('"', at + 1);
            if (end == std::string_view::npos) {
                error_r = "a string of the TXT record does not end";
                return false;
            }
            record.append(text.substr(at + 1, end - at - 1));
            at = text.find('"', end + 1);
        }
        if (name.find(kKeyLabel) == std::string::npos) name.clear();
    } else if (Lower(text.substr(0, 2)) == "v=" || Lower(text.substr(0, 2)) == "k=" ||
               Lower(text.substr(0, 2)) == "p=") {
        record = std::string(text);
    } else {
        name = NameOfLine(text);
        std::size_t at = 0;
        while (at < text.size() && !IsBlank(text[at])) ++at;
        record = std::string(Trimmed(text.substr(at)));
    }
    if (name.empty()) name = given;
    if (name.empty()) {
        error_r = "a bare key record needs its selector and domain";
        return false;
    }
    if (!given.empty() && name != given) {
        error_r = Chaine(("the record is of " + name + ", not of " + given).c_str());
        return false;
    }
    // Blanks at the ends of a string are no part of the record: the line
    // reads back as the same record.
    line_r = name + " " + std::string(Trimmed(record));
    const std::string refusal = LineRefusal(line_r);
    if (!refusal.empty()) {
        error_r = Chaine(refusal.c_str());
        return false;
    }
    return true;
}

bool PartnersFile::Set(const std::string& path, const std::string& line, bool& replaced_r,
                       Chaine& error_r) {
    replaced_r = false;
    const std::string refusal = LineRefusal(line);
    if (!refusal.empty()) {
        error_r = Chaine(refusal.c_str());
        return false;
    }
    std::string text;
    if (!ReadText(path, text, error_r)) return false;
    const std::string name = NameOfLine(line);
    std::string out;
    for (const std::string_view old : Lines(text)) {
        if (!replaced_r && !DomainOfLine(old).empty() && NameOfLine(old) == name) {
            out += line + "\n";
            replaced_r = true;
        } else {
            out.append(old).append("\n");
        }
    }
    if (!replaced_r) out += line + "\n";
    return Replace(path, out, error_r);
}

bool PartnersFile::Remove(const std::string& path, const std::string& domain,
                          const std::string& selector, int& removed_r, Chaine& error_r) {
    removed_r = 0;
    std::string text;
    if (!ReadText(path, text, error_r)) return false;
    std::string out;
    for (const std::string_view line : Lines(text)) {
        std::string lineSelector;
        std::string lineDomain;
        if (KeyOfLine(line, lineSelector, lineDomain) && lineDomain == Lower(domain) &&
            (selector.empty() || lineSelector == Lower(selector))) {
            ++removed_r;
            continue;
        }
        out.append(line).append("\n");
    }
    return removed_r == 0 || Replace(path, out, error_r);
}

bool PartnersFile::Append(const std::string& path, const std::string& line, Chaine& error_r) {
    for (const char c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            error_r = "a partners line holds no control character";
            return false;
        }
    }
    const std::size_t blank = line.find(' ');
    const std::string name = Lower(line.substr(0, blank));
    const std::size_t at = name.find(kKeyLabel);
    if (blank == std::string::npos || at == 0 || at == std::string::npos ||
        !DkimKey::IsDnsName(Chaine(name.substr(0, at).c_str())) ||
        !DkimKey::IsDnsName(Chaine(name.substr(at + kKeyLabel.size()).c_str()))) {
        error_r = "a partners line starts with <selector>._domainkey.<domain> and a blank";
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_r = Chaine(("cannot open " + path + ": " + std::strerror(errno)).c_str());
        return false;
    }
    error_r = Refusal(fd, path);
    struct stat st {};
    // A file that does not end its last line gets its end first.
    char last = '\n';
    if (error_r.IsEmpty() && fstat(fd, &st) == 0 && st.st_size > 0 &&
        ::pread(fd, &last, 1, st.st_size - 1) != 1) {
        last = '\n';
    }
    const std::string text = (last == '\n' ? std::string() : std::string("\n")) + line + "\n";
    if (error_r.IsEmpty() &&
        ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        error_r = Chaine(("cannot write " + path).c_str());
    }
    const bool closed = ::close(fd) == 0;
    if (error_r.IsEmpty() && !closed) error_r = Chaine(("cannot write " + path).c_str());
    return error_r.IsEmpty();
}

std::string PartnersFile::Stamp(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec) + ":" + std::to_string(st.st_mode) + ":" +
           std::to_string(st.st_uid);
}

}  // namespace EMapi
