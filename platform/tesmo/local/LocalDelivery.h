// LocalDelivery: the MailTransport of the "local" transport, which delivers
// a mail into the recipients' Maildirs of the provider's maildir:// store.
//
// Every envelope recipient is checked first (MaildirDirectory::PathOf: an
// address MapiManager::MailboxDirectory refuses fails the whole Send before
// anything is delivered); recipients naming the same Maildir (addresses that
// differ only in case) get one copy. Then, for each Maildir (created with
// mode 0700 when missing), the mail is copied, streaming (copy_file_range,
// else sendfile, else read/write: never held in memory), into
// tmp/<seconds>.M<microseconds>P<pid>Q<counter>.<host> with mode 0600, where
// the counter is process-wide and the host name has "/" written "\057" and
// ":" written "\072"; the file is fsync'ed, then moved into new/ under the
// same name without ever replacing a file there (renameat2 with
// RENAME_NOREPLACE, else link and unlink), and new/ is fsync'ed. Nothing is
// left in tmp/, whatever fails.
//
// The mail is copied byte for byte; the envelope sender is not written into
// it. When delivery fails for some recipients, the others are still tried,
// and the error names both the recipients that got the mail and those that
// did not (with the reason); copies already delivered stay. Send may run in
// several threads at once, on one object or on several.
#pragma once

#include <string>

#include "foundation/Chaine.h"
#include "platform/tesmo/backend/MailTransport.h"

namespace EMapi {

class LocalDelivery : public MailTransport {
public:
    // who is not used: local delivery needs no login.
    bool Send(const MapiManager& provider, const MailCredentials& who, const Envelope& envelope,
              const std::string& messagePath, pylo::Chaine& error_r,
              SizeLimit* limit_r = nullptr) override;

    // A new unique file name for a Maildir, as described above.
    static std::string UniqueName();
};

}  // namespace EMapi
