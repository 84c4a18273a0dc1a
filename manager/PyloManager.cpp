#include "manager/PyloManager.h"

#include <unistd.h>

#include <limits>
#include <vector>

#include "foundation/AppIdentity.h"
#include "foundation/TextLines.h"
#include "manager/HostWindowHooks.h"
#include "manager/ManagerClock.h"
#include "message/PyloMsg.h"
#include "message/PyloRecipient.h"
#include "platform/tesmo/EMapiSession.h"
#include "platform/tesmo/protection/DataProtection.h"
#include "platform/tesmo/providers/EMapiSetting.h"
#include "platform/tesmo/registry/ERegBatch.h"
#include "platform/tesmo/registry/ERegKey.h"
#include "platform/tesmo/registry/ERegValue.h"

using pylo::Chaine;

namespace {

constexpr const char* kLog = "Log";
constexpr const char* kPwd = "Pwd";
constexpr const char* kProvider = "Provider";
constexpr const char* kDll = "DLL";
constexpr const char* kTime = "Time";
constexpr const char* kCheckFolderOpen = "CheckFolderOpen";
constexpr const char* kKeepSession = "KeepSession";
constexpr const char* kSynchOnCheck = "SynchOnCheck";

// A string setting; a number is read as its decimal text.
Chaine ReadString(const ERegValue& value) {
    return value.Get(Chaine(""), true);
}

// The password held by "Pwd": a seal is opened (empty when it cannot be), a
// plain string is the password itself.
Chaine ReadPassword(const ERegValue& value) {
    std::vector<unsigned char> sealed;
    if (value.GetBinary(sealed)) {
        Chaine clear;
        if (!DataProtection::Unprotect(sealed.data(), sealed.size(), clear)) return Chaine();
        return clear;
    }
    return ReadString(value);
}

// A string setting, stored only when not empty.
void WriteString(ERegBatch& values, const char* name, const Chaine& text) {
    if (text.IsEmpty()) {
        values.Delete(name);
    } else {
        values.Set(name, text);
    }
}

// Sets, or with an empty string removes, the test of key; a new key goes
// after the existing ones.
void SetTest(pylo::FAssociative<PyloCriteria, Chaine>& tests, PyloCriteria key,
             const Chaine& criteria) {
    if (criteria.IsEmpty()) {
        const int i = tests.IndexOf(key);
        if (i >= 0) tests.RemoveAt(static_cast<std::uint32_t>(i));
    } else {
        tests[key] = criteria;
    }
}

// The field of party that the test of key looks at, and what "#" stands for.
struct TestedField {
    Chaine field;
    Chaine local;
};

TestedField FieldOf(const PyloRecipient& party, PyloCriteria key) {
    switch (key) {
        case CriteriaName:
            return {party.Recipient().Name(), Chaine()};
        case CriteriaAddress:
            return {party.Recipient().Address(), Chaine()};
        case CriteriaSite:
            return {party.Site(), pylo::SiteName()};
        case CriteriaFolder:
            return {party.Folder(), pylo::FolderSociety()};
        case CriteriaApp:
            return {party.App(), pylo::AppShortName()};
        case CriteriaFolderLiteral:
            return {party.Folder(), Chaine()};
    }
    // Any other key tests an empty field.
    return {Chaine(), Chaine()};
}

constexpr std::int64_t kTicksPerSecond = 10000000;

// The entries of list with their identifiers cleared: they were taken in
// another mailbox, or before the mailbox handed its identifiers out anew, and
// may now name other mails.
void ForgetIdentifiers(PyloMailList& list) {
    if (list.IsEmpty()) return;
    const pylo::PTableau<EMapi::EMessage> entries = list.Entries();
    list.RemoveAll();
    for (const EMapi::EMessage& entry : entries) {
        EMapi::EMessage mail = entry;
        mail.Identifier() = Chaine();
        list.Append(mail);
    }
}

// mail as a list entry that holds no file: its attachments listed without
// their files, which stay with their other holders.
EMapi::EMessage WithoutFiles(const EMapi::EMessage& mail) {
    EMapi::EMessage kept = mail;
    pylo::PTableau<EMapi::EAttachedFile> listed;
    for (const EMapi::EAttachedFile& file : mail.Attachments()) listed.Append(file.WithoutFile());
    kept.Attachments() = listed;
    return kept;
}

// Gives mail the files the scan fetched for entry, the same mail, when it has
// every one of them still: the host then gets them under the names they were
// sent with, rather than a second copy of each under a numbered name.
bool TakeScannedFiles(const EMapi::EMessage& entry, EMapi::EMessage& mail) {
    const pylo::PTableau<EMapi::EAttachedFile>& scanned = entry.Attachments();
    const pylo::PTableau<EMapi::EAttachedFile>& read =
        static_cast<const EMapi::EMessage&>(mail).Attachments();
    if (scanned.Size() != read.Size()) return false;
    for (std::uint32_t i = 0; i < read.Size(); ++i) {
        const EMapi::EAttachedFile& file = scanned[i];
        if (file.PathName().IsEmpty() || file.PartIndex() != read[i].PartIndex() ||
            !file.DisplayName().Equals(read[i].DisplayName()) ||
            ::access(file.PathName().Text(), R_OK) != 0) {
            return false;
        }
    }
    mail.Attachments() = scanned;
    return true;
}

}  // namespace

PyloManager::PyloManager()
    : subKey_(kDefaultSubKey),
      checkTime_(0),
      loaded_(false),
      scanned_(false),
      explicitLogin_(false),
      checkOnStart_(false),
      autoRefresh_(false),
      keepConnected_(false) {}

PyloManager::PyloManager(const PyloManager& other) = default;

// Member-wise: the session handle takes the new shared session before it
// lets the old one go, so assigning a manager to itself keeps its session.
PyloManager& PyloManager::operator=(const PyloManager& other) = default;

// Members go in reverse order of declaration: the session first.
PyloManager::~PyloManager() = default;

bool PyloManager::SetSubKey(const Chaine& subKey) {
    subKey_ = subKey;
    return true;
}

bool PyloManager::LoadSettings() {
    ERegKey key(subKey_, ERegKey::kApplicationRoot);
    key.Create();
    loaded_ = true;
    if (!key.CanRead()) return false;

    if (key.ValueExist(kLog) || key.ValueExist(kPwd)) {
        userName_ = ReadString(key[kLog]);
        password_ = ReadPassword(key[kPwd]);
        explicitLogin_ = true;
    } else {
        userName_ = Chaine();
        password_ = Chaine();
        explicitLogin_ = false;
    }
    // The stored DLL first: SetProvider keeps it for a provider this machine
    // does not know.
    dll_ = ReadString(key[kDll]);
    SetProvider(ReadString(key[kProvider]));
    checkTime_ = key[kTime].Get(std::uint32_t{0});
    checkOnStart_ = key[kCheckFolderOpen].GetBool();
    keepConnected_ = key[kKeepSession].GetBool();
    autoRefresh_ = key[kSynchOnCheck].GetBool();
    return true;
}

bool PyloManager::SaveSettings() const {
    ERegKey key(subKey_, ERegKey::kApplicationRoot);
    if (!key.CanWrite()) return false;

    // Every value goes in one rewrite of the store (which also creates the
    // key): a host killed while it saves leaves the old settings or the new
    // ones, never a login of one with the password or provider of the other.
    ERegBatch values(key);
    bool sealed = true;
    if (explicitLogin_) {
        values.Set(kLog, userName_);
        std::vector<unsigned char> seal;
        if (DataProtection::Protect(password_, seal)) {
            values.SetBinary(kPwd, seal.data(), seal.size());
        } else {
            // Never in the clear; nor may an older password stay behind.
            values.Delete(kPwd);
            sealed = false;
        }
    } else {
        values.Delete(kLog);
        values.Delete(kPwd);
    }
    WriteString(values, kProvider, provider_);
    WriteString(values, kDll, dll_);
    if (checkTime_ == 0) {
        values.Delete(kTime);
    } else {
        values.Set(kTime, checkTime_);
    }
    // A flag is written only as true; false is its absence.
    values.SetBool(kCheckFolderOpen, checkOnStart_);
    values.SetBool(kKeepSession, keepConnected_);
    values.SetBool(kSynchOnCheck, autoRefresh_);
    // ERegKey::Clean would remove every value of the key, so it is not called.
    return values.Commit() && sealed;
}

bool PyloManager::SetCheckInfos(bool checkOnStart, bool autoRefresh, unsigned long checkTime) {
    checkOnStart_ = checkOnStart;
    autoRefresh_ = autoRefresh;
    // The store holds 32 bits; a longer interval stays the longest one rather
    // than wrapping round to a short one (or to 0, no periodic check).
    constexpr unsigned long kMax = std::numeric_limits<std::uint32_t>::max();
    checkTime_ = static_cast<std::uint32_t>(checkTime > kMax ? kMax : checkTime);
    return true;
}

bool PyloManager::SetLoginInfos(bool keepConnected, bool useExplicitLogin, const Chaine& userName,
                                const Chaine& password) {
    if (useExplicitLogin == explicitLogin_ && keepConnected == keepConnected_ &&
        userName.Equals(userName_) && password.Equals(password_)) {
        return true;
    }
    explicitLogin_ = useExplicitLogin;
    userName_ = userName;
    password_ = password;
    keepConnected_ = keepConnected;
    if (explicitLogin_ && session_.IsLoggedOn()) session_.Logoff();
    session_.SetLoginInfo(userName_, password_);
    return true;
}

bool PyloManager::SetProvider(const Chaine& provider) {
    if (provider.EqualsNoCase(provider_)) return true;

    Chaine dll;
    if (!provider.IsEmpty()) {
        EMapi::EMapiSetting providers;
        if (providers.ReadSettings()) {
            dll = providers.GetDll(provider);
            if (dll.IsEmpty()) dll = providers.GetDll(Chaine());
        }
        if (dll.IsEmpty()) dll = dll_;
    }
    if (!dll.Equals(dll_)) {
        dll_ = dll;
        if (session_.IsLoggedOn()) session_.Logoff();
    }
    EMapi::EMapiSession::SetDefaultProvider(dll_);
    provider_ = provider;
    return true;
}

bool PyloManager::SetDataCriteria(const Chaine& criteria) {
    dataCriteria_ = criteria;
    return true;
}

bool PyloManager::SetReferenceCriteria(const Chaine& criteria) {
    dataCriteria2_ = criteria;
    return true;
}

bool PyloManager::SetRecipientCriteria(PyloCriteria key, const Chaine& criteria) {
    SetTest(recipientCriteria_, key, criteria);
    return true;
}

bool PyloManager::SetSenderCriteria(PyloCriteria key, const Chaine& criteria) {
    SetTest(senderCriteria_, key, criteria);
    return true;
}

bool PyloManager::ResetCriteria(bool ownFolderOnly, bool ownAppOnly) {
    senderCriteria_.RemoveAll();
    recipientCriteria_.RemoveAll();
    dataCriteria_ = Chaine();
    dataCriteria2_ = Chaine();
    if (ownFolderOnly) recipientCriteria_[CriteriaFolder] = "#";
    if (ownAppOnly) recipientCriteria_[CriteriaApp] = "#";
    return true;
}

bool PyloManager::iCheckCriteria(const pylo::PTableau<Chaine>& items, const Chaine& local,
                                 const Chaine& field) const {
    for (const Chaine& item : items) {
        const Chaine& wanted = item == Chaine("#") ? local : item;
        if (wanted.EqualsNoCase(field)) return true;
    }
    return false;
}

bool PyloManager::iCheckRecipient(const PyloRecipient& party,
                                  const pylo::FAssociative<PyloCriteria, Chaine>& tests) const {
    for (const auto& test : tests) {
        const TestedField tested = FieldOf(party, test.key);
        if (!iCheckCriteria(pylo::Split(test.value, ';'), tested.local, tested.field)) return false;
    }
    return true;
}

bool PyloManager::iCheckMsg(const PyloMsg& msg) const {
    if (pending_.Contains(msg.GetMessage()) || discarded_.Contains(msg.GetMessage())) return false;
    if (!dataCriteria_.IsEmpty() &&
        !iCheckCriteria(pylo::Split(dataCriteria_, ';'), Chaine(), msg.Data())) {
        return false;
    }
    if (!dataCriteria2_.IsEmpty() &&
        !iCheckCriteria(pylo::Split(dataCriteria2_, ';'), Chaine(), msg.Reference())) {
        return false;
    }
    if (!iCheckRecipient(msg.Recipient(), recipientCriteria_)) return false;
    return iCheckRecipient(msg.Sender(), senderCriteria_);
}

bool PyloManager::iFail(const char* why) const {
    lastError_ = Chaine(why);
    return false;
}

bool PyloManager::iFailWithSession(const char* fallback) const {
    const Chaine& why = session_.LastError();
    lastError_ = why.IsEmpty() ? Chaine(fallback) : why;
    return false;
}

bool PyloManager::iBeforeMapi() const {
    if (!loaded_) return iFail("the settings are not loaded");
    if (session_.IsLoggedOn()) return true;
    // With explicit login off the provider's default login is used, whatever
    // user name SetLoginInfos was last given: the session must not open the
    // mailbox of a profile the user turned off.
    if (explicitLogin_) {
        session_.SetLoginInfo(userName_, password_);
    } else {
        session_.SetLoginInfo(Chaine(), Chaine());
    }
    session_.SetDefaultParent(HostWindowHooks::MainWindow());
    // The scan reads every message of this system it walks past: they may
    // come in one request rather than one each.
    session_->SetReadAhead(&PyloMsg::IsPyloMsg);
    return session_.Logon(autoRefresh_, false, true) ||
           iFailWithSession("the mail session cannot be opened");
}

bool PyloManager::iAfterMapi(bool mayClose) const {
    if (!loaded_) return false;
    if (keepConnected_ || !mayClose) return session_.IsLoggedOn();
    if (session_.IsLoggedOn()) return session_.Logoff();
    return true;
}

bool PyloManager::PendingMessages() const {
    lastError_ = Chaine();
    if (pending_.IsEmpty()) return false;
    if (!iBeforeMapi()) return true;
    for (std::uint32_t i = 0; i < pending_.Size();) {
        EMapi::EMessage scratch;
        const Chaine id = pending_.At(i).Identifier();
        if (session_.GetMessageHeader(id, scratch, nullptr)) {
            ++i;
        } else {
            pending_.RemoveAt(i);
        }
    }
    iAfterMapi(pending_.IsEmpty());
    return !pending_.IsEmpty();
}

bool PyloManager::GetMessage(PyloMsg& msg) const {
    lastError_ = Chaine();
    skipped_.RemoveAll();
    if (!iBeforeMapi()) return false;
    bool fetched = false;
    while (!fetched && !pending_.IsEmpty()) {
        const EMapi::EMessage entry = pending_.At(0);
        const Chaine id = entry.Identifier();
        EMapi::EMessage mail;
        EMapi::EListRecipients list(Chaine(""), Chaine(""), Chaine(""));
        // Reading the mail lists its attachments without their files; the
        // header attachment must be on disk for FromMsg to decode the message,
        // and the host gets the data files through the message: those the
        // scan fetched, else new ones. A mail whose files cannot be written
        // counts as unreadable.
        const bool read = session_.GetMessage(id, mail, list, false, true) &&
                          (TakeScannedFiles(entry, mail) || session_.GetMessageFiles(mail, true));
        if (!read) {
            iFailWithSession("a pending mail cannot be read");
            skipped_[id] = lastError_;
        }
        pending_.RemoveAt(0);
        if (read) {
            const EMapi::ERecipient receiver =
                list.To().IsEmpty() ? EMapi::ERecipient() : list.To().At(0);
            msg.FromMsg(mail, receiver);
            fetched = true;
        }
    }
    iAfterMapi(pending_.IsEmpty());
    return fetched;
}

bool PyloManager::DeleteMessage(const PyloMsg& msg) const {
    lastError_ = Chaine();
    if (!iBeforeMapi()) return false;
    const bool deleted = session_.DeleteMessage(msg.GetMessage().Identifier()) ||
                         iFailWithSession("the mail cannot be deleted");
    iAfterMapi(pending_.IsEmpty());
    return deleted;
}

bool PyloManager::DiscardMessage(const PyloMsg& msg) const {
    // The entry only has to be recognised again: it holds no file, so the
    // host's files go when the host lets its message go.
    if (!discarded_.Contains(msg.GetMessage())) discarded_.Append(WithoutFiles(msg.GetMessage()));
    return true;
}

bool PyloManager::SendMessage(const PyloMsg& msg) const {
    lastError_ = Chaine();
    if (!iBeforeMapi()) return false;
    bool sent = false;
    {
        EMapi::EMessage mail;
        EMapi::EListRecipients list(Chaine(""), Chaine(""), Chaine(""));
        if (!msg.ToMsg(mail, list)) {
            iFail("the message cannot be made into a mail");
        } else {
            sent = session_.SendMail(mail, list, false) ||
                   iFailWithSession("the mail cannot be sent");
        }
        // The header file of a mail that was not sent goes with mail, its
        // last holder, here.
    }
    iAfterMapi(pending_.IsEmpty());
    return sent;
}

bool PyloManager::ParseIncoming(bool force) {
    lastError_ = Chaine();
    skipped_.RemoveAll();
    const pylo::ETimeStamp now = ManagerClock::Now();
    if (!scanned_) {
        scanned_ = true;
        force = true;
    }
    const Chaine folder = pylo::FolderSociety();
    if (!folder.IsEmpty() && !folder.EqualsNoCase(lastFolderSociety_)) {
        lastFolderSociety_ = folder;
        if (!force) force = checkOnStart_;
    }
    if (checkTime_ != 0) {
        const std::int64_t elapsed = now - lastCheckTime_;
        // A clock set back before the last periodic scan would otherwise stop
        // periodic scans until it catches up again: that counts as due too.
        if (elapsed < 0 || elapsed > std::int64_t{checkTime_} * kTicksPerSecond) {
            lastCheckTime_ = now;
            force = true;
        }
    }
    if (!force) return !pending_.IsEmpty();

    HostWindowHooks::BeginWaitCursor();
    if (autoRefresh_) {
        pending_.RemoveAll();
        iAfterMapi(true);
    }
    if (iBeforeMapi()) {
        // The stores keep their identifiers from one logon to the next: the
        // discarded entries keep theirs, and so a mail without Message-ID
        // stays set aside, unless the identifiers changed since they were
        // taken.
        const Chaine& scope = session_->IdentifierScope();
        if (!scope.Equals(identifierScope_)) {
            if (!identifierScope_.IsEmpty()) ForgetIdentifiers(discarded_);
            identifierScope_ = scope;
        }
        Chaine id;
        while (session_.FindNextMessageID(id, false)) {
            EMapi::EMessage mail;
            if (!session_.GetMessageHeader(id, mail, nullptr) || !PyloMsg::IsPyloMsg(mail)) {
                continue;
            }
            EMapi::EListRecipients list(Chaine(""), Chaine(""), Chaine(""));
            if (!session_.GetMessage(id, mail, list, true, true)) {
                iFailWithSession("a mail cannot be read");
                skipped_[id] = lastError_;
                continue;
            }
            // The header the walk reads may not be the mail's whole header (a
            // server's selection of fields, a header cut at a length): the
            // mail read in full must carry the marker too, or FromMsg would
            // leave the host's message empty.
            if (!PyloMsg::IsPyloMsg(mail)) continue;
            if (pending_.Contains(mail) || discarded_.Contains(mail)) continue;
            if (!session_.GetMessageFiles(mail, true)) {
                iFailWithSession("the files of a mail cannot be written");
                skipped_[id] = lastError_;
                continue;
            }
            PyloMsg msg;
            const EMapi::ERecipient receiver =
                list.To().IsEmpty() ? EMapi::ERecipient() : list.To().At(0);
            msg.FromMsg(mail, receiver);
            if (iCheckMsg(msg)) {
                pending_.Append(mail);
            } else {
                msg.DropFiles();
                discarded_.Append(mail);
            }
        }
        // The walk ends with no reason; one that stopped gives its own.
        if (!session_.LastError().IsEmpty()) lastError_ = session_.LastError();
        iAfterMapi(pending_.IsEmpty());
    }
    HostWindowHooks::EndWaitCursor();
    return !pending_.IsEmpty();
}
