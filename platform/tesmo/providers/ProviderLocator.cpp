#include "platform/tesmo/providers/ProviderLocator.h"

#include <cstring>
#include <string>

#include "platform/tesmo/providers/ProviderFields.h"

namespace EMapi {
namespace {

using pylo::Chaine;

bool IsUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Chaine ProviderLocator::Encode(const Chaine& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.Length() * 3);
    for (std::uint32_t i = 0; i < text.Length(); ++i) {
        const char c = text.Text()[i];
        if (IsUnreserved(c)) {
            out += c;
        } else {
            const unsigned char b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return Chaine(out.data(), static_cast<std::uint32_t>(out.size()));
}

bool ProviderLocator::Decode(const char* begin, const char* end, Chaine& out_r) {
    std::string out;
    for (const char* p = begin; p < end; ++p) {
        if (IsUnreserved(*p)) {
            out += *p;
            continue;
        }
        if (*p != '%' || end - p < 3) return false;
        const int high = HexValue(p[1]);
        const int low = HexValue(p[2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
        out += static_cast<char>(high * 16 + low);
        p += 2;
    }
    out_r = Chaine(out.data(), static_cast<std::uint32_t>(out.size()));
    return true;
}

Chaine ProviderLocator::Build(const MapiManager& m) {
    Chaine text = kPrefix;
    text += "store=";
    text += Encode(m.StoreUrl());
    text += "&transport=";
    text += Encode(m.Transport());
    text += "&starttls=";
    text += m.StartTlsMode() == MapiManager::StartTls::Required ? "required" : "optional";
    text += "&need-login=";
    text += m.NeedLogin() ? "yes" : "no";
    text += "&login=";
    text += Encode(m.DefaultLogin());
    text += "&address=";
    text += Encode(m.Address());
    text += "&display-name=";
    text += Encode(m.DisplayName());
    text += "&ca-file=";
    text += Encode(m.CaFile());
    text += "&timeout=";
    text += std::to_string(m.Timeout()).c_str();
    // Only when set, so that the locator of a provider without them reads
    // as it always did.
    if (m.MaxMessageSize() != 0) {
        text += "&max-message-size=";
        text += std::to_string(m.MaxMessageSize()).c_str();
    }
    if (m.SplitLargeMail()) text += "&split=yes";
    // Only where they count, so a password provider's locator stays what it
    // always was.
    if (m.AuthMode() == MapiManager::Auth::OAuth2) {
        text += "&auth=oauth2&grant=";
        text += m.OAuthGrant() == MapiManager::Grant::Device ? "device" : "client-credentials";
        text += "&device-endpoint=";
        text += Encode(m.DeviceEndpoint());
        text += "&token-endpoint=";
        text += Encode(m.TokenEndpoint());
        text += "&client-id=";
        text += Encode(m.ClientId());
        text += "&scope=";
        text += Encode(m.Scope());
    }
    return text;
}

bool ProviderLocator::Parse(const Chaine& locator, MapiManager& out_r) {
    const std::size_t prefixLength = std::strlen(kPrefix);
    if (locator.Length() < prefixLength || std::memcmp(locator.Text(), kPrefix, prefixLength) != 0)
        return false;
    ProviderFields fields;
    const char* p = locator.Text() + prefixLength;
    const char* end = locator.Text() + locator.Length();
    while (p < end) {
        const char* pairEnd = p;
        while (pairEnd < end && *pairEnd != '&') ++pairEnd;
        const char* equals = p;
        while (equals < pairEnd && *equals != '=') ++equals;
        if (equals == pairEnd) return false;
        ProviderFields::Field* field =
            fields.FindLocatorKey(p, static_cast<std::uint32_t>(equals - p));
        if (field == nullptr || field->present || !Decode(equals + 1, pairEnd, field->value))
            return false;
        field->present = true;
        // A trailing "&" would leave an empty pair: refused like any other.
        if (pairEnd < end && pairEnd + 1 == end) return false;
        p = pairEnd < end ? pairEnd + 1 : end;
    }
    if (!fields.Of("store").present) return false;

    MapiManager manager;
    if (!fields.Apply(manager, /*strict=*/true)) return false;
    out_r = manager;
    return true;
}

}  // namespace EMapi
