#include "manager/MailboxMemory.h"

#include <cstdio>

#include "manager/StateDirectory.h"
#include "platform/pavrin/IniFileIo.h"

using pylo::Chaine;

namespace {

constexpr const char* kMagic = "pylo-memory 1";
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
    std::string text;
    switch (pylo::ini::ReadWholeFile(path, kMaxFileSize, text)) {
        case pylo::ini::ReadStatus::kMissing:
            return LoadResult::kMissing;
        case pylo::ini::ReadStatus::kFailed:
            return LoadResult::kCorrupt;
        case pylo::ini::ReadStatus::kRead:
            break;
    }
    if (FromText(text, scope, entries_)) return LoadResult::kRead;
    // A whole file of another scope whose hash is the same: not this one's.
    std::unordered_map<std::string, State> other;
    return FromText(text, Chaine(), other) ? LoadResult::kMissing : LoadResult::kCorrupt;
}

std::string MailboxMemory::ToText() const {
    std::string text = std::string(kMagic) + "\nscope " + Escaped(Bytes(scope_)) + "\n";
    for (const auto& [identifier, state] : entries_) {
        text += static_cast<char>(state);
        text += " " + Escaped(identifier) + "\n";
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
    if (!pylo::ini::ReplaceFile(path_, ToText())) return false;
    dirty_ = false;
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
