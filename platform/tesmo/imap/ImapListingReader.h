// ImapListingReader: reads the server's answer to the inbox listing
//   <tag> UID FETCH 1:* (UID FLAGS BODY.PEEK[HEADER.FIELDS (...)])
// straight off the connection. A general IMAP parser builds a tree of
// allocations for every mail of the answer; for the 10,000 mails of a large
// inbox that cost more than the server took to answer. This reader keeps
// only what the listing needs: each mail's UID, whether it is \Seen, and the
// header lines of the body section.
//
// What it accepts (RFC 3501 syntax, the server's input being untrusted):
//   * <n> FETCH (<items>)   items in any order: UID <number>, FLAGS (<flags>),
//                           BODY[<section>]<origin>? followed by a literal,
//                           a quoted string or NIL; any other item is skipped
//                           whole (atoms, numbers, strings, literals, nested
//                           lists). A FETCH without UID (an unsolicited flag
//                           update) gives no entry.
//   * <n> EXISTS, * <n> EXPUNGE
//                           the mailbox's count of mails, kept up to date.
//   * <anything else>       other untagged answers (RECENT, OK…), skipped
//                           with their literals.
//   <tag> OK …              the end; NO or BAD fails with the server's text,
//                           the connection still in step (ReachedTag).
// The reason of a failure is fit for an error text: a control byte of the
// server's shows there by its code, or as a blank in the text of a NO or BAD.
// The reader reads ahead of what it has parsed: what it read beyond the
// tagged line (the start of whatever the server sent after the answer) is
// Unread(), for the caller to hand on to whatever reads the connection next.
//
// Limits: a line (without its literals) of kMaxLine bytes, a literal of
// kMaxLiteral bytes; beyond them, or on any syntax error or end of input, the
// read fails: the connection is then in an unknown state and must be dropped.
//
// Entries come in the server's order; a UID given twice keeps its first
// header and the union of its flags. With a header reducer set, each header
// kept is reduced as soon as its FETCH is read (MailStore.h): the answer is
// then never held whole.
//
// Threads: one reader per connection, used by one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tesmo/backend/MailStore.h"

namespace EMapi {

class ImapListingReader {
public:
    static constexpr std::size_t kMaxLine = 64 * 1024;
    static constexpr std::size_t kMaxLiteral = 1024 * 1024;

    struct Entry {
        std::uint32_t uid = 0;
        bool seen = false;
        bool hasHeader = false;
        std::string header;  // empty once reduced into kept
        std::shared_ptr<const ListedHeader> kept;
    };

    // read(buffer, size): as read(2), at least one byte unless at the end
    // (0) or on an error (negative).
    using ReadFunction = std::function<ssize_t(char* buffer, std::size_t size)>;

    explicit ImapListingReader(ReadFunction read);

    // What Read keeps of each header; none (the default): the lines.
    void SetHeaderReducer(HeaderReducer reduce) { reduce_ = std::move(reduce); }

    // Reads answers up to the tagged one of tag; true for OK, with entries_r
    // filled. False with why_r set otherwise. exists_io, the number of mails
    // in the mailbox, follows the EXISTS and EXPUNGE answers on the way.
    bool Read(const std::string& tag, std::vector<Entry>& entries_r, std::uint32_t& exists_io,
              std::string& why_r);
    // After Read: whether the answer was read up to its tagged line, so the
    // connection can go on (true for OK, and for NO and BAD).
    bool ReachedTag() const { return reachedTag_; }
    // After Read: the bytes read off the connection and not used; after a
    // tagged line, those that followed it.
    std::string_view Unread() const {
        return std::string_view(buffer_.data() + begin_, end_ - begin_);
    }

private:
    bool Fill();
    bool Peek(char& c_r);
    bool Next(char& c_r);
    bool Expect(char c);
    bool ReadNumber(std::uint64_t& value_r);
    bool ReadAtom(std::string& atom_r);
    bool ReadLiteral(std::string* into_r);
    bool ReadLiteralBytes(std::uint64_t size, std::string* into_r);
    bool ReadQuoted(std::string* into_r);
    bool ReadString(std::string* into_r, bool& nil_r);
    bool SkipValue(int depth);
    bool SkipToLineEnd();
    bool NextInList(bool& more_r);
    bool SkipSection();
    bool ReadFetch(Entry& entry_r);
    bool ReadFlags(bool& seen_r);
    bool Fail(const std::string& why);
    void Reduce(Entry& entry) const;

    ReadFunction read_;
    HeaderReducer reduce_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t lineBytes_ = 0;  // of the current line, literals left out
    std::string why_;
    bool reachedTag_ = false;
};

}  // namespace EMapi
