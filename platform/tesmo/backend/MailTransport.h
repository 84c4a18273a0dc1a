// MailTransport: how a session sends a mail. One implementation per kind of
// transport: SmtpTransport (smtp://, smtps:// through libcurl),
// SendmailTransport (the sendmail program, run without a shell) and
// LocalDelivery (into the recipients' Maildirs of a maildir:// store).
//
// Send takes the finished mail as a file (MimeWriter wrote it) and streams it
// out; it never holds it whole in memory. It returns true only when every
// recipient was accepted; on false error_r says why, readably and without
// the password. A network transport checks the certificate and host name
// (libcurl's own checks, left on), requires STARTTLS when the provider says
// so, applies the provider's timeout and never raises SIGPIPE.
#pragma once

#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/backend/MailCredentials.h"
#include "platform/tesmo/providers/MapiManager.h"

namespace EMapi {

struct Envelope {
    pylo::Chaine from;                     // the sender's address (MAIL FROM)
    std::vector<pylo::Chaine> recipients;  // every address to deliver to
};

class MailTransport {
public:
    virtual ~MailTransport() = default;

    virtual bool Send(const MapiManager& provider, const MailCredentials& who,
                      const Envelope& envelope, const std::string& messagePath,
                      pylo::Chaine& error_r) = 0;
};

}  // namespace EMapi
