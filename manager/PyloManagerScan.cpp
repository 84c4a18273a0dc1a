// PyloManager's incoming scan.
#include "manager/PyloManager.h"

#include <ctime>
#include <string>

#include "foundation/AppIdentity.h"
#include "manager/HostWindowHooks.h"
#include "manager/ManagerClock.h"
#include "manager/state/MailboxMemory.h"
#include "message/PyloMsg.h"
#include "platform/pavrin/EIniFile.h"

using pylo::Chaine;

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
// The display name of a message's header attachment (PyloMsg.h).
constexpr const char* kHeaderFileName = "PYLO.ini";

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

// Decodes the attachment of mail that PyloMsg::FromMsg takes for the header,
// the first one named "PYLO.ini" (any letter case), into bytes_r, without
// writing it; header_r is null when it is larger than an INI file may be
// (an unreadable header), else bytes_r (also when there is none). False,
// with the session's reason, when it cannot be had.
bool ReadHeaderBytes(EMapi::ESession& session, const EMapi::EMessage& mail, std::string& bytes_r,
                     const std::string*& header_r) {
    header_r = &bytes_r;
    const pylo::PTableau<EMapi::EAttachedFile>& listed = mail.Attachments();
    for (std::uint32_t i = 0; i < listed.Size(); ++i) {
        if (!listed[i].DisplayName().EqualsNoCase(kHeaderFileName)) continue;
        bool tooLarge = false;
        if (!session->GetAttachmentBytes(mail, i, EIniFile::kMaxFileSize, bytes_r, tooLarge)) {
            return false;
        }
        if (tooLarge) header_r = nullptr;
        return true;
    }
    return true;
}

}  // namespace

void PyloManager::iNoteParts(const pylo::ETimeStamp& now) {
    for (const auto& [id, why] : session_->PassedOver()) skipped_[id] = why;
    status_.Stalled() = 0;
    status_.StalledNote() = Chaine();
    const EMapi::EMapiSession::IncompleteSet* oldest = nullptr;
    for (const EMapi::EMapiSession::IncompleteSet& set : session_->IncompleteSets()) {
        if (set.oldest.IsNull() ||
            now - set.oldest <= kStalledPartsDays * 86400 * kTicksPerSecond) {
            continue;
        }
        ++status_.Stalled();
        if (oldest == nullptr || set.oldest < oldest->oldest) oldest = &set;
    }
    if (oldest == nullptr) return;
    const pylo::ETimeStamp& since = oldest->oldest;
    static const std::int64_t epoch = pylo::ETimeStamp::FromDate(1970, 1, 1).Ticks();
    const auto seconds = static_cast<std::time_t>((since.Ticks() - epoch) / kTicksPerSecond);
    std::tm parts{};
    char date[16] = "?";
    if (::gmtime_r(&seconds, &parts) != nullptr)
        std::strftime(date, sizeof date, "%Y-%m-%d", &parts);
    status_.StalledNote() = Chaine("\"") + oldest->subject + Chaine("\", ") +
                            Chaine(std::to_string(oldest->received).c_str()) + Chaine(" of ") +
                            Chaine(std::to_string(oldest->total).c_str()) +
                            Chaine(" parts, since ") + Chaine(date);
}

bool PyloManager::ParseIncoming(bool force) {
    lastError_ = Chaine();
    skipped_.RemoveAll();
    refused_.RemoveAll();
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
    status_.ScanStarted() = ManagerClock::Now();
    bool succeeded = false;
    if (autoRefresh_) {
        pending_.RemoveAll();
        iAfterMapi(true);
    }
    if (iBeforeMapi()) {
        iRecheckRefused();
        // The stores keep their identifiers from one logon to the next: the
        // discarded entries keep theirs, and so a mail without Message-ID
        // stays set aside, unless the identifiers changed since they were
        // taken.
        const Chaine& scope = session_->IdentifierScope();
        if (!scope.Equals(identifierScope_)) {
            if (!identifierScope_.IsEmpty()) ForgetIdentifiers(discarded_);
            identifierScope_ = scope;
        }
        MailboxMemory* memory = iMemory(scope);
        if (memory != nullptr) memory->BeginWalk();
        Chaine id;
        while (session_.FindNextMessageID(id, false)) {
            if (memory != nullptr) {
                // Set aside before, maybe by an earlier process: not read.
                memory->Seen(id);
                const MailboxMemory::State* state = memory->Find(id);
                if (state != nullptr && *state == MailboxMemory::kSetAside) continue;
            }
            EMapi::EMessage mail;
            if (!session_.GetMessageHeader(id, mail, nullptr) || !PyloMsg::IsPyloMsg(mail)) {
                continue;
            }
            // Known to a list by the header the walk reads (its identifier,
            // its Message-ID): not read again.
            if (pending_.Contains(mail) || discarded_.Contains(mail)) continue;
            EMapi::EListRecipients list(Chaine(""), Chaine(""), Chaine(""));
            // A mail sent in parts whose parts did not join is known by its
            // identifier alone: it is not joined again.
            EMapi::EMessage byId;
            byId.Identifier() = id;
            const bool joined = EMapi::EMapiSession::IsJoinedMail(id);
            if (joined && discarded_.Contains(byId)) continue;
            if (!session_.GetMessage(id, mail, list, true, true)) {
                iFailWithSession("a mail cannot be read");
                if (joined && session_->LastReadRefused()) {
                    // Its parts do not change: refused for good, as a mail
                    // without its partner's signature is.
                    refused_[id] = lastError_;
                    discarded_.Append(byId);
                    if (memory != nullptr) memory->Set(id, MailboxMemory::kSetAside);
                } else {
                    skipped_[id] = lastError_;
                }
                continue;
            }
            // The header the walk reads may not be the mail's whole header (a
            // server's selection of fields, a header cut at a length): the
            // mail read in full must carry the marker too, or FromMsg would
            // leave the host's message empty.
            if (!PyloMsg::IsPyloMsg(mail)) continue;
            if (pending_.Contains(mail) || discarded_.Contains(mail)) continue;
            // A partner's mail without its valid signature is refused before
            // any of its files is written.
            if (!mail.SignatureProblem().IsEmpty()) {
                iRefuse(mail);
                continue;
            }
            // The header, which FromMsg decodes and the criteria judge, is
            // read in memory: no file is written here. Every file waits for
            // GetMessage, so that a mail set aside or deleted unread writes
            // none.
            std::string headerBytes;
            const std::string* header = nullptr;
            if (!ReadHeaderBytes(session_, mail, headerBytes, header)) {
                iFailWithSession("the header of a mail cannot be read");
                skipped_[id] = lastError_;
                continue;
            }
            PyloMsg msg;
            const EMapi::ERecipient receiver =
                list.To().IsEmpty() ? EMapi::ERecipient() : list.To().At(0);
            msg.FromMsg(mail, receiver, header);
            if (iCheckMsg(msg)) {
                pending_.Append(mail);
            } else {
                discarded_.Append(mail);
                if (memory != nullptr) memory->Set(id, MailboxMemory::kSetAside);
            }
        }
        // The walk ends with no reason; one that stopped gives its own.
        if (!session_.LastError().IsEmpty()) {
            lastError_ = session_.LastError();
            iNoteError();
        } else {
            succeeded = true;
            if (memory != nullptr) memory->EndWalk();
            iNoteParts(now);
        }
        iSaveMemory();
        iAfterMapi(pending_.IsEmpty());
    }
    iEndScan(succeeded);
    HostWindowHooks::EndWaitCursor();
    return !pending_.IsEmpty();
}
