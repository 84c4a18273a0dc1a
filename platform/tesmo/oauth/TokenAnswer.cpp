#include "platform/tesmo/oauth/TokenAnswer.h"

#include <string.h>  // explicit_bzero

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

namespace EMapi {

namespace {

using nlohmann::json;

constexpr int kMaxDepth = 16;

void WipeString(std::string& text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

std::string Printable(std::string_view text, std::size_t limit) {
    std::string out;
    for (const char c : text.substr(0, limit)) {
        const auto u = static_cast<unsigned char>(c);
        out += u >= 0x20 && u < 0x7F ? c : '?';
    }
    if (text.size() > limit) out += "...";
    return out;
}

bool TokenBytes(std::string_view text, std::size_t limit) {
    if (text.empty() || text.size() > limit) return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u > 0x7E) return false;
    }
    return true;
}

bool NoCaseEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The answer's object, parsed with every string it holds wiped when it goes.
class Parsed {
public:
    explicit Parsed(std::string_view body) {
        if (body.size() > TokenAnswer::kMaxAnswerBytes) {
            why_ = "the answer is longer than " + std::to_string(TokenAnswer::kMaxAnswerBytes) +
                   " bytes";
            return;
        }
        std::set<std::string> keys;
        bool bad = false;
        json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
            // Only the object's own fields are read: what an unknown field
            // holds is dropped as it is read, and a nesting that only a
            // hostile server would send fails the answer.
            if (depth > kMaxDepth) bad = true;
            if (depth >= 2) return false;
            if (depth == 1 && event == json::parse_event_t::key &&
                !keys.insert(parsed.get<std::string>()).second) {
                bad = true;  // a field named twice: which one counts?
            }
            return true;
        };
        value_ = json::parse(body.begin(), body.end(), check, false);
        if (value_.is_discarded() || !value_.is_object()) {
            why_ = "the answer is not a JSON object";
        } else if (bad) {
            why_ = "the answer nests values or names a field twice";
        }
    }
    ~Parsed() {
        if (!value_.is_object()) return;
        for (auto& item : value_.items()) {
            if (item.value().is_string()) WipeString(item.value().get_ref<std::string&>());
        }
    }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;

    bool Ok() const { return why_.empty(); }
    const std::string& Why() const { return why_; }

    bool Has(const char* name) const { return value_.contains(name); }

    // The string field name into out. Missing: false with present false;
    // of another type or outside the rules: false with why set.
    bool String(const char* name, std::string& out, bool required, bool (*rule)(std::string_view),
                const char* what) {
        auto it = value_.find(name);
        if (it == value_.end()) {
            if (required) why_ = std::string("the answer has no ") + name;
            return false;
        }
        if (!it->is_string() || !rule(it->get_ref<const std::string&>())) {
            why_ = std::string("the answer's ") + name + " is not " + what;
            return false;
        }
        out = it->get_ref<const std::string&>();
        return true;
    }

    // The whole number field name in 1..kMaxSeconds.
    bool Seconds(const char* name, long& out, bool required) {
        auto it = value_.find(name);
        if (it == value_.end()) {
            if (required) why_ = std::string("the answer has no ") + name;
            return false;
        }
        long value = 0;
        if (it->is_number_integer()) {
            const auto n = it->get<std::int64_t>();
            value = n >= 1 && n <= TokenAnswer::kMaxSeconds ? static_cast<long>(n) : 0;
        } else if (it->is_number_float()) {
            const double d = it->get<double>();
            value =
                std::isfinite(d) && d == std::floor(d) && d >= 1 && d <= TokenAnswer::kMaxSeconds
                    ? static_cast<long>(d)
                    : 0;
        }
        if (value == 0) {
            why_ = std::string("the answer's ") + name + " is not a number of seconds from 1 to " +
                   std::to_string(TokenAnswer::kMaxSeconds);
            return false;
        }
        out = value;
        return true;
    }

private:
    json value_;
    std::string why_;
};

bool IsToken(std::string_view text) {
    return TokenBytes(text, TokenAnswer::kMaxTokenBytes);
}
bool IsCode(std::string_view text) {
    return TokenBytes(text, TokenAnswer::kMaxCodeBytes);
}
bool IsScope(std::string_view text) {
    if (text.size() > TokenAnswer::kMaxUriBytes) return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}
bool IsHttpsUri(std::string_view text) {
    return text.size() > 8 && text.substr(0, 8) == "https://" &&
           TokenBytes(text, TokenAnswer::kMaxUriBytes);
}
bool IsAnyString(std::string_view) {
    return true;
}

void Malformed(TokenAnswer& out, const std::string& why) {
    out.Wipe();
    out.outcome = TokenOutcome::Malformed;
    out.error = "the authorization server's answer was refused: " + why;
}

// An error answer, or false when body is none.
bool ReadError(long httpStatus, std::string_view body, TokenAnswer& out) {
    Parsed parsed(body);
    std::string code;
    if (!parsed.Ok() || !parsed.String("error", code, false, IsCode, "an error code")) {
        return false;
    }
    std::string description;
    parsed.String("error_description", description, false, IsAnyString, "text");
    struct Known {
        const char* code;
        TokenOutcome outcome;
    };
    static constexpr Known kKnown[] = {
        {"authorization_pending", TokenOutcome::Pending}, {"slow_down", TokenOutcome::SlowDown},
        {"access_denied", TokenOutcome::Denied},          {"expired_token", TokenOutcome::Expired},
        {"invalid_grant", TokenOutcome::SignInAgain},
    };
    out.outcome = TokenOutcome::Refused;
    for (const Known& known : kKnown) {
        if (code == known.code) out.outcome = known.outcome;
    }
    out.error = "the authorization server answered " + std::to_string(httpStatus) + " " + code;
    if (!description.empty()) out.error += ": " + Printable(description, 200);
    return true;
}

bool Answered(long httpStatus, std::string_view body, TokenAnswer& out) {
    out.Wipe();
    if (httpStatus == 200) return true;
    if ((httpStatus == 400 || httpStatus == 401) && ReadError(httpStatus, body, out)) return false;
    out.outcome = TokenOutcome::Failed;
    out.error = "the authorization server answered HTTP " + std::to_string(httpStatus);
    return false;
}

}  // namespace

void TokenAnswer::ReadToken(long httpStatus, std::string_view body, TokenAnswer& out) {
    if (!Answered(httpStatus, body, out)) return;
    Parsed parsed(body);
    std::string type;
    if (!parsed.Ok()) return Malformed(out, parsed.Why());
    if (!parsed.String("access_token", out.accessToken, true, IsToken, "a token") ||
        !parsed.String("token_type", type, true, IsCode, "a token type")) {
        return Malformed(out, parsed.Why());
    }
    if (!NoCaseEquals(type, "Bearer")) return Malformed(out, "the token is not a bearer token");
    // Optional fields: a missing one leaves its default, a wrong one fails.
    parsed.String("refresh_token", out.refreshToken, false, IsToken, "a token");
    parsed.String("scope", out.scope, false, IsScope, "a list of scopes");
    parsed.Seconds("expires_in", out.expiresIn, false);
    if (!parsed.Ok()) return Malformed(out, parsed.Why());
    out.outcome = TokenOutcome::Granted;
    out.error.clear();
}

void TokenAnswer::ReadDevice(long httpStatus, std::string_view body, TokenAnswer& out) {
    if (!Answered(httpStatus, body, out)) return;
    Parsed parsed(body);
    if (!parsed.Ok()) return Malformed(out, parsed.Why());
    // RFC 8628 names the field verification_uri; some providers still send
    // the draft's verification_url.
    const char* uriName = parsed.Has("verification_uri") ? "verification_uri" : "verification_url";
    if (!parsed.String("device_code", out.deviceCode, true, IsToken, "a code") ||
        !parsed.String("user_code", out.userCode, true, IsCode, "a user code") ||
        !parsed.String(uriName, out.verificationUri, true, IsHttpsUri, "an https:// address") ||
        !parsed.Seconds("expires_in", out.expiresIn, true)) {
        return Malformed(out, parsed.Why());
    }
    out.interval = 5;
    parsed.String("verification_uri_complete", out.verificationUriComplete, false, IsHttpsUri,
                  "an https:// address");
    parsed.Seconds("interval", out.interval, false);
    if (!parsed.Ok()) return Malformed(out, parsed.Why());
    out.outcome = TokenOutcome::Granted;
    out.error.clear();
}

void TokenAnswer::Wipe() {
    WipeString(accessToken);
    WipeString(refreshToken);
    WipeString(deviceCode);
    scope.clear();
    userCode.clear();
    verificationUri.clear();
    verificationUriComplete.clear();
    expiresIn = 0;
    interval = 0;
}

}  // namespace EMapi
