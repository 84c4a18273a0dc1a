// MailUrl: a mail store or transport URL, checked and split into its parts.
//
// Pylo talks to a mail provider through two URLs: the store, where mail is
// read, and, for SMTP, the transport, where mail is sent. Only these schemes
// exist (compared without regard to case, kept as written):
//
//   maildir://<absolute path>      a local root of Maildirs (one per address,
//                                  see MapiManager::MailboxDirectory)
//   imap://  imaps://  pop3://  pop3s://      stores on the network
//   smtp://  smtps://                         transports on the network
//
// A network URL is scheme://[user@]host[:port][/path]:
//   - host is a name of letters, digits, "-", "." and "_", an IPv4 address,
//     or an IPv6 address in brackets ("[::1]"); it must be present;
//   - port, when the ":" is there, is 1 to 65535 in decimal;
//   - user, when there, is the login to use; it is percent-encoded text
//     (RFC 3986 user-info characters) and must not hold a ":", so a URL never
//     carries a password ("imap://user:pass@host" is refused): passwords live
//     only in the manager's protected settings;
//   - path is optional, made of RFC 3986 path characters; a query ("?") or a
//     fragment ("#") is refused;
//   - only printable ASCII is allowed.
// A maildir URL is "maildir://" followed by an absolute file system path,
// taken as it is (no percent decoding): any byte but a control character
// (below 0x20, or 0x7F). A path is at most 4095 bytes long.
//
// Implicit TLS: imaps, pop3s and smtps. Plain imap, pop3 and smtp connect in
// clear and use STARTTLS as the provider's StartTls mode says.
#pragma once

#include <cstdint>

#include "foundation/Chaine.h"
#include "platform/tesmo/TesmoExport.h"

namespace EMapi {

class TESMO_EXPORT MailUrl {
public:
    enum class Scheme { None, Maildir, Imap, Imaps, Pop3, Pop3s, Smtp, Smtps };

    // An empty URL (Scheme::None).
    MailUrl();

    // Checks text as described above. True, with out_r holding its parts,
    // when it is a valid URL; false, with out_r unchanged, otherwise.
    static bool Parse(const pylo::Chaine& text, MailUrl& out_r);

    Scheme GetScheme() const { return scheme_; }
    // The URL as it was given.
    const pylo::Chaine& Text() const { return text_; }
    // The user-info of a network URL, percent-encoded as written; empty when
    // absent and for maildir URLs.
    const pylo::Chaine& User() const { return user_; }
    // The host as written (an IPv6 address keeps its brackets); empty for
    // maildir URLs.
    const pylo::Chaine& Host() const { return host_; }
    // The port written in the URL, 0 when none was.
    std::uint16_t Port() const { return port_; }
    // Port(), or the scheme's standard one: imap 143, imaps 993, pop3 110,
    // pop3s 995, smtp 587 (submission), smtps 465; 0 for maildir.
    std::uint16_t EffectivePort() const;
    // The path: the file system path of a maildir URL, the optional path of
    // a network URL (empty or starting with "/").
    const pylo::Chaine& Path() const { return path_; }

    bool IsStore() const;
    bool IsTransport() const;
    bool IsNetwork() const;
    bool IsImplicitTls() const;

private:
    Scheme scheme_;
    std::uint16_t port_;
    pylo::Chaine text_;
    pylo::Chaine user_;
    pylo::Chaine host_;
    pylo::Chaine path_;
};

}  // namespace EMapi
