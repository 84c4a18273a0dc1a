// EMapiSession: one mail session, logged on to a provider's store with a
// login, able to walk the inbox, read and delete mail and send mail through
// the provider's transport. ESession (ESession.h) is the handle the host
// holds; its copies share one EMapiSession.
//
// The provider. A session uses, in this order: the provider given with
// SetProvider; else the process-wide default set with SetDefaultProvider (a
// provider's "DLL", its locator: EMapiSetting::GetDll); else the default
// provider of the providers files (EMapiSetting::DefaultManager, the built-in
// "Local mail" when no file declares one). It is chosen again at each Logon.
//
// Login. SetLoginInfo gives the login and password for the next Logon; an
// empty login takes the provider's default login. The password is kept in
// protected memory (SecretBuffer) and wiped when replaced or when the session
// ends; it is never logged, shown or put in LastError(). A provider that needs
// a login fails to log on without a password (there is no prompt).
//
// OAuth 2.0. A provider with auth = oauth2 never gets the password: each
// Logon, and each SendMail, takes an access token from the sign-in given
// with SetOAuthSignIn (OAuthSignIn.h), which refreshes it when it runs out
// or is about to, and logs in with it (MailCredentials.h). Without a
// sign-in, or once the provider no longer accepts it, the call fails with
// the sign-in-again error; there is neither a prompt nor a retry.
//
// Identity. Mail is sent from, and a Maildir store is opened for, the
// session's identity: for a maildir:// store the login (the profile name is
// the mailbox address) or, without one, the provider's address; for a network
// store the provider's address or, without one, the login when it is an
// address. The display name is the provider's.
//
// The calls, with the arguments the manager passes (all report by bool; on
// false LastError() says why):
//   Logon(autoRefresh, newSession, allowPrompt)  opens the store: connects,
//       checks the server's certificate, logs in, opens the inbox. With
//       autoRefresh the store is asked for new mail first. Already logged on:
//       true at once, unless newSession, which logs off and on again.
//       allowPrompt changes nothing (there is no prompt).
//   IsLoggedOn()  whether a Logon succeeded since the last Logoff and the
//       store is still open: a store whose connection was lost has ended
//       (ImapStore.h), and the session then counts as logged off, so that
//       the next Logon opens the store anew (the calls made before it fail,
//       saying why). A POP3 store opens a new connection by itself.
//   Logoff()  closes the store and the transport's connection, and forgets
//       the walk and the fetched mails (their temporary copies go;
//       attachment files stay with their holders). True also when not
//       logged on.
//   FindNextMessageID(id, unreadOnly)  the inbox walk: "" gives the first
//       mail, any other id the one after it; false at the end. The first
//       call lists the inbox with its headers in one batch; later calls read
//       that list (less the mails DeleteMessage removed since). Of each
//       header the listing keeps only the fields GetMessageHeader gives, and
//       a digest of it for the read cache (ListedHeader.h), dropping its
//       lines as soon as they are read, so that a walk costs little memory
//       per mail whatever the headers hold. A walk started again ("") in the
//       same session first asks the store for new mail (IMAP NOOP), so it
//       lists what came meanwhile. unreadOnly skips mail already read.
//       Mails sent in parts (RFC 2046 message/partial, as SendMail cuts
//       them) are joined: the walk never gives a part, but each whole mail
//       whose parts are all listed once, under an identifier of its own
//       made of its parts' (PartialSets.h), at the place of its first part
//       listed. A listed mail whose subject ends "(part n/T)" has its
//       header read to know whether it is one. The whole mail is read,
//       marked, and deleted (every part, second copies included) as any
//       other: GetMessage transfers its parts one after the other and joins
//       them into a file of the private directory (PartialJoiner.h), which
//       fails, saying why, when they do not make the mail part 1 names (its
//       SHA-256). Its header is its part 1's, the subject without
//       " (part n/T)". The sets not all there are in IncompleteSets(), the
//       second copies in PassedOver(); their parts stay in the mailbox.
//   GetMessageHeader(id, mail, list)  mail_r gets the identifier, subject,
//       originator, Message-ID, date, size and unread flag; list_r, when not
//       null, the To and Cc recipients the header names. Until the walk
//       reaches its end the header comes from its batch (Subject, From, Date
//       and Message-ID only, so asking for the recipients reads the mail's
//       whole header, and so do fields too long for the walk to keep); once
//       it has, and outside a walk, from the store: a mail that left the
//       mailbox since it was listed (deleted, expunged by another client, its
//       file removed) fails.
//   GetMessage(id, mail, list, peek, listAttachments)  reads the whole mail:
//       the fields above, the body, the recipients into list_r and, with
//       listAttachments, its attachments without files, within the bounds
//       of MimeReader.h (what they cut is in mail_r.Omitted(); a mail of
//       too many parts fails, saying so). peek leaves the mail
//       unread; false marks it read. A mail is transferred once per session:
//       later calls and GetMessageFiles read the copy fetched first. A mail
//       of an IMAP inbox that any session of the process read before, and
//       that this session's walk lists with the same header, is not
//       transferred again at all (ReadMailCache.h), also after a logoff.
//   SetReadAhead(wanted)  not a call of the table: when a mail of the
//       walk's listing must be transferred, the mails listed after it whose
//       listed header wanted accepts (the ones the caller will read next)
//       come with it in one request, where the store has one (IMAP); at most
//       256 at a time (the store's MaxFetchMany), none held or read before.
//       Null (the default): one mail per request.
//   GetMessageFiles(mail, autoDelete)  writes each attachment of the mail
//       (found by its identifier) that has no file yet into the session's
//       private directory (0700) under a sanitised, unique name; with
//       autoDelete the library removes each file when no holder needs it any
//       more. Attachments that have a file keep it, and it keeps the
//       directory it lies in, so a caller may write some of them first
//       (listing only those in mail) and the rest later, also in a later
//       logon (whose private directory is another).
//       A mail listed without attachments gets them listed first.
//   GetAttachmentBytes(mail, index, most, bytes, tooLarge)  not a call of
//       the table: the attachment at index of mail's list (as GetMessage
//       listed it) decoded into bytes_r, the bytes GetMessageFiles would
//       write for it, from the copy fetched first, without writing any file;
//       one of more than most bytes gives true with tooLarge_r set and
//       bytes_r empty (no more than about most bytes are decoded). Fails for
//       an index out of the list or an attachment the mail does not have.
//   DeleteMessage(id)  removes that mail, and only it, from the mailbox.
//   WaitForNewMail(seconds, clock)  not a call of the table: while logged
//       on, waits until mail may have come since the walk last listed the
//       inbox (in this logon or an earlier one of this session, in the same
//       mailbox: IdentifierScope), or until seconds of clock have passed. A
//       store that can be watched is (MailStore.h: IMAP IDLE, inotify on a
//       Maildir), in slices of at most clock.slice of real time, clock read
//       between them; kNewMail also at once when no walk listed this mailbox
//       yet. kCannotWatch, at once, for a store that cannot be watched (POP3,
//       an IMAP server without IDLE): the caller polls. kFailed with
//       LastError() when the store failed (a lost connection logs the
//       session off, as for any call), or when not logged on.
//   SendMail(mail, list, showDialog)  builds the mail (MimeWriter.h) from the
//       session's identity with a new Message-ID (kept in mail.MessageId()),
//       and sends it to every recipient of the three lists. A mail larger
//       than the way out takes (MailTransport.h: the server's SIZE, else the
//       provider's max-message-size) is not sent, and LastError says by how
//       much it is too large and what the limit is; with the provider's
//       split on, it goes instead as mails that each fit, cut by
//       PartialWriter (RFC 2046 message/partial), one after the other: a
//       part that fails stops the rest, and LastError names the parts sent.
//       Once it is accepted, the attachments' files marked for automatic
//       deletion are removed. showDialog changes nothing. The mails of one
//       logon go out through one transport, so an SMTP connection stays
//       open from one mail to the next (SmtpTransport.h) until Logoff.
//       With a signing key (SetSigning) the mail goes with a
//       DKIM-Signature (DkimSigner.h) in front of it; a mail that cannot be
//       signed is not sent.
//
// Signatures. SetSigning gives the key, domain and selector that every mail
// sent from then on is signed with (an empty domain: the domain of the
// session's identity, so that the signature is the From address's own); an
// empty key turns signing off (the default). Every mail GetMessage reads is
// checked against the keys of the user's partners file
// (EMapiSetting::UserPartnersFile, PartnersFile.h, read at each check): the
// verdict is in the mail's Signer() and SignatureProblem() (EMessage.h). A
// mail kept by the read cache keeps its verdict only for as long as the
// partners file and the DNS keys setting stay the same: both are part of
// the cache scope (a key's DNS record is not: a kept mail keeps the verdict
// its record gave when it was read). SetDnsKeys turns keys from DNS on for
// the signers that are not partners (DkimVerifier.h; off by default).
//
// Every call above (and SetLoginInfo, SetDefaultParent) is reported to the
// process's SessionCallObserver when one is installed, for tests.
//
// Threads: one session is used by one thread at a time. Separate sessions may
// work at once. SetDefaultProvider and DefaultProvider are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Chaine.h"
#include "foundation/ETimeStamp.h"
#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/ERecipient.h"
#include "platform/tesmo/TesmoExport.h"
#include "platform/tesmo/dkim/DkimKey.h"
#include "platform/tesmo/dkim/DkimVerifier.h"
#include "platform/tesmo/providers/MapiManager.h"

namespace EMapi {

class MailTransport;
class OAuthSignIn;
struct MailCredentials;
struct Envelope;

class TESMO_EXPORT EMapiSession {
public:
    // Sets the provider later sessions use (at their next Logon), by its
    // locator ("DLL"); a provider name of the providers files is accepted too.
    // Empty: back to the default of the providers files. False, and nothing
    // changes, for a text that is neither.
    static bool SetDefaultProvider(const pylo::Chaine& dll);
    // The locator set with SetDefaultProvider; empty when none is.
    static pylo::Chaine DefaultProvider();

    EMapiSession();
    // Logs off.
    ~EMapiSession();
    EMapiSession(const EMapiSession&) = delete;
    EMapiSession& operator=(const EMapiSession&) = delete;

    // This session's own provider, used from the next Logon on.
    bool SetProvider(const MapiManager& provider);
    // The provider of the current (or last) logon.
    const MapiManager& Provider() const;

    // Which listed mails come along when one must be transferred (above).
    using ReadAheadFilter = bool (*)(const EMessage& header);
    void SetReadAhead(ReadAheadFilter wanted);

    bool SetLoginInfo(const pylo::Chaine& user, const pylo::Chaine& password);
    // The OAuth 2.0 sign-in the logons to an auth = oauth2 provider take
    // their access tokens from (see above); shared with its owner.
    void SetOAuthSignIn(std::shared_ptr<OAuthSignIn> signIn);
    // The window that would parent the mail software's dialogs. Kept; there
    // are no dialogs. Always true.
    bool SetDefaultParent(void* window);
    void* DefaultParent() const;

    bool Logon(bool autoRefresh = false, bool newSession = false, bool allowPrompt = true);
    bool Logoff();
    bool IsLoggedOn() const;

    bool FindNextMessageID(pylo::Chaine& id_r, bool unreadOnly = false);
    bool GetMessageHeader(const pylo::Chaine& id, EMessage& mail_r,
                          EListRecipients* list_r = nullptr);
    bool GetMessage(const pylo::Chaine& id, EMessage& mail_r, EListRecipients& list_r, bool peek,
                    bool listAttachments);
    bool GetMessageFiles(EMessage& mail_r, bool autoDelete);
    bool GetAttachmentBytes(const EMessage& mail, std::uint32_t index, std::size_t most,
                            std::string& bytes_r, bool& tooLarge_r);
    bool DeleteMessage(const pylo::Chaine& id);
    bool SendMail(EMessage& mail, const EListRecipients& list, bool showDialog = false);

    // Waiting for new mail (above).
    enum class WaitOutcome { kNewMail, kTimeUp, kCannotWatch, kFailed };
    struct WaitClock {
        pylo::ETimeStamp (*now)() = &pylo::ETimeStamp::Now;
        std::chrono::milliseconds slice{60'000};
    };
    WaitOutcome WaitForNewMail(std::uint32_t seconds, const WaitClock& clock);

    // Signs the mails SendMail sends from now on (see above). False, and
    // nothing changes, for a key with a domain or selector that
    // DkimKey::IsDnsName refuses (an empty domain excepted); an empty key is
    // always accepted and turns signing off.
    bool SetSigning(const DkimKey& key, const pylo::Chaine& domain, const pylo::Chaine& selector);
    // Whether and where the keys of signers that are not partners are
    // looked up in DNS from the next mail read on (above).
    void SetDnsKeys(const DkimDnsKeys& keys);

    // Who mail is sent from (see above); empty before the first Logon.
    const ERecipient& Identity() const;
    // While logged on: what the identifiers of this session belong to, the
    // mailbox (the store's kind, place and login, or the Maildir's address)
    // and the store's generation of identifiers (MailStore.h: the IMAP
    // UIDVALIDITY). An identifier names the same mail under the same scope
    // in every session, for as long as the mail stays in the mailbox; one
    // taken under another scope means nothing here. Empty when logged off.
    const pylo::Chaine& IdentifierScope() const;
    // Of the walk's last listing: the mails sent in parts that are not all
    // there yet (their parts are not shown), and the parts passed over (a
    // second copy of a part, joined and deleted with the first), with why.
    struct IncompleteSet {
        pylo::Chaine subject;  // the whole mail's
        std::uint32_t received = 0;
        std::uint32_t total = 0;
        pylo::ETimeStamp oldest;  // the oldest Date of its parts; null for none
    };
    const std::vector<IncompleteSet>& IncompleteSets() const;
    // Whether id names a whole mail sent in parts (the walk's identifier of
    // a set).
    static bool IsJoinedMail(const pylo::Chaine& id);
    // Whether the last GetMessage or GetMessageFiles failed because the
    // mail itself cannot be had, not for want of a connection or a disk:
    // parts that do not join into the mail part 1 names. Reading it again
    // fails the same way.
    bool LastReadRefused() const;
    const std::vector<std::pair<pylo::Chaine, pylo::Chaine>>& PassedOver() const;
    // How many mails the walk goes through: the inbox as the walk's
    // FindNextMessageID listed it, the mails deleted since and every part
    // of a mail sent in parts included (the walk gives fewer). 0 before a
    // walk listed the inbox, and once logged off.
    std::size_t ListedMails() const;
    // Why the last call that failed did; empty after a call that succeeded.
    const pylo::Chaine& LastError() const;

private:
    struct State;
    bool Fail(const pylo::Chaine& why);
    bool Succeed();
    // The calls themselves; the public ones report them to an observer
    // (SessionCallObserver.h).
    bool DoSetLoginInfo(const pylo::Chaine& user, const pylo::Chaine& password);
    bool DoSetDefaultParent(void* window);
    bool DoLogon(bool autoRefresh, bool newSession, bool allowPrompt);
    bool DoLogoff();
    bool DoFindNextMessageID(pylo::Chaine& id_r, bool unreadOnly);
    bool DoGetMessageHeader(const pylo::Chaine& id, EMessage& mail_r, EListRecipients* list_r);
    bool DoGetMessage(const pylo::Chaine& id, EMessage& mail_r, EListRecipients& list_r, bool peek,
                      bool listAttachments);
    bool DoGetMessageFiles(EMessage& mail_r, bool autoDelete);
    bool DoGetAttachmentBytes(const EMessage& mail, std::uint32_t index, std::size_t most,
                              std::string& bytes_r, bool& tooLarge_r);
    bool DoDeleteMessage(const pylo::Chaine& id);
    bool DoSendMail(EMessage& mail, const EListRecipients& list, bool showDialog);
    WaitOutcome DoWaitForNewMail(std::uint32_t seconds, const WaitClock& clock);
    void Report(const std::string& call, bool result) const;
    // Sends the whole mail at wholePath cut into parts of at most limit
    // bytes (PartialWriter.h), one after the other.
    bool SendInParts(MailTransport& transport, const MailCredentials& who, const Envelope& envelope,
                     const std::string& wholePath, std::uint64_t limit, pylo::Chaine& error_r);

    std::unique_ptr<State> state_;
    bool loggedOn_;
};

}  // namespace EMapi
