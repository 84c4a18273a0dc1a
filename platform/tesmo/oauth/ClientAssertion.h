// ClientAssertion: the signed statement by which an unattended installation
// proves to a token endpoint that it is the client it names (RFC 7523 §2.2,
// the `private_key_jwt` client authentication of OpenID Connect), in place of
// a client secret.
//
// Make() writes a JSON Web Token signed with RS256 (RSASSA-PKCS1-v1_5 over
// SHA-256, GnuTLS) by the RSA private key keyPem (PEM: PKCS#1 or PKCS#8,
// unencrypted). Its claims: `iss` and `sub` the client id, `aud` the token
// endpoint, `iat` and `nbf` now, `exp` now + kLifetimeSeconds, and `jti` 128
// random bits, so that a server refuses a copy played back. When the
// certificate of the key is given (certificatePem, PEM), the header names it
// by its SHA-1 and SHA-256 thumbprints (`x5t`, `x5t#S256`), which hosted
// providers use to find the key they were given; the certificate must be for
// that key.
//
// Errors: false, assertion_r empty, and error_r a sentence that never holds
// a byte of the key ("the assertion key is not an RSA private key in PEM
// form"). The key is read into GnuTLS's memory only for the call; the caller
// keeps its own copy guarded. The assertion itself is a credential for its
// lifetime: the caller wipes it after the request.
// Threading: no shared state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace EMapi {

class ClientAssertion {
public:
    static constexpr std::int64_t kLifetimeSeconds = 300;

    // now: seconds since 1970 (UTC).
    static bool Make(std::string_view clientId, std::string_view audience, std::string_view keyPem,
                     std::string_view certificatePem, std::int64_t now, std::string& assertion_r,
                     std::string& error_r);

    // text in the URL-safe base64 alphabet without padding (RFC 7515 §2).
    static std::string Base64Url(std::string_view bytes);
};

}  // namespace EMapi
