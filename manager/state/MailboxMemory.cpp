#include "manager/state/MailboxMemory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "manager/state/StateDirectory.h"
#include "platform/pavrin/IniFileIo.h"

using pylo::Chaine;

namespace {

constexpr const char* kMagic = "pylo-memory 1";
constexpr const char* kJournalMagic = "pylo-memory-journal 1";
// The journal's mark of a memory without a file.
constexpr const char* kNoFile = "none";
// A record's letter for an entry removed.
constexpr char kRemoved = 'D';
// Far above any mailbox's memory, to refuse a file that is not one.
constexpr std::size_t kMaxFileSize = std::size_t{256} << 20;

std::string Bytes(const Chaine& text) {
    return std::string(text.Text(), text.Length());
}

std::uint64_t Fnv1a(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::string Hex(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string Escaped(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '%') {
            escaped += {'%', kHex[u >> 4], kHex[u & 15]};
        } else {
            escaped.push_back(c);
        }
    }
    return escaped;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of an escaped text; false for one that Escaped cannot give.
bool Unescaped(const std::string& text, std::string& bytes_r) {
    bytes_r.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char u = static_cast<unsigned char>(text[i]);
        if (u <= 0x20 || u >= 0x7F) return false;
        if (text[i] != '%') {
            bytes_r.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = HexDigit(text[i + 1]);
        const int low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        bytes_r.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

// The journal's record of identifier getting letter (a state, or kRemoved).
std::string RecordLine(char letter, const std::string& identifier) {
    std::string line(1, letter);
    line += ' ';
    line += Escaped(identifier);
    const std::string hash = Hex(Fnv1a(line));
    line += ' ';
    line += hash;
    line += '\n';
    return line;
}

// Writes all of bytes at fd's end; false after any short write.
bool AppendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Flushes the directory of path, so that a file made in it stays.
bool SyncDirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace

Chaine MailboxMemory::PathFor(const Chaine& subKey, const Chaine& scope) {
    const Chaine directory = StateDirectory::Path("memory");
    if (directory.IsEmpty()) return Chaine();
    const std::string name =
        StateDirectory::FileName(subKey) + "-" + Hex(Fnv1a(Bytes(scope))) + ".memory";
    return directory + "/" + name.c_str();
}

MailboxMemory::LoadResult MailboxMemory::Load(const Chaine& path, const Chaine& scope) {
    path_ = path;
    scope_ = scope;
    entries_.clear();
    seen_.clear();
    dirty_ = false;
    journaled_ = 0;
    journalUsable_ = false;
    mark_.clear();
    std::string text;
    LoadResult result = LoadResult::kCorrupt;
    switch (pylo::ini::ReadWholeFile(path, kMaxFileSize, text)) {
        case pylo::ini::ReadStatus::kMissing:
            result = LoadResult::kMissing;
            mark_ = kNoFile;
            break;
        case pylo::ini::ReadStatus::kFailed:
            break;
        case pylo::ini::ReadStatus::kRead: {
            mark_ = Hex(Fnv1a(text));
            if (FromText(text, scope, entries_)) {
                result = LoadResult::kRead;
                break;
            }
            // A whole file of another scope whose hash is the same: not this one's.
            std::unordered_map<std::string, State> other;
            if (FromText(text, Chaine(), other)) result = LoadResult::kMissing;
            break;
        }
    }
    // A corrupt file takes no journal: the next Save replaces it.
    if (result == LoadResult::kCorrupt) {
        mark_.clear();
        return result;
    }
    journalUsable_ = true;
    ReadJournal();
    if (result == LoadResult::kMissing && journaled_ != 0) result = LoadResult::kRead;
    return result;
}

std::string MailboxMemory::JournalPath() const {
    return Bytes(path_) + ".journal";
}

std::string MailboxMemory::JournalHeader() const {
    return std::string(kJournalMagic) + " " + mark_ + " " + Escaped(Bytes(scope_)) + "\n";
}

void MailboxMemory::ReadJournal() {
    const std::string journal = JournalPath();
    std::string text;
    switch (pylo::ini::ReadWholeFile(Chaine(journal.c_str()), kMaxFileSize, text)) {
        case pylo::ini::ReadStatus::kMissing:
            return;
        case pylo::ini::ReadStatus::kFailed:
            break;
        case pylo::ini::ReadStatus::kRead:
            // Of another file: one compacted into the file already (a process
            // stopped between the two), or a journal cut in its first line.
            if (text.compare(0, JournalHeader().size(), JournalHeader()) != 0) text.clear();
            break;
    }
    if (text.empty()) {
        journalUsable_ = ::unlink(journal.c_str()) == 0 || errno == ENOENT;
        return;
    }
    std::size_t at = JournalHeader().size();
    std::string bytes;
    for (;;) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = text.substr(at, end - at + 1);
        // "<letter> <identifier> <hash>\n", the hash of what comes before it.
        const std::size_t blank = line.rfind(' ');
        if (line.size() < 4 || line[1] != ' ' || blank <= 2 ||
            (line[0] != kSetAside && line[0] != kHandedOut && line[0] != kRemoved) ||
            !Unescaped(line.substr(2, blank - 2), bytes) || bytes.empty() ||
            RecordLine(line[0], bytes) != line) {
            break;
        }
        if (line[0] == kRemoved) {
            entries_.erase(bytes);
        } else {
            entries_[bytes] = static_cast<State>(line[0]);
        }
        ++journaled_;
        at = end + 1;
    }
    if (at < text.size()) {
        // A torn tail (a process stopped in a write), cut off so that what
        // comes next follows the last whole record.
        const int fd = ::open(journal.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        journalUsable_ =
            fd >= 0 && ::ftruncate(fd, static_cast<off_t>(at)) == 0 && ::fdatasync(fd) == 0;
        if (fd >= 0) ::close(fd);
    }
}

bool MailboxMemory::Append(const std::string& record) {
    if (!journalUsable_ || path_.IsEmpty() || !StateDirectory::MakeFor(path_)) return false;
    const std::string journal = JournalPath();
    const int fd =
        ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    struct stat st {};
    bool written = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool made = written && st.st_size == 0;
    written =
        written && AppendAll(fd, made ? JournalHeader() + record : record) && ::fdatasync(fd) == 0;
    if (!written && S_ISREG(st.st_mode)) {
        // Back to what it held: a record cut short must not stay before
        // the next one.
        if (::ftruncate(fd, st.st_size) != 0) journalUsable_ = false;
    }
    ::close(fd);
    if (written && made) written = SyncDirectoryOf(journal);
    if (written) ++journaled_;
    return written;
}

bool MailboxMemory::Record(const Chaine& identifier, State state) {
    if (identifier.IsEmpty()) return true;
    const std::string id = Bytes(identifier);
    const auto found = entries_.find(id);
    if (found != entries_.end() && found->second == state && !dirty_) return true;
    entries_[id] = state;
    return Append(RecordLine(static_cast<char>(state), id)) || Save();
}

bool MailboxMemory::Forget(const Chaine& identifier) {
    const std::string id = Bytes(identifier);
    if (entries_.erase(id) == 0) return true;
    return Append(RecordLine(kRemoved, id)) || Save();
}

std::string MailboxMemory::ToText() const {
    std::string text = std::string(kMagic) + "\nscope " + Escaped(Bytes(scope_)) + "\n";
    for (const auto& [identifier, state] : entries_) {
        // Appended piece by piece: a temporary " " + ... made g++ 12 at -O3
        // warn of an overlapping copy (-Wrestrict), which fails a -Werror
        // release build.
        text += static_cast<char>(state);
        text += ' ';
        text += Escaped(identifier);
        text += '\n';
    }
    return text + "end " + std::to_string(entries_.size()) + " " + Hex(Fnv1a(text)) + "\n";
}

bool MailboxMemory::FromText(const std::string& text, const Chaine& scope,
                             std::unordered_map<std::string, State>& entries_r) {
    entries_r.clear();
    const std::size_t endLine = text.rfind("end ", text.empty() ? 0 : text.size() - 1);
    if (text.empty() || text.back() != '\n' || endLine == std::string::npos ||
        (endLine != 0 && text[endLine - 1] != '\n')) {
        return false;
    }
    const std::string body = text.substr(0, endLine);
    std::size_t count = 0;
    char hash[17] = {};
    if (std::sscanf(text.c_str() + endLine, "end %zu %16[0-9a-f]", &count, hash) != 2 ||
        text.compare(endLine, std::string::npos,
                     "end " + std::to_string(count) + " " + hash + "\n") != 0 ||
        Hex(Fnv1a(body)) != hash) {
        return false;
    }
    std::size_t at = 0;
    const auto Line = [&](std::string& line_r) {
        const std::size_t end = body.find('\n', at);
        if (end == std::string::npos) return false;
        line_r = body.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string line;
    std::string bytes;
    // The scope is checked only when one is given (the caller's test for
    // another scope's file passes none and reads the lines only).
    if (!Line(line) || line != kMagic || !Line(line) || line.rfind("scope ", 0) != 0 ||
        !Unescaped(line.substr(6), bytes) || (!scope.IsEmpty() && bytes != Bytes(scope))) {
        return false;
    }
    while (Line(line)) {
        if (line.size() < 3 || (line[0] != kSetAside && line[0] != kHandedOut) || line[1] != ' ' ||
            !Unescaped(line.substr(2), bytes) || bytes.empty()) {
            entries_r.clear();
            return false;
        }
        entries_r[bytes] = static_cast<State>(line[0]);
    }
    if (entries_r.size() != count) {
        entries_r.clear();
        return false;
    }
    return true;
}

bool MailboxMemory::Save() {
    if (path_.IsEmpty() || !StateDirectory::MakeFor(path_)) return false;
    const std::string text = ToText();
    if (!pylo::ini::ReplaceFile(path_, text)) return false;
    dirty_ = false;
    // The journal is in the file now; should it stay (the process stopped
    // here), it names the file before, and the next Load drops it.
    mark_ = Hex(Fnv1a(text));
    journaled_ = 0;
    journalUsable_ = ::unlink(JournalPath().c_str()) == 0 || errno == ENOENT;
    return true;
}

const MailboxMemory::State* MailboxMemory::Find(const Chaine& identifier) const {
    const auto found = entries_.find(Bytes(identifier));
    return found == entries_.end() ? nullptr : &found->second;
}

void MailboxMemory::Set(const Chaine& identifier, State state) {
    if (identifier.IsEmpty()) return;
    State& held = entries_[Bytes(identifier)];
    if (held != state) dirty_ = true;
    held = state;
}

bool MailboxMemory::Remove(const Chaine& identifier) {
    if (entries_.erase(Bytes(identifier)) == 0) return false;
    dirty_ = true;
    return true;
}

void MailboxMemory::BeginWalk() {
    seen_.clear();
}

void MailboxMemory::Seen(const Chaine& identifier) {
    seen_.insert(Bytes(identifier));
}

void MailboxMemory::EndWalk() {
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (seen_.count(entry->first) == 0) {
            entry = entries_.erase(entry);
            dirty_ = true;
        } else {
            ++entry;
        }
    }
    seen_.clear();
}
