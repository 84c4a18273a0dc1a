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
//
// The size limit. A mail larger than the largest the way out takes is
// refused before any of it is sent: the limit is the server's own when it
// announces one (SMTP SIZE, RFC 1870, which only the SMTP transport can
// learn), else the provider's max-message-size, else there is none. When a
// Send refuses a mail for its size, it fills limit_r (when given) with the
// limit and sets limit_r->exceeded; error_r then reads as TooLargeText says.
#pragma once

#include <cstdint>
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

// The largest mail a Send may pass on, and whether it refused a larger one.
struct SizeLimit {
    std::uint64_t bytes = 0;  // 0: no limit
    bool announced = false;   // the server's SIZE, not the provider's setting
    bool exceeded = false;    // the mail was larger: nothing of it was sent
};

class MailTransport {
public:
    virtual ~MailTransport() = default;

    virtual bool Send(const MapiManager& provider, const MailCredentials& who,
                      const Envelope& envelope, const std::string& messagePath,
                      pylo::Chaine& error_r, SizeLimit* limit_r = nullptr) = 0;

    // Why a mail of size bytes is refused under limit (limit.bytes < size):
    // "the mail is <size> bytes, <excess> bytes more than the limit of
    // <limit> bytes that <the server announces | the provider sets>; nothing
    // was sent".
    static pylo::Chaine TooLargeText(std::uint64_t size, const SizeLimit& limit);
    // The provider's limit, applied before sending by the transports that
    // cannot learn the server's: true when size fits; false with limit_r
    // and error_r filled as above.
    static bool FitsProviderLimit(const MapiManager& provider, std::uint64_t size,
                                  pylo::Chaine& error_r, SizeLimit* limit_r);
};

}  // namespace EMapi
