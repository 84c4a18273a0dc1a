#include "platform/tesmo/dkim/PartnersFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// The domain that the first word of line names a key of; empty when none.
std::string DomainOfLine(std::string_view line) {
    if (line.empty() || IsBlank(line.front()) || line.front() == '#') return {};
    std::size_t end = 0;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    const std::string name = Lower(line.substr(0, end));
    const std::size_t at = name.find(kKeyLabel);
    if (at == 0 || at == std::string::npos) return {};
    // A domain no mail can be from (a control character, say) is no partner.
    std::string domain = name.substr(at + kKeyLabel.size());
    if (!DkimKey::IsDnsName(Chaine(domain.c_str()))) return {};
    return domain;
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        error_r = Chaine(("cannot open " + path + ": " + std::strerror(errno)).c_str());
        return false;
    }
    error_r = Refusal(fd, path);
    std::string text;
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
    if (!error_r.IsEmpty()) return false;
    domains_r = Domains(text);
    return true;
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
