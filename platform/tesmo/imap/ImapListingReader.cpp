#include "platform/tesmo/imap/ImapListingReader.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace EMapi {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr int kMaxDepth = 16;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Atom characters, with "\" for flags and the brackets, dots and angle
// brackets of fetch item names ("BODY[HEADER.FIELDS", "RFC822.SIZE").
bool IsAtomChar(char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F &&
           c != '(' && c != ')' && c != '{' && c != '"' && c != ' ' && c != '[' && c != ']';
}

// Control bytes of the server's never reach a reason (it becomes an error
// text someone reads).
bool IsControl(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

// A byte of the server's as a reason shows it.
std::string Shown(char c) {
    if (!IsControl(c)) return std::string("\"") + c + "\"";
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0xF];
}

bool EqualsNoCase(const std::string& text, const char* word) {
    return ::strcasecmp(text.c_str(), word) == 0;
}

}  // namespace

ImapListingReader::ImapListingReader(ReadFunction read)
    : read_(std::move(read)), buffer_(kBufferSize) {}

void ImapListingReader::Reduce(Entry& entry) const {
    if (!reduce_ || !entry.hasHeader) return;
    entry.kept = reduce_(entry.header);
    std::string().swap(entry.header);
}

bool ImapListingReader::Fail(const std::string& why) {
    if (why_.empty()) why_ = why;
    return false;
}

bool ImapListingReader::Fill() {
    if (begin_ < end_) return true;
    const ssize_t got = read_(buffer_.data(), buffer_.size());
    if (got <= 0) return Fail(got == 0 ? "the connection ended in the middle of the listing"
                                       : "the listing could not be read");
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
}

bool ImapListingReader::Peek(char& c_r) {
    if (!Fill()) return false;
    c_r = buffer_[begin_];
    return true;
}

bool ImapListingReader::Next(char& c_r) {
    if (!Peek(c_r)) return false;
    ++begin_;
    if (++lineBytes_ > kMaxLine) return Fail("a line of the listing is too long");
    return true;
}

bool ImapListingReader::Expect(char c) {
    char got = 0;
    if (!Next(got)) return false;
    if (got != c) return Fail("unexpected " + Shown(got) + " in the listing");
    return true;
}

bool ImapListingReader::ReadNumber(std::uint64_t& value_r) {
    value_r = 0;
    char c = 0;
    if (!Peek(c)) return false;
    if (!IsDigit(c)) return Fail("a number was expected in the listing");
    while (Peek(c) && IsDigit(c)) {
        ++begin_;
        ++lineBytes_;
        value_r = value_r * 10 + static_cast<std::uint64_t>(c - '0');
        if (value_r > 0xFFFFFFFFull) return Fail("a number of the listing is too large");
    }
    return why_.empty();
}

bool ImapListingReader::ReadAtom(std::string& atom_r) {
    atom_r.clear();
    char c = 0;
    while (Peek(c) && IsAtomChar(c)) {
        ++begin_;
        if (++lineBytes_ > kMaxLine) return Fail("a line of the listing is too long");
        atom_r += c;
    }
    if (!why_.empty()) return false;
    if (atom_r.empty()) return Fail("a name was expected in the listing");
    return true;
}

// "{n}" CRLF and n bytes, from the "{" on.
bool ImapListingReader::ReadLiteral(std::string* into_r) {
    if (!Expect('{')) return false;
    std::uint64_t size = 0;
    if (!ReadNumber(size)) return false;
    char c = 0;
    if (Peek(c) && c == '+') ++begin_;  // LITERAL+ syntax, harmless here
    if (!Expect('}') || !Expect('\r') || !Expect('\n')) return false;
    return ReadLiteralBytes(size, into_r);
}

// The size bytes of a literal whose "{size}" CRLF was read; they do not
// count towards the line.
bool ImapListingReader::ReadLiteralBytes(std::uint64_t size, std::string* into_r) {
    if (size > kMaxLiteral) return Fail("a literal of the listing is too large");
    if (into_r != nullptr) into_r->reserve(into_r->size() + size);
    while (size > 0) {
        if (!Fill()) return false;
        const std::size_t take = std::min<std::size_t>(size, end_ - begin_);
        if (into_r != nullptr) into_r->append(buffer_.data() + begin_, take);
        begin_ += take;
        size -= take;
    }
    return true;
}

bool ImapListingReader::ReadQuoted(std::string* into_r) {
    if (!Expect('"')) return false;
    char c = 0;
    for (;;) {
        if (!Next(c)) return false;
        if (c == '"') return true;
        if (c == '\r' || c == '\n') return Fail("a quoted string of the listing is not closed");
        if (c == '\\' && !Next(c)) return false;
        if (into_r != nullptr) *into_r += c;
    }
}

bool ImapListingReader::ReadString(std::string* into_r, bool& nil_r) {
    nil_r = false;
    char c = 0;
    if (!Peek(c)) return false;
    if (c == '{') return ReadLiteral(into_r);
    if (c == '"') return ReadQuoted(into_r);
    std::string atom;
    if (!ReadAtom(atom)) return false;
    if (!EqualsNoCase(atom, "NIL")) return Fail("a string was expected in the listing");
    nil_r = true;
    return true;
}

// One value of an item we do not use: an atom or number, a string, a literal
// or a parenthesised list of values.
bool ImapListingReader::SkipValue(int depth) {
    if (depth > kMaxDepth) return Fail("the listing nests too deeply");
    char c = 0;
    if (!Peek(c)) return false;
    if (c == '{') return ReadLiteral(nullptr);
    if (c == '"') return ReadQuoted(nullptr);
    if (c == '(') {
        ++begin_;
        ++lineBytes_;
        for (;;) {
            bool more = false;
            if (!NextInList(more)) return false;
            if (!more) return true;
            if (!SkipValue(depth + 1)) return false;
        }
    }
    std::string atom;
    if (!ReadAtom(atom)) return false;
    if (Peek(c) && c == '[') return SkipSection();
    return why_.empty();
}

// Within a parenthesised list: steps over blanks, then over the closing
// ")" (more_r false) or up to the next element (more_r true).
bool ImapListingReader::NextInList(bool& more_r) {
    char c = 0;
    for (;;) {
        if (!Peek(c)) return false;
        if (c != ' ' && c != ')') {
            more_r = true;
            return true;
        }
        ++begin_;
        if (++lineBytes_ > kMaxLine) return Fail("a line of the listing is too long");
        if (c == ')') {
            more_r = false;
            return true;
        }
    }
}

// "[...]" after an item name, with an optional "<origin>" after it.
bool ImapListingReader::SkipSection() {
    char c = 0;
    while (Next(c) && c != ']') {
        if (c == '\r' || c == '\n') return Fail("a section of the listing is not closed");
    }
    if (!why_.empty()) return false;
    if (Peek(c) && c == '<') {
        while (Next(c) && c != '>') {
            if (c == '\r' || c == '\n') return Fail("an origin of the listing is not closed");
        }
    }
    return why_.empty();
}

// The rest of a line we do not use; a line that ends in "{n}" goes on after
// its literal.
bool ImapListingReader::SkipToLineEnd() {
    char c = 0;
    std::string tail;  // the last bytes of the line, for a literal at its end
    for (;;) {
        if (!Next(c)) return false;
        if (c != '\n') {
            tail += c;
            if (tail.size() > 16) tail.erase(0, tail.size() - 16);
            continue;
        }
        // "...{123}\r" or "...{123+}\r"?
        if (tail.size() < 4 || tail.back() != '\r' || tail[tail.size() - 2] != '}') return true;
        std::size_t digitsEnd = tail.size() - 2;
        if (tail[digitsEnd - 1] == '+') --digitsEnd;
        const std::size_t open = tail.rfind('{');
        if (open == std::string::npos || open + 1 >= digitsEnd) return true;
        std::uint64_t size = 0;
        for (std::size_t i = open + 1; i < digitsEnd; ++i) {
            if (!IsDigit(tail[i])) return true;
            size = size * 10 + static_cast<std::uint64_t>(tail[i] - '0');
        }
        if (!ReadLiteralBytes(size, nullptr)) return false;
        tail.clear();
    }
}

bool ImapListingReader::ReadFlags(bool& seen_r) {
    if (!Expect('(')) return false;
    std::string flag;
    for (;;) {
        bool more = false;
        if (!NextInList(more)) return false;
        if (!more) return true;
        if (!ReadAtom(flag)) return false;
        if (EqualsNoCase(flag, "\\Seen")) seen_r = true;
    }
}

// The items of "* n FETCH (": up to and including ")".
bool ImapListingReader::ReadFetch(Entry& entry_r) {
    char c = 0;
    std::string name;
    for (;;) {
        bool more = false;
        if (!NextInList(more)) return false;
        if (!more) return true;
        if (!ReadAtom(name)) return false;
        if (!Peek(c)) return false;
        if (c == '[') {
            // BODY[<section>]<origin>: the value is the header text.
            if (!SkipSection() || !Expect(' ')) return false;
            const bool isBody = EqualsNoCase(name, "BODY");
            std::string text;
            bool nil = false;
            if (!ReadString(isBody ? &text : nullptr, nil)) return false;
            if (isBody && !entry_r.hasHeader) {
                entry_r.header = std::move(text);
                entry_r.hasHeader = true;
            }
            continue;
        }
        if (!Expect(' ')) return false;
        if (EqualsNoCase(name, "UID")) {
            std::uint64_t uid = 0;
            if (!ReadNumber(uid)) return false;
            if (uid == 0) return Fail("the listing gave a UID of 0");
            entry_r.uid = static_cast<std::uint32_t>(uid);
        } else if (EqualsNoCase(name, "FLAGS")) {
            if (!ReadFlags(entry_r.seen)) return false;
        } else if (!SkipValue(0)) {
            return false;
        }
    }
}

bool ImapListingReader::Read(const std::string& tag, std::vector<Entry>& entries_r,
                             std::uint32_t& exists_io, std::string& why_r) {
    entries_r.clear();
    why_.clear();
    reachedTag_ = false;
    std::unordered_map<std::uint32_t, std::size_t> seenUids;
    std::string word;
    char c = 0;
    for (;;) {
        lineBytes_ = 0;
        if (!Peek(c)) break;
        if (c != '*') {
            // The tagged answer ends the listing.
            if (!ReadAtom(word)) break;
            if (word != tag) {
                Fail("the listing was answered with another tag");
                break;
            }
            std::string status;
            if (!Expect(' ') || !ReadAtom(status)) break;
            std::string rest;
            while (Next(c) && c != '\n') {
                if (c != '\r' && rest.size() < 200) rest += IsControl(c) ? ' ' : c;
            }
            if (!why_.empty()) break;
            reachedTag_ = true;
            if (EqualsNoCase(status, "OK")) {
                why_r.clear();
                return true;
            }
            Fail("the listing was refused: " + status + rest);
            break;
        }
        ++begin_;
        ++lineBytes_;
        if (!Expect(' ')) break;
        if (!Peek(c)) break;
        if (!IsDigit(c)) {
            if (!SkipToLineEnd()) break;
            continue;
        }
        std::uint64_t sequence = 0;
        if (!ReadNumber(sequence) || !Expect(' ') || !ReadAtom(word)) break;
        if (EqualsNoCase(word, "EXISTS")) {
            exists_io = static_cast<std::uint32_t>(sequence);
        } else if (EqualsNoCase(word, "EXPUNGE")) {
            if (exists_io > 0) --exists_io;
        }
        if (!EqualsNoCase(word, "FETCH")) {
            if (!SkipToLineEnd()) break;
            continue;
        }
        Entry entry;
        if (!Expect(' ') || !Expect('(') || !ReadFetch(entry) || !Expect('\r') || !Expect('\n')) {
            break;
        }
        if (entry.uid == 0) continue;  // an unsolicited flag update
        auto [at, added] = seenUids.emplace(entry.uid, entries_r.size());
        if (added) {
            entries_r.push_back(std::move(entry));
            Reduce(entries_r.back());
        } else {
            Entry& first = entries_r[at->second];
            first.seen = first.seen || entry.seen;
            if (!first.hasHeader && entry.hasHeader) {
                first.header = std::move(entry.header);
                first.hasHeader = true;
                Reduce(first);
            }
        }
    }
    why_r = why_.empty() ? "the listing could not be read" : why_;
    entries_r.clear();
    return false;
}

}  // namespace EMapi
