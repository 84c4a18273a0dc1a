#include "platform/tesmo/backend/BearerSasl.h"

#include <string.h>  // explicit_bzero, strncasecmp

namespace EMapi {

namespace {

bool Same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

BearerSasl::Mechanism BearerSasl::Pick(const std::vector<std::string_view>& offered) {
    Mechanism best = Mechanism::None;
    for (const std::string_view name : offered) {
        if (Same(name, "OAUTHBEARER")) return Mechanism::OAuthBearer;
        if (Same(name, "XOAUTH2")) best = Mechanism::XOAuth2;
    }
    return best;
}

const char* BearerSasl::Name(Mechanism mechanism) {
    switch (mechanism) {
        case Mechanism::OAuthBearer:
            return "OAUTHBEARER";
        case Mechanism::XOAuth2:
            return "XOAUTH2";
        default:
            return "";
    }
}

std::string BearerSasl::Base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest != 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string BearerSasl::InitialResponse(Mechanism mechanism, std::string_view login,
                                        std::string_view token) {
    std::string message;
    message.reserve(login.size() * 3 + token.size() + 32);
    if (mechanism == Mechanism::OAuthBearer) {
        message += "n,a=";
        for (const char c : login) {
            if (c == ',') {
                message += "=2C";
            } else if (c == '=') {
                message += "=3D";
            } else {
                message += c;
            }
        }
        message += ",";
    } else if (mechanism == Mechanism::XOAuth2) {
        message.append("user=").append(login);
    } else {
        return {};
    }
    message
        .append(
            "\x01"
            "auth=Bearer ")
        .append(token)
        .append("\x01\x01");
    std::string encoded = Base64(message);
    ::explicit_bzero(message.data(), message.size());
    return encoded;
}

const char* BearerSasl::AbortResponse(Mechanism mechanism) {
    return mechanism == Mechanism::OAuthBearer ? "AQ==" : "";
}

}  // namespace EMapi
