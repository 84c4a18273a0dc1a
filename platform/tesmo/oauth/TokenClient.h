// TokenClient: one request to an OAuth 2.0 authorization server's token
// endpoint (RFC 6749 §3.2) or device authorization endpoint (RFC 8628 §3.1):
// an HTML form posted over HTTPS with libcurl, whose answer TokenAnswer reads.
//
// The endpoint must be an https:// URL without a user or a password
// (EndpointProblem); nothing else is ever contacted: no other scheme, no
// redirect (a 3xx answer is Failed, not followed), no proxy from the
// environment, no .netrc. The server's certificate is checked as the mail
// servers' are (CurlTls): against the provider's CA file alone, or the
// system's CAs, and for the URL's host; a refused certificate is Unreachable
// with TlsVerifier's sentence, before the form (which carries the refresh
// token, the device code, a client secret or assertion) has left.
//
// timeoutSeconds bounds the whole request, name resolution included, however
// slowly the server answers. At most TokenAnswer::kMaxAnswerBytes + 1 bytes
// of the answer are kept; a longer one is cut off there and read as
// Malformed. A request that gets no HTTP answer is Unreachable, with error
// "the authorization server https://<host>:<port><path>: <why>" (no query);
// a refused address is not repeated, as it may hold login data: "the
// authorization server cannot be asked: its address is not https://".
//
// The form's values are percent-encoded into a buffer that is wiped after
// the request, and the answer's buffer, reserved whole beforehand so that it
// never moves, is wiped too; what libcurl and GnuTLS keep of them in their
// own buffers is beyond reach. Nothing is logged, and no error names a value
// of the form. SIGPIPE is kept from the process (SigpipeGuard).
// Threading: each Post makes its own handle; any thread, at the same time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/oauth/TokenAnswer.h"

namespace EMapi {

class TokenClient {
public:
    enum class Endpoint { Token, DeviceAuthorization };

    struct Field {
        std::string_view name;
        std::string_view value;
    };

    static void Post(const std::string& endpoint, const pylo::Chaine& caFile, long timeoutSeconds,
                     const std::vector<Field>& form, Endpoint kind, TokenAnswer& answer_r);

    // Why endpoint cannot be asked ("its address is not https://"), or empty
    // when it can.
    static std::string EndpointProblem(const std::string& endpoint);
};

}  // namespace EMapi
