// DkimSigner: the DKIM-Signature (RFC 6376) of a mail to send, made by
// libopendkim.
//
// The signature covers the header fields From, To, Subject, Date and
// Message-ID, each also once more than the mail holds (over-signed, so that
// no one can add a second one of them without breaking it), and the whole
// body (no l= tag: nothing can be appended), both canonicalised
// relaxed/relaxed; a=ed25519-sha256 or a=rsa-sha256 after the key. The
// header comes folded, its lines ended by CR LF, ready to go before the
// mail's first line.
//
// The mail is read from its file (CR LF lines, as MimeWriter writes it) in
// chunks; it is never held whole in memory.
//
// Threads: Sign may run on several threads at once (one process-wide
// libopendkim handle, which libopendkim lets threads share).
#pragma once

#include <string>

#include "foundation/Chaine.h"
#include "platform/tesmo/dkim/DkimKey.h"

namespace EMapi {

class DkimSigner {
public:
    // The header, "DKIM-Signature: ...\r\n", of the mail in mailPath, signed
    // with key for domain and selector. False, with error_r set, for no key,
    // a domain or selector that DkimKey::IsDnsName refuses, a file that
    // cannot be read, or a mail libopendkim cannot sign (one without From).
    static bool Sign(const DkimKey& key, const pylo::Chaine& domain, const pylo::Chaine& selector,
                     const std::string& mailPath, std::string& header_r, pylo::Chaine& error_r);

    // Writes header and then the mail of mailPath into fd (open, empty, left
    // open). False, with error_r set, when either file fails.
    static bool Prepend(const std::string& header, const std::string& mailPath, int fd,
                        pylo::Chaine& error_r);
};

}  // namespace EMapi
