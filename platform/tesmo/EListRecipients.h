// EListRecipients: the recipients of a mail, in three lists: To (the first
// list), Cc and Bcc.
//
// Built from three texts, one per list, each holding addresses separated by
// ";" or ",", every item either "address" or "Display Name <address>";
// blank items are skipped, so three empty texts give three empty lists. The
// lists are then read and appended to directly.
//
// Sending (ESession::SendMail) delivers to every recipient of the three
// lists; Bcc recipients are not written into the mail. Reading a mail
// (ESession::GetMessage) fills To and Cc from its header.
#pragma once

#include "foundation/Chaine.h"
#include "foundation/PTableau.h"
#include "platform/tesmo/ERecipient.h"
#include "platform/tesmo/TesmoExport.h"

namespace EMapi {

class TESMO_EXPORT EListRecipients {
public:
    EListRecipients();
    EListRecipients(const pylo::Chaine& to, const pylo::Chaine& cc, const pylo::Chaine& bcc);

    pylo::PTableau<ERecipient>& To() { return to_; }
    const pylo::PTableau<ERecipient>& To() const { return to_; }
    pylo::PTableau<ERecipient>& Cc() { return cc_; }
    const pylo::PTableau<ERecipient>& Cc() const { return cc_; }
    pylo::PTableau<ERecipient>& Bcc() { return bcc_; }
    const pylo::PTableau<ERecipient>& Bcc() const { return bcc_; }

    // Whether all three lists are empty.
    bool IsEmpty() const;
    // Empties the three lists.
    void Clear();

    // Parses one list text as described above and appends its items to list_r.
    static void AppendParsed(const pylo::Chaine& text, pylo::PTableau<ERecipient>& list_r);

private:
    pylo::PTableau<ERecipient> to_;
    pylo::PTableau<ERecipient> cc_;
    pylo::PTableau<ERecipient> bcc_;
};

}  // namespace EMapi
