// PyloManager: the host's one object for exchanging messages by mail. It
// holds the mail settings and keeps them in the settings store, the provider
// and login of the mail session, the polling settings, the selection
// criteria, and the pending and discarded lists of incoming mail messages.
//
// Settings. LoadSettings reads, and SaveSettings writes, the section named by
// the sub key (default "Pylo", SetSubKey) under the settings store's
// application root (ERegKey::kApplicationRoot). Values, in the order written:
//   "Log"             string   the user name, while explicit login is on
//   "Pwd"             binary   the password sealed with DataProtection, while
//                              explicit login is on
//   "Provider", "DLL" string   the provider and its locator, when not empty
//   "Time"            number   check time in seconds, when not 0
//   "CheckFolderOpen", "KeepSession", "SynchOnCheck", "Memory"
//                     flags    check on start, keep connected, auto refresh,
//                              memory across restarts: present when set,
//                              absent when clear
//   "Sign"            flag     sign sent mail (DKIM), present when set
//   "SignDomain", "SignSelector"
//                     string   the signing domain and selector, when not empty
//   "SignKey"         binary   the signing key's PEM text sealed with
//                              DataProtection, when there is a key
//   "DnsKeys"         flag     keys of signers that are not partners from
//                              DNS, present when set
//   "DnsServer"       string   the name server asked for them, when not
//                              empty (empty: the system resolver's)
//   "OAuthRefresh", "OAuthSecret", "OAuthKey"
//                     binary   the OAuth 2.0 refresh token, client secret and
//                              client assertion key (PEM), each sealed with
//                              DataProtection, when there is one
// Explicit login has no value of its own: it is on exactly when "Log" or
// "Pwd" exists. A "Pwd" that holds a plain string is read as the password
// itself and sealed by the next SaveSettings; one that cannot be opened
// (sealed with another user's key) reads as an empty password. The password
// is never written in the clear: when it cannot be sealed, SaveSettings
// removes "Pwd" and returns false; the same holds for the signing key and
// "SignKey". A "SignKey" that cannot be opened or is not a key reads as no
// key.
//
// OAuth 2.0. A provider with auth = oauth2 is never given the password: the
// session logs on with access tokens of the manager's sign-in
// (EMapi::OAuthSignIn, shared with the session and the copies), which
// LoadSettings fills from the sealed values above. Those values are written
// at once, not by SaveSettings: a rotated refresh token the moment the
// server hands it over (the server ends the whole sign-in when an old one is
// used again), a refused one removed, and the secrets by SetOAuthSecrets.
// A person signs in with StartOAuthSignIn, which gives the verification
// address and the user code to show, then FinishOAuthSignIn, which waits
// for the approval (CancelOAuthSignIn ends the wait from another thread).
// None of these values is ever written in the clear, logged or shown.
//
// Signing. Off by default. With Signing() set every mail SendMessage sends
// carries a DKIM-Signature (RFC 6376; EMapi::DkimSigner) made with the
// signing key, for the signing domain (empty: the domain of the address the
// mail is sent from) and selector (empty: kDefaultSelector). Signing on
// without a key, or with a key that cannot sign, sends nothing: SendMessage
// fails, saying so. The key is made with NewSigningKey or given with
// SetSigningKey; its public half is published with its record
// (EMapi::DkimKey::TxtRecord) or given to partners (PartnersLine).
//
// Received signatures. The mail session checks every mail it reads against
// the user's partners file (EMapi::PartnersFile); a message tells its
// signer with PyloMsg::Signer(). A mail from a partner's domain without a
// valid signature of that domain is refused by the scan whatever the
// criteria say: it goes to the discarded list without its files, and
// RefusedMails() says why. With DnsKeys() on, the keys of signers that are
// not partners come from DNS TXT records too (EMapi::DkimVerifier; off by
// default): the signer such a key verified is shown as any other, by its
// domain, though nothing but the DNS answer speaks for the key.
//
// Mails sent in parts. The session joins the parts of a mail sent in parts
// (EMapiSession.h): the scan sees, reads, judges, hands out, deletes and
// sets aside the whole mail as one, never a part. Parts that do not join
// into the mail their part 1 names are refused as a whole: discarded by
// identifier, named in RefusedMails(), never joined again. A second copy of
// a part is named in SkippedMails() (it goes when the mail is deleted). A
// set whose parts are not all there kStalledPartsDays after its oldest part
// was sent counts in the status (PyloStatus::Stalled); its parts stay.
//
// Provider. SetProvider looks the name up in the providers of this machine
// (EMapi::EMapiSetting) and takes its locator as the DLL; a name that list
// does not know keeps the DLL already held. The DLL becomes the process-wide
// default provider of the mail sessions (EMapiSession::SetDefaultProvider).
// A change of DLL, or explicit login turned on with new login data, logs the
// session off; the next mail operation logs on again with the new settings.
//
// Mail session. Every operation that needs the mail software opens the
// session with iBeforeMapi and closes it with iAfterMapi. Opening fails, with
// no call to the session, until LoadSettings has run; otherwise a session not
// yet logged on gets the login (the user name and password while explicit
// login is on, else an empty login: the provider's default), the host's main
// window as the parent of the mail software's dialogs (HostWindowHooks) and
// Logon(auto refresh, false, true). Closing logs off only when the caller says
// the session may close (nothing pending) and keep connected is off.
//
// Incoming scan. ParseIncoming is the polling step the host calls as often as
// it likes: a scan runs on the first call of a manager, when forced, when the
// host's company folder (FolderSociety) changed and check on start is set, or
// when more than the check time passed since the last periodic scan (the
// manager's clock, ManagerClock; a check time of 0 turns periodic scans off,
// and a clock set back before the last periodic scan counts as due, so that
// polling does not stop until the clock catches up). A scan walks the inbox,
// keeps the mails whose subject starts with this system's marker (in the
// header the walk reads, and again in the mail read in full) and that are in
// neither list (a mail a list knows by the header the walk reads is not read
// again), decodes each one's header attachment in memory (PyloMsg::FromMsg
// from the attachment's bytes; one larger than EIniFile::kMaxFileSize is an
// unreadable header, as a file that large is), and appends it to the pending
// list when iCheckMsg accepts it, else to the discarded list. The scan
// writes no file: a mail's files, its header among them, are written only
// when GetMessage hands the message out, so that a mail discarded, refused
// or deleted before writes none. With auto refresh set the pending list is
// emptied first, and the session logged on anew. Nothing is deleted from the mailbox. The lists
// know their mails by Message-ID and by identifier (EMapi::EMessage::operator==). The stores keep
// their identifiers across logons, and so do the entries: only a scan that finds the session's
// identifiers changed since the last scan (another mailbox, or a new IMAP UIDVALIDITY: ESession's
// IdentifierScope) first clears those of the discarded entries. A refused or discarded mail, with
// or without Message-ID, thus stays set aside for the manager's life as long as the mailbox keeps
// its identifiers.
//
// Criteria. Criteria strings hold items separated by ";" (pylo::Split: empty
// items count, nothing is trimmed); a field matches an item when both are
// equal without regard to case, and the item "#" stands for a local value.
// The data criteria are tested against a message's Data, the reference
// criteria against its Reference ("#" is the empty text for both); the
// sender and recipient criteria hold one string per PyloCriteria key, in the
// order the keys were added (a removed key set again comes last), and every
// test of a party must pass. The signer criteria are tested against the
// domain of a message's valid signature: "#" stands for any signer (the
// message must be signed), every other item for one domain; an empty item
// names no signer, so an unsigned message never passes a signer test. An
// empty string turns its test off. iCheckMsg accepts a message that is in
// neither list and passes every test. The criteria live in memory only.
//
// Copies. A copy shares the strings, the lists' storage (copied on write) and
// the one underlying mail session (ESession) with its source; the criteria
// and the flags are copied. Assignment to itself changes nothing.
//
// Memory across restarts (off unless SetMemory(true) or the settings value
// "Memory", a flag, turn it on). Without it, what the manager sets aside and
// hands out lives as long as the manager. With it, the manager also keeps,
// per mailbox (the sub key and the session's IdentifierScope: provider,
// login, mailbox, UIDVALIDITY), a file of the mails refused by the criteria
// or set aside by DiscardMessage, which no later scan reads again, not even
// after a restart; and of the mails GetMessage handed out and DeleteMessage
// did not delete since, which a later scan offers again with
// PyloMsg::Redelivered() set (MailboxMemory.h). GetMessage writes its entry to
// the disk before it returns, DeleteMessage and DiscardMessage before they
// return (a record of the memory's journal each), a scan once at its end (the
// whole file, the journal taken in); a scan that went to the end of the inbox
// also drops the entries of mails no longer there.
//
// Waiting. WaitForIncoming(seconds) returns true as soon as new mail may
// have come, false once seconds of the manager's clock have passed without
// any; the host then calls ParseIncoming(true). It opens the session as the
// other mail operations do and waits on the store: an IMAP server that
// offers IDLE tells of new mail as it comes (the IDLE renewed before the 30
// minutes a server may let it last), and a Maildir through inotify; mail
// that came since the last scan listed the inbox, or that the scan has not
// seen yet, makes it return at once. A store that cannot tell (POP3, an IMAP
// server without IDLE) or a session that cannot be opened is polled: the
// wait returns true once the check time (60 s when it is 0) has passed since
// the last scan started. A connection lost during the wait returns true at
// once with the reason in LastError(): mail may have come meanwhile, and the
// scan logs on again; a wait that fails again right after (a server that drops
// every IDLE, or its connection, at once) first waits 1 s of the manager's
// clock, then 2, 4 and so on up to the poll interval, within its seconds, so
// that a host's loop does not spin; a wait that ends otherwise starts the
// back-off anew. StopWaiting() (safe in a signal handler) makes every wait of
// the process, running or to come, return false within a quarter of a second,
// until StopWaiting(false). Before the first scan, true at once. With keep
// connected off, a wait that ends with no new mail logs the session off as the
// other operations do; one that finds mail leaves it logged on for the scan
// that follows.
//
// Status. Status() tells how the polling goes: the last scan (start, end,
// outcome), the last that succeeded, the last error with its time, the sizes
// of the lists, when the next periodic scan is due and whether the session is
// logged on (PyloStatus.h). With SetPublishStatus(true) every scan that runs
// also writes it to the status file of the sub key (PyloStatus::PathFor),
// for a check run by another process (`pylo status`); off by default, so a
// host that does not ask writes no file.
//
// Errors are reported by the bool results, and the mail operations say why
// in LastError(); no operation throws, shows or logs anything, and the
// password never appears in any output. Threads: the
// class takes no lock; a manager and its copies are used from one thread at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Chaine.h"
#include "foundation/ETimeStamp.h"
#include "foundation/FAssociative.h"
#include "foundation/PTableau.h"
#include "manager/PyloCriteria.h"
#include "manager/PyloMailList.h"
#include "manager/PyloStatus.h"
#include "message/PyloExport.h"
#include "platform/tesmo/ESession.h"
#include "platform/tesmo/dkim/DkimKey.h"
#include "platform/tesmo/oauth/OAuthSignIn.h"

class ERegKey;
class MailboxMemory;
class PyloMsg;
class PyloRecipient;

namespace pylo::ui {
class CPropertyPage;
}

class PYLO_EXPORT PyloManager {
public:
    // The sub key a new manager uses.
    static constexpr const char* kDefaultSubKey = "Pylo";
    // Days after which a mail sent in parts whose parts are not all there
    // is reported in the status (Stalled).
    static constexpr std::int64_t kStalledPartsDays = 7;
    // The selector of the signing key when the settings name none.
    static constexpr const char* kDefaultSelector = "pylo";

    // Empty settings, lists and criteria, sub key "Pylo", every flag clear,
    // a new session that is not logged on.
    PyloManager();
    // Shares the strings, the lists and the session of other; copies the
    // criteria and the flags.
    PyloManager(const PyloManager& other);
    // Replaces every member by other's, as the copy does.
    PyloManager& operator=(const PyloManager& other);
    // Releases the session first (logged off by the session itself when this
    // was its last holder), then the other members.
    ~PyloManager();

    // The section of the settings store used by the next LoadSettings and
    // SaveSettings, unchanged (empty accepted). True.
    bool SetSubKey(const pylo::Chaine& subKey);

    // Reads the settings; true when the key could be read. Creates the key
    // when it is missing. Sets the loaded flag, also when it fails; on failure
    // no setting changes. Criteria, lists and polling state are not touched.
    bool LoadSettings();
    // Writes the settings, all of them in one atomic rewrite of the store (a
    // process killed meanwhile leaves the old settings or the new ones);
    // false when the key cannot be written (nothing is written) or the
    // password could not be sealed (see above).
    bool SaveSettings() const;

    const pylo::Chaine& UserName() const { return userName_; }
    const pylo::Chaine& Password() const { return password_; }
    const pylo::Chaine& Provider() const { return provider_; }
    bool UseExplicitLogin() const { return explicitLogin_; }
    bool KeepConnected() const { return keepConnected_; }
    bool AutoRefresh() const { return autoRefresh_; }
    bool CheckOnStart() const { return checkOnStart_; }
    // Seconds between periodic checks; 0 for none.
    unsigned long CheckTime() const { return checkTime_; }
    // The signing settings (see above); the selector as set, maybe empty.
    bool Signing() const { return signing_; }
    const pylo::Chaine& SigningDomain() const { return signingDomain_; }
    const pylo::Chaine& SigningSelector() const { return signingSelector_; }
    const EMapi::DkimKey& SigningKey() const { return signingKey_; }
    // The DNS keys settings (see above).
    bool DnsKeys() const { return dnsKeys_; }
    const pylo::Chaine& DnsServer() const { return dnsServer_; }

    // Stores the polling settings; no effect on the session. A check time
    // above 4294967295 seconds (what the store holds) is kept as that. True.
    bool SetCheckInfos(bool checkOnStart, bool autoRefresh, unsigned long checkTime);
    // Stores the login settings and hands user name and password to the
    // session; logs an open session off when explicit login is on. Values
    // equal to the held ones (exact comparison) change nothing. True.
    bool SetLoginInfos(bool keepConnected, bool useExplicitLogin, const pylo::Chaine& userName,
                       const pylo::Chaine& password);
    // Chooses the provider (see above); the held provider in any letter case
    // changes nothing. True.
    bool SetProvider(const pylo::Chaine& provider);
    // Stores the signing settings. False, nothing changed, for a domain or
    // selector that is not empty and not a plain DNS name
    // (EMapi::DkimKey::IsDnsName).
    bool SetSigning(bool sign, const pylo::Chaine& domain, const pylo::Chaine& selector);
    // Stores the DNS keys settings, used from the next mail operation on.
    // False, nothing changed, for a server that is not empty and not an IPv4
    // address with an optional port (EMapi::DkimVerifier::IsDnsServer).
    bool SetDnsKeys(bool on, const pylo::Chaine& server);
    // Replaces the signing key by a new one of kind; false, the key
    // unchanged, when none can be made. SaveSettings keeps it.
    bool NewSigningKey(EMapi::DkimKey::Kind kind);
    // Replaces the signing key by key (empty: no key). True.
    bool SetSigningKey(const EMapi::DkimKey& key);

    // OAuth 2.0 (see above). Stores the client secret and the assertion key
    // (PEM; empty: none) in the sign-in and seals them into the settings at
    // once; false, neither kept, when they cannot be sealed or written.
    bool SetOAuthSecrets(const std::string& clientSecret, const std::string& assertionKeyPem);
    // Whether a refresh token is held (a person signed in).
    bool OAuthSignedIn() const;
    // The sign-in the sessions take their tokens from.
    const std::shared_ptr<EMapi::OAuthSignIn>& OAuthSignIn() const { return signIn_; }
    // The provider the settings name, as the session would use it; false
    // with why_r when there is none.
    bool CurrentProvider(EMapi::MapiManager& provider_r, pylo::Chaine& why_r) const;
    // Starts a person's sign-in with the current provider (device grant):
    // code_r gets what to show. Then FinishOAuthSignIn waits at most
    // seconds for the approval and, once given, the refresh token is sealed
    // into the settings; CancelOAuthSignIn, from any thread, ends the wait
    // (FinishOAuthSignIn then fails, saying it was cancelled).
    bool StartOAuthSignIn(EMapi::OAuthSignIn::DeviceCode& code_r, pylo::Chaine& why_r);
    bool FinishOAuthSignIn(std::int64_t seconds, pylo::Chaine& why_r);
    // The same with provider instead of the current one, for a choice not
    // handed over yet (the advanced settings dialog); both calls of one
    // sign-in must name the same provider. The token goes into this
    // manager's sign-in and settings all the same.
    bool StartOAuthSignIn(const EMapi::MapiManager& provider,
                          EMapi::OAuthSignIn::DeviceCode& code_r, pylo::Chaine& why_r);
    bool FinishOAuthSignIn(const EMapi::MapiManager& provider, std::int64_t seconds,
                           pylo::Chaine& why_r);
    void CancelOAuthSignIn();

    // Replaces the data criteria, tested against a message's Data; empty: no
    // Data test. True.
    bool SetDataCriteria(const pylo::Chaine& criteria);
    // Replaces the reference criteria, tested against a message's Reference;
    // empty: no Reference test. True.
    bool SetReferenceCriteria(const pylo::Chaine& criteria);
    // Sets the recipient test of key: a new key goes after the existing ones,
    // a set key keeps its place; an empty string removes the key. True.
    bool SetRecipientCriteria(PyloCriteria key, const pylo::Chaine& criteria);
    // As SetRecipientCriteria, on the sender tests. True.
    bool SetSenderCriteria(PyloCriteria key, const pylo::Chaine& criteria);
    // Replaces the signer criteria (see above); empty: no signer test. True.
    bool SetSignerCriteria(const pylo::Chaine& criteria);
    // Removes every sender and recipient test and the data, reference and
    // signer criteria; then, with ownFolderOnly, adds the recipient test
    // CriteriaFolder = "#" and, with ownAppOnly, CriteriaApp = "#". True.
    bool ResetCriteria(bool ownFolderOnly, bool ownAppOnly);

    // Message operations. Each opens the session with iBeforeMapi and closes
    // it with iAfterMapi(nothing pending), but DiscardMessage, which only
    // touches the discarded list. Results only; nothing is shown.

    // Whether messages are still pending: false at once, without the session,
    // for an empty pending list; true when the session cannot be opened.
    // Otherwise re-reads each entry's header and drops, in order, the entries
    // that can no longer be read (they left the mailbox).
    bool PendingMessages() const;
    // Fetches the first pending entry that can still be read, with its
    // attached files (owned by the mail library, see PyloMsg::GetFiles), into
    // msg by FromMsg, the receiver being the first To recipient (or an empty
    // one). Every file, "PYLO.ini" and the data files, is written now
    // (EMapi::EMapiSession::GetMessageFiles), each under the name it was
    // sent with unless a file of that name is still in the session's
    // directory. A mail that cannot be read again, or whose files cannot be
    // written, is skipped (SkippedMails, with why) and
    // stays in the mailbox for the next scan. The fetched entry and every
    // unreadable one before it leave the pending list. False, msg untouched,
    // when the session cannot be opened or no entry could be read; the
    // session is opened also for an empty list.
    bool GetMessage(PyloMsg& msg) const;
    // Deletes msg's mail, found by its identifier, from the mailbox; true when
    // the mail component did. Neither list changes: a deleted pending entry is
    // dropped by the next PendingMessages or GetMessage that cannot read it.
    bool DeleteMessage(const PyloMsg& msg) const;
    // Appends msg's mail to the discarded list unless an equal one is there
    // (EMapi::EMessage::operator==), so no later scan offers it again; it stays
    // in the mailbox. The entry lists the attachments without their files:
    // msg's files go when the host lets msg go. No session. True.
    bool DiscardMessage(const PyloMsg& msg) const;
    // Converts msg with ToMsg and sends the mail to its recipients; true when
    // the mail component accepted it. False, nothing sent, when the session
    // cannot be opened or ToMsg fails. No temporary file stays behind.
    bool SendMessage(const PyloMsg& msg) const;

    // The polling step (see above); force scans whatever the polling settings
    // say. The wait cursor (HostWindowHooks) is shown during a scan. True when
    // messages are pending on return; a session that cannot be opened skips
    // the scan. A forced scan does not move the last periodic check.
    bool ParseIncoming(bool force);

    // Waits up to seconds for new mail (see above); true when some may have
    // come.
    bool WaitForIncoming(unsigned long seconds);
    // Ends the waits of every manager of the process and the ones to come
    // (see above), or lets them wait again; safe in a signal handler.
    static void StopWaiting(bool stop = true);
    // How often a store that cannot tell of new mail is polled when the check
    // time is 0.
    static constexpr std::uint32_t kDefaultPollSeconds = 60;

    // Turns the memory across restarts on or off (see above); SaveSettings
    // keeps it. No effect on the lists. True.
    bool SetMemory(bool on);
    bool Memory() const { return memory_; }

    // Why the last mail operation (ParseIncoming, PendingMessages,
    // GetMessage, DeleteMessage, SendMessage) went wrong: the mail session's
    // reason (it never holds the password), or "the settings are not
    // loaded", or "the message cannot be made into a mail". Empty when it
    // went right, also when it simply found nothing (no message pending, no
    // scan due). A scan or fetch that skipped a mail it could not read, and
    // went on, keeps the reason of the last one skipped, under the walk's
    // own failure if the walk stopped.
    const pylo::Chaine& LastError() const { return lastError_; }

    // The mails that the last ParseIncoming or GetMessage passed over, and
    // went on from, because the mail could not be read or its files could
    // not be written: each mail's identifier with why (the mail session's
    // reason), in the order met. Such a mail stays in the mailbox, in
    // neither list, and is tried again by the next scan. Empty when none
    // was; those two operations start it afresh, no other one changes it.
    // LastError() holds the reason of the last one, unless the operation
    // itself then failed (the walk stopped, the session could not be opened).
    const pylo::FAssociative<pylo::Chaine, pylo::Chaine>& SkippedMails() const { return skipped_; }

    // How the polling goes (see above), taken now: the lists' sizes, the
    // next periodic scan and the session's state as they are at this call.
    PyloStatus Status() const;
    // Whether each scan that runs writes Status() to PyloStatus::PathFor(the
    // sub key); a file that cannot be written does not fail the scan. True.
    bool SetPublishStatus(bool publish);
    bool PublishStatus() const { return publishStatus_; }
    // The mails that the last ParseIncoming or GetMessage refused for their
    // signature (see Received signatures above), or for parts that do not
    // join (Mails sent in parts): each mail's identifier with why, such as
    // "the mail from lyon.example has no valid signature of that domain:
    // body hash mismatch", in the order met. Such a mail stays in the
    // mailbox and joins the discarded list without its files, so a later scan
    // does not report it again, unless the partners file has changed by then:
    // that scan judges it anew, and may accept it. GetMessage judges each
    // pending mail again as it reads it: a mail accepted by the scan is
    // refused there when the partners file changed since so that the mail
    // now lacks the signature it needs (GetMessage then goes on to the next
    // one). Empty when none was; ParseIncoming and GetMessage start it afresh.
    const pylo::FAssociative<pylo::Chaine, pylo::Chaine>& RefusedMails() const { return refused_; }

    // The settings page. Both are defined in the UI library (libpylo-ui.so,
    // ui/PyloProperty.h); a host that calls neither needs neither it nor Qt.
    //
    // A new settings page bound to this manager, which must outlive it; the
    // caller owns the page and gives it back with FreeParamPage.
    pylo::ui::CPropertyPage* AllocParamPage();
    // Null: false. A page made by AllocParamPage (of any manager): destroyed,
    // true. Any other page: left alone, true.
    bool FreeParamPage(pylo::ui::CPropertyPage* page);

protected:
    // Whether field matches one of items: "#" when local equals field, any
    // other item when it equals field, without regard to case. False for no
    // item.
    bool iCheckCriteria(const pylo::PTableau<pylo::Chaine>& items, const pylo::Chaine& local,
                        const pylo::Chaine& field) const;
    // Whether party passes every test of tests, in their order; the local
    // values are read at each call. True for no test.
    bool iCheckRecipient(const PyloRecipient& party,
                         const pylo::FAssociative<PyloCriteria, pylo::Chaine>& tests) const;
    // Whether the scan accepts msg: its mail is in neither list, and it passes
    // the data, reference, recipient, sender and signer criteria.
    bool iCheckMsg(const PyloMsg& msg) const;

    // Takes the sign-in of the settings of key (LoadSettings).
    void LoadSignIn(ERegKey& key);
    // Opens the session: true when it is logged on on return. False, with no
    // call to the session, before LoadSettings.
    bool iBeforeMapi() const;
    // Closes the session when mayClose and keep connected is off: false before
    // LoadSettings; with keep connected or !mayClose, whether the session is
    // logged on (no call); else Logoff's result, or true when not logged on.
    bool iAfterMapi(bool mayClose) const;
    // Set LastError to why, or to the session's reason (fallback when it
    // gives none); false.
    bool iFail(const char* why) const;
    bool iFailWithSession(const char* fallback) const;
    // Notes LastError() as the status's last error, now, when it is not
    // empty.
    void iNoteError() const;
    // The memory of the mailbox of scope, loaded when it is not the one
    // held; null while the memory is off.
    MailboxMemory* iMemory(const pylo::Chaine& scope) const;
    // Writes the memory when it changed or journaled anything (the
    // compaction at a scan's end); false when it could not be.
    bool iSaveMemory() const;
    // Notes, after a walk that went to the end of the inbox, the second
    // copies of parts among the skipped mails and the mails sent in parts
    // that stalled in the status.
    void iNoteParts(const pylo::ETimeStamp& now);
    // Notes the end of a scan in the status, and publishes it when asked to.
    void iEndScan(bool succeeded);
    // Takes the mails refused for their signature out of the discarded list
    // when the partners file changed since they were, so that this scan
    // judges them again.
    void iRecheckRefused();
    // Refuses mail, read with its verdict, for its signature: out of any
    // list, into the discarded one, its reason into RefusedMails.
    void iRefuse(const EMapi::EMessage& mail) const;

    // The members, in the order of the settings' description; the lists, the
    // session and the flags change inside const mail operations.
    mutable PyloMailList discarded_;
    mutable PyloMailList pending_;
    mutable pylo::FAssociative<pylo::Chaine, pylo::Chaine> skipped_;  // SkippedMails
    mutable pylo::FAssociative<pylo::Chaine, pylo::Chaine> refused_;  // RefusedMails
    // The discarded entries refused for their signature, each with the
    // partners file's stamp (EMapi::PartnersFile::Stamp) when it was refused.
    mutable std::vector<std::pair<EMapi::EMessage, std::string>> signatureRefused_;
    pylo::Chaine signerCriteria_;
    pylo::Chaine dataCriteria_;
    pylo::Chaine dataCriteria2_;  // the reference criteria
    pylo::FAssociative<PyloCriteria, pylo::Chaine> recipientCriteria_;
    pylo::FAssociative<PyloCriteria, pylo::Chaine> senderCriteria_;
    pylo::Chaine userName_;
    pylo::Chaine password_;
    pylo::Chaine provider_;
    pylo::Chaine dll_;
    pylo::Chaine subKey_;
    pylo::Chaine signingDomain_;
    pylo::Chaine signingSelector_;
    EMapi::DkimKey signingKey_;
    pylo::Chaine dnsServer_;  // DnsServer
    std::shared_ptr<EMapi::OAuthSignIn> signIn_;
    std::uint32_t checkTime_;
    // The waits that failed one after the other (WaitForIncoming's back-off).
    std::uint32_t failedWaits_ = 0;
    pylo::ETimeStamp lastCheckTime_;
    pylo::Chaine lastFolderSociety_;
    mutable pylo::Chaine lastError_;
    // The session's IdentifierScope at the last scan: the one the
    // identifiers of the lists belong to; empty before the first scan.
    pylo::Chaine identifierScope_;
    // The scan's part of Status() and the last error with its time; the
    // rest is taken when Status() is asked.
    mutable PyloStatus status_;
    // The memory of the mailbox of the last scan, shared by the copies; null
    // until a scan with the memory on.
    mutable std::shared_ptr<MailboxMemory> mailboxMemory_;
    mutable EMapi::ESession session_;
    mutable bool loaded_ : 1;
    mutable bool scanned_ : 1;
    mutable bool explicitLogin_ : 1;
    mutable bool checkOnStart_ : 1;
    mutable bool autoRefresh_ : 1;
    mutable bool keepConnected_ : 1;
    bool publishStatus_ : 1;
    bool memory_ : 1;
    bool signing_ : 1;
    bool dnsKeys_ : 1;
};
