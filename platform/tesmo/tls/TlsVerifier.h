// TlsVerifier: checks the certificate a mail server presented.
//
// libetpan's GnuTLS layer takes any certificate: for IMAP and POP3 this is
// the check, made by NetworkStream right after the handshake and before
// anything that carries a password is sent. libcurl checks the SMTP server's
// certificate itself but only says that the check failed; SmtpTransport then
// hands the chain libcurl saw (CURLINFO_CERTINFO, PEM) to this class for the
// reason.
//
// The chain the server sent (DER, leaf first) is verified with GnuTLS against
// a trust list holding either the system's CAs
// (gnutls_x509_trust_list_add_system_trust) or, when the provider names a CA
// file (MapiManager::CaFile), that file only. The leaf must be valid now,
// chain to a trusted authority, be meant for a TLS server (extended key
// usage, when present), and be for host: a host name is matched by GnuTLS
// against the DNS names of the certificate, an IP address (IPv4, or IPv6
// with or without brackets) against its IP address names
// (gnutls_x509_crt_check_ip).
//
// Errors: false, with why_r a sentence naming the host, such as
//   "the certificate of mail.example.org is not for that host name"
//   "the certificate of 127.0.0.1 is not signed by a trusted authority"
//   "the certificate of localhost has expired" / "... is not valid yet"
//   "the CA file /etc/x.pem holds no certificate"
// Threading: no shared state; any thread.
#pragma once

#include <string>
#include <vector>

#include "foundation/Chaine.h"

namespace EMapi {

class TlsVerifier {
public:
    // Verifies a chain of DER certificates, leaf first.
    static bool VerifyChain(const std::vector<std::string>& derChain, const std::string& host,
                            const pylo::Chaine& caFile, std::string& why_r);

    // The DER bytes of the first PEM certificate in pem; false when there is
    // none that can be decoded.
    static bool DerFromPem(const std::string& pem, std::string& der_r);
};

}  // namespace EMapi
