// ProviderLocator: builds and reads the locator of a mail provider, the
// self-contained string a host keeps to find the provider again (see
// MapiManager::Locator).
//
// Form, version 1:
//
//   pylo-provider:1?store=…&transport=…&starttls=…&need-login=…&login=…
//                   &address=…&display-name=…&ca-file=…&timeout=…
//
// (one line, no blanks). Build writes every key, in this order:
//   store         the store URL
//   transport     the transport (MapiManager::SetTransport)
//   starttls      "required" or "optional"
//   need-login    "yes" or "no"
//   login         the default login, may be empty
//   address       the provider's address, may be empty
//   display-name  the display name, may be empty
//   ca-file       the CA file, empty for the system's CAs
//   timeout       the network timeout in decimal seconds
// and, only when they differ from their defaults (so a locator made before
// they existed still reads the same):
//   max-message-size  the size limit in decimal bytes (not written when 0)
//   split             "yes" (not written when no)
// and, for an OAuth 2.0 provider only (so that every other locator stays as
// it was): auth=oauth2, grant ("device" or "client-credentials"),
// device-endpoint, token-endpoint, client-id and scope.
// Every value is percent-encoded (RFC 3986): the unreserved characters
// A-Z a-z 0-9 - . _ ~ stand for themselves, every other byte is %HH with
// upper-case hexadecimal digits. So any byte a Chaine can hold (1 to 255)
// round-trips, and no value can add a key.
//
// Parse is strict, since a locator is only ever made by Build: the text must
// start with "pylo-provider:1?"; the query is key=value pairs joined by "&";
// a value may hold only unreserved characters and %HH escapes (either case of
// hex digits, never %00); every key must be one of the above and occur at most
// once, in any order. store is required. A missing key takes the default of
// the providers file: transport "local" with a maildir store (required
// otherwise), starttls required, need-login "yes" for network stores and "no"
// for maildir, empty texts, timeout 30, max-message-size 0, split no. Every value must then be
// accepted by the matching MapiManager setter. The name and the default flag are not part of a
// locator; a password never is.
#pragma once

#include "foundation/Chaine.h"
#include "platform/tesmo/providers/MapiManager.h"

namespace EMapi {

class ProviderLocator {
public:
    static constexpr const char* kPrefix = "pylo-provider:1?";

    // The locator of manager (which should be complete).
    static pylo::Chaine Build(const MapiManager& manager);
    // True, with out_r rebuilt, for a valid locator; out_r is unchanged on
    // false.
    static bool Parse(const pylo::Chaine& locator, MapiManager& out_r);

    // The percent-encoded form of text.
    static pylo::Chaine Encode(const pylo::Chaine& text);
    // Decodes [begin, end) into out_r; false for a character outside the
    // unreserved set, a malformed escape or %00.
    static bool Decode(const char* begin, const char* end, pylo::Chaine& out_r);
};

}  // namespace EMapi
