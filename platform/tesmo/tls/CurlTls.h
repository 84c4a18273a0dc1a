// CurlTls: what the library's libcurl clients (the SMTP transport, the OAuth
// 2.0 token client) share about TLS, so that a server reached through libcurl
// is held to the same certificate rules as the IMAP and POP3 servers that
// NetworkStream checks with TlsVerifier.
//
// Ready() runs libcurl's global set-up once per process (thread-safe) and
// says whether it worked.
//
// Apply() sets a handle's TLS options: TLS 1.2 at least; the peer's chain and
// its host name verified by libcurl during the handshake, before anything is
// sent; the chain kept (CURLOPT_CERTINFO) for Refusal(); and, when caFile is
// not empty, that file alone as the trust list (the default CA directory
// would add the system's CAs back), otherwise the system's CAs.
//
// libcurl only says that its check failed. Refusal() checks the chain libcurl
// saw with TlsVerifier and returns its sentence ("the certificate of
// localhost has expired"); GnuTLS builds of libcurl gather the chain before
// they check it. Empty when there is no chain (a TLS library that checks
// during the handshake) or when it passes (libcurl refused it for a reason of
// its own): the caller then gives libcurl's text.
// Threading: no shared state besides the once-only set-up; any thread.
#pragma once

#include <curl/curl.h>

#include <string>

#include "foundation/Chaine.h"

namespace EMapi {

class CurlTls {
public:
    static bool Ready();
    // False when libcurl refused one of the options.
    static bool Apply(CURL* curl, const pylo::Chaine& caFile);
    static std::string Refusal(CURL* curl, const std::string& host, const pylo::Chaine& caFile);
};

}  // namespace EMapi
