// BearerSasl: the SASL messages that carry an OAuth 2.0 access token to an
// IMAP or POP3 server: OAUTHBEARER (RFC 7628) and the older XOAUTH2, which
// hosted providers still offer.
//
// Pick chooses by what the server announces (the mechanism names, in any
// letter case): OAUTHBEARER when offered, else XOAUTH2, else None, and then
// nothing is sent. InitialResponse gives the base64 text of the client's
// first message for the login and the token (RFC 7628 §3.1: the GS2 header
// "n,a=<login>," with "," and "=" of the login escaped, then
// "\x01auth=Bearer <token>\x01\x01"; XOAUTH2: "user=<login>\x01auth=Bearer
// <token>\x01\x01"). The result holds the token: the caller wipes it.
// A server that refuses answers with a challenge (a JSON status in base64);
// the client then ends the exchange with AbortResponse (RFC 7628 §3.2.3:
// "\x01" for OAUTHBEARER, an empty message for XOAUTH2), so the server's
// refusal follows.
// Threading: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace EMapi {

class BearerSasl {
public:
    enum class Mechanism { None, OAuthBearer, XOAuth2 };

    static Mechanism Pick(const std::vector<std::string_view>& offered);
    static const char* Name(Mechanism mechanism);
    static std::string InitialResponse(Mechanism mechanism, std::string_view login,
                                       std::string_view token);
    static const char* AbortResponse(Mechanism mechanism);
    static std::string Base64(std::string_view bytes);
};

}  // namespace EMapi
