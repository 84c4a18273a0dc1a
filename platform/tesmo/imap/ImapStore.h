// ImapStore: the inbox of an IMAP server as a MailStore, on libetpan's
// mailimap.
//
// Open refuses login data holding CR, LF or NUL before it connects
// (LoginDataProblem, MailCredentials.h). It connects within the provider's
// timeout: imaps:// starts TLS at once; imap:// reads the capabilities and
// sends STARTTLS when offered. When the server does not offer it,
// StartTls::Required fails before any login (no password ever goes out in
// clear) and StartTls::Optional goes on in clear, but only when there is no
// password to send: a password never goes out in clear, whatever the mode.
// After every handshake the certificate is checked (TlsVerifier) before
// anything else is sent. Then LOGIN, SELECT INBOX, and the UIDVALIDITY and
// the capabilities are kept. A greeting with a PERMANENTFLAGS or BADCHARSET
// response code is refused: libetpan's greeting parser cannot read one.
//
// Identifiers are "<UIDVALIDITY>.<UID>" (decimal). An identifier with another
// UIDVALIDITY than the open mailbox's, or that is not of that form, names no
// mail of this mailbox: the call returns false. Mail is only ever addressed by
// UID (UID FETCH, UID STORE, UID EXPUNGE), never by sequence number.
//
//   List          one UID FETCH 1:* (UID FLAGS RFC822.SIZE), or, with
//                 withHeaders, UID FETCH 1:* (UID FLAGS BODY.PEEK[HEADER.FIELDS
//                 (SUBJECT FROM DATE MESSAGE-ID)]) without the sizes
//                 (0: unknown), which some servers must compute per mail,
//                 read with ImapListingReader rather than libetpan's parser
//                 (what it read beyond the answer is handed back to libetpan);
//                 nothing is sent for an empty mailbox (EXISTS 0); sorted by
//                 UID
//   FetchHeader   UID FETCH <uid> BODY.PEEK[HEADER]
//   FetchMessage  UID FETCH <uid> BODY.PEEK[]<offset.kChunkSize> until a short
//                 chunk, each written to a temporary file in the private
//                 directory at once: at most one chunk is in memory
//   FetchMessages UID FETCH <uid,uid,...> BODY.PEEK[]<0.kAheadChunk>; a mail
//                 shorter than its chunk is held in memory (MessageFile::Hold),
//                 no file written; of each mail that filled its chunk the
//                 chunk goes to a temporary file and the rest follows as
//                 FetchMessage reads it: at most kMaxAhead chunks are in memory
//                 at once, and what the caller keeps held is its own to bound
//   MarkRead      UID STORE <uid> +FLAGS.SILENT (\Seen)
//   Delete        UID STORE <uid> +FLAGS.SILENT (\Deleted), UID EXPUNGE <uid>;
//                 refused, with nothing changed, when the server lacks UIDPLUS
//                 (a plain EXPUNGE would remove other mails marked \Deleted)
//   Refresh       NOOP
//   Watch         IDLE (RFC 2177), where the server offers it (CanWatch):
//                 before it, and after anything the server sends during it
//                 (DONE first), UID FETCH <highest listed UID + 1>:* (UID)
//                 tells whether mail came since the listing of the mark
//                 (ListingMark: "<UIDVALIDITY>.<highest UID>"), so that
//                 neither a mail that came between the listing and the IDLE,
//                 nor one told of in another connection, is missed, and the
//                 server's "still here" notes wake nothing. The IDLE is
//                 renewed (DONE, IDLE) once kIdleRenewal of the caller's
//                 clock passed, before the 30 minutes after which a server
//                 may drop an idle client. The wait inside a slice is no step
//                 of the provider's timeout: it ends with the slice
//                 (NetworkStream::WaitReadable); the commands around it are.
//   EndWatch      DONE, when in IDLE
// MarkRead and Delete first check with UID FETCH that the UID is there.
// A body section answered NIL names no mail: Dovecot answers so for a mail
// that another client expunged and that this connection was not told of yet.
//
// Bounds (NetworkStream steps): each step ends within the provider's
// timeout (and a second more per 64 KiB it moved), however slowly the
// server sends: the connection (name, TCP, TLS),
// the greeting, each command of the logon (CAPABILITY, STARTTLS with its
// handshake, LOGIN, SELECT), the listing, the header of a mail, the first
// parts of the mails of FetchMessages, the whole of one mail (all its
// parts), each other call (NOOP, MarkRead, Delete, LOGOUT). No line of the
// server's may pass kMaxLine, but in the listing (ImapListingReader bounds
// its own) and in a mail's header or parts (bounded by their answer). No
// answer may pass kMaxShortAnswer for the greeting, CAPABILITY, STARTTLS,
// LOGIN and LOGOUT, kMaxListing for the listing, the bytes asked for and
// kMaxAnswer for parts of mails, kMaxAnswer for any other. Going over fails
// the step with the bound in the text and ends the session: libetpan would
// otherwise hold the line whole, and its parser a node per token of the
// answer.
//
// Errors: false with a sentence starting "IMAP server <host>:<port>: ". A
// lost connection, a bound gone over or a reply that cannot be parsed ends
// the session (IsOpen() becomes false). Error texts never hold the password:
// a server reply that repeats it is withheld (the password is kept as the
// view the caller gave, from Open to Close, for that alone). Every call runs
// under a SigpipeGuard.
//
// Threading: one thread at a time (the session's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tesmo/backend/MailStore.h"

typedef struct mailimap mailimap;

namespace EMapi {

class ImapStore : public MailStore {
public:
    // Bytes asked for in each partial fetch of FetchMessage.
    static constexpr std::uint32_t kChunkSize = 1024 * 1024;
    // FetchMessages: mails per request, and the first part of each.
    static constexpr std::size_t kMaxAhead = 256;
    static constexpr std::uint32_t kAheadChunk = 32 * 1024;
    // What the server may send, CR LF included (see above).
    static constexpr std::size_t kMaxLine = 64 * 1024;
    static constexpr std::size_t kMaxShortAnswer = 64 * 1024;
    static constexpr std::size_t kMaxAnswer = 1024 * 1024;
    static constexpr std::size_t kMaxListing = 32 * 1024 * 1024;

    ImapStore() = default;
    ~ImapStore() override;
    ImapStore(const ImapStore&) = delete;
    ImapStore& operator=(const ImapStore&) = delete;

    bool Open(const MapiManager& provider, const MailCredentials& who, const pylo::Chaine& mailbox,
              const std::string& privateDirectory, pylo::Chaine& error_r) override;
    void Close() override;
    bool IsOpen() const override { return imap_ != nullptr; }
    bool Refresh(pylo::Chaine& error_r) override;
    bool List(std::vector<StoreEntry>& entries_r, bool withHeaders, pylo::Chaine& error_r) override;
    bool FetchHeader(const pylo::Chaine& id, std::string& header_r, pylo::Chaine& error_r) override;
    bool FetchMessage(const pylo::Chaine& id, MessageFile& file_r, pylo::Chaine& error_r) override;
    std::size_t MaxFetchMany() const override { return kMaxAhead; }
    bool FetchMessages(const std::vector<pylo::Chaine>& ids, std::vector<MessageFile>& files_r,
                       pylo::Chaine& error_r) override;
    bool MarkRead(const pylo::Chaine& id, pylo::Chaine& error_r) override;
    bool Delete(const pylo::Chaine& id, pylo::Chaine& error_r) override;

    // "imap <host>:<port> <login> INBOX" while open: a mail under one
    // UIDVALIDITY and UID never changes. Empty when not open.
    std::string CacheScope() const override;

    // Watching for new mail (see above).
    static constexpr std::int64_t kIdleRenewalSeconds = 25 * 60;
    std::string ListingMark() const override;
    bool CanWatch() const override;
    bool Watch(const std::string& since, const pylo::ETimeStamp& now,
               std::chrono::milliseconds slice, bool& arrived_r, pylo::Chaine& error_r) override;
    void EndWatch() override;

    // The UIDVALIDITY of the open mailbox, 0 when not open.
    std::uint32_t UidValidity() const { return uidValidity_; }
    // The UIDVALIDITY, in decimal.
    std::string IdentifierGeneration() const override { return std::to_string(uidValidity_); }

private:
    bool ListWithHeaders(std::vector<StoreEntry>& entries_r, pylo::Chaine& error_r);
    bool OpenSession(const MapiManager& provider, const MailCredentials& who,
                     const std::string& privateDirectory, pylo::Chaine& error_r);
    // Starts a step of the provider's timeout with these bounds.
    void BeginStep(std::size_t maxAnswer, std::size_t maxLine = kMaxLine);
    bool Fail(pylo::Chaine& error_r, const std::string& why) const;
    // Describes libetpan's result r of what; drops the connection when it is
    // lost or went over a bound.
    bool CommandFailed(int r, const std::string& what, pylo::Chaine& error_r);
    bool CheckOpen(pylo::Chaine& error_r) const;
    bool ParseId(const pylo::Chaine& id, std::uint32_t& uid_r, pylo::Chaine& error_r) const;
    bool HasCapability(const char* name) const;
    bool ReadCapabilities(pylo::Chaine& error_r);
    bool AuthenticateWithToken(const MailCredentials& who, pylo::Chaine& error_r);
    // Appends the mail from offset on to file_r, in kChunkSize parts.
    bool FetchRest(std::uint32_t uid, const pylo::Chaine& id, std::uint32_t offset,
                   MessageFile& file_r, pylo::Chaine& error_r);
    bool UidExists(std::uint32_t uid, const pylo::Chaine& id, pylo::Chaine& error_r);
    bool StoreFlag(std::uint32_t uid, bool deleted, pylo::Chaine& error_r);
    void Drop();
    // Whether the mailbox holds a mail above since's highest UID (true for
    // a mark of another UIDVALIDITY or none).
    bool CameSince(const std::string& since, bool& arrived_r, pylo::Chaine& error_r);
    bool StartIdle(const pylo::ETimeStamp& now, pylo::Chaine& error_r);
    void NoteListed(std::uint32_t highest) {
        highestListed_ = highest;
        listed_ = true;
    }
    bool EndIdle(pylo::Chaine& error_r);

    mailimap* imap_ = nullptr;
    std::string endpoint_;
    std::string login_;
    std::string_view password_;  // the caller's view, Open to Close, to withhold it
    std::string privateDirectory_;
    std::uint32_t timeout_ = 0;
    std::uint32_t uidValidity_ = 0;
    std::uint64_t listings_ = 0;       // for the tags of the walk's listings
    std::uint32_t highestListed_ = 0;  // UID, of the last listing
    bool listed_ = false;              // since Open
    bool idling_ = false;
    pylo::ETimeStamp idleSince_;  // by the watching caller's clock
};

}  // namespace EMapi
