#include "platform/tesmo/providers/MailUrl.h"

#include <cstring>

namespace EMapi {
namespace {

using pylo::Chaine;

constexpr std::uint32_t kMaxPath = 4095;

struct SchemeName {
    const char* name;
    MailUrl::Scheme scheme;
};

constexpr SchemeName kSchemes[] = {
    {"maildir", MailUrl::Scheme::Maildir}, {"imap", MailUrl::Scheme::Imap},
    {"imaps", MailUrl::Scheme::Imaps},     {"pop3", MailUrl::Scheme::Pop3},
    {"pop3s", MailUrl::Scheme::Pop3s},     {"smtp", MailUrl::Scheme::Smtp},
    {"smtps", MailUrl::Scheme::Smtps},
};

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

bool IsAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsUnreserved(char c) {
    return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsSubDelim(char c) {
    return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0';
}

// The scheme of text[0, length), or None.
MailUrl::Scheme SchemeOf(const char* text, std::uint32_t length) {
    for (const SchemeName& s : kSchemes) {
        if (std::strlen(s.name) != length) continue;
        bool same = true;
        for (std::uint32_t i = 0; i < length && same; ++i) same = LowerAscii(text[i]) == s.name[i];
        if (same) return s.scheme;
    }
    return MailUrl::Scheme::None;
}

// Whether [begin, end) is made of the allowed characters and well-formed
// percent escapes; extra lists the characters allowed beyond unreserved and
// sub-delims (":" in a path, say).
bool ValidEncoded(const char* begin, const char* end, const char* extra) {
    for (const char* p = begin; p < end; ++p) {
        if (*p == '%') {
            if (end - p < 3 || !IsHex(p[1]) || !IsHex(p[2])) return false;
            p += 2;
        } else if (!IsUnreserved(*p) && !IsSubDelim(*p) && std::strchr(extra, *p) == nullptr) {
            return false;
        }
    }
    return true;
}

bool ValidRegName(const char* begin, const char* end) {
    if (begin == end) return false;
    for (const char* p = begin; p < end; ++p)
        if (!IsAlnum(*p) && *p != '-' && *p != '.' && *p != '_') return false;
    return true;
}

bool ValidIpv6Literal(const char* begin, const char* end) {
    // begin points at "[", end after "]".
    if (end - begin < 4) return false;  // at least "[::]"
    bool colon = false;
    for (const char* p = begin + 1; p < end - 1; ++p) {
        if (*p == ':') colon = true;
        else if (!IsHex(*p) && *p != '.') return false;
    }
    return colon;
}

bool ParsePort(const char* begin, const char* end, std::uint16_t& port_r) {
    if (begin == end || end - begin > 5) return false;
    unsigned value = 0;
    for (const char* p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value < 1 || value > 65535) return false;
    port_r = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

MailUrl::MailUrl() : scheme_(Scheme::None), port_(0) {}

bool MailUrl::Parse(const Chaine& text, MailUrl& out_r) {
    const char* s = text.Text();
    const char* end = s + text.Length();
    const char* sep = std::strstr(s, "://");
    if (sep == nullptr) return false;
    MailUrl url;
    url.scheme_ = SchemeOf(s, static_cast<std::uint32_t>(sep - s));
    if (url.scheme_ == Scheme::None) return false;
    url.text_ = text;
    const char* rest = sep + 3;

    if (url.scheme_ == Scheme::Maildir) {
        if (rest == end || *rest != '/' || end - rest > static_cast<long>(kMaxPath)) return false;
        for (const char* p = rest; p < end; ++p)
            if (IsControl(static_cast<unsigned char>(*p))) return false;
        url.path_ = Chaine(rest, static_cast<std::uint32_t>(end - rest));
        out_r = url;
        return true;
    }

    for (const char* p = s; p < end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7F || c == '?' || c == '#') return false;
    }
    const char* authorityEnd = rest;
    while (authorityEnd < end && *authorityEnd != '/') ++authorityEnd;
    if (!ValidEncoded(authorityEnd, end, ":@/") || end - authorityEnd > static_cast<long>(kMaxPath))
        return false;

    const char* hostBegin = rest;
    for (const char* p = authorityEnd; p > rest; --p) {
        if (p[-1] == '@') {
            hostBegin = p;
            break;
        }
    }
    if (hostBegin != rest) {
        const char* userEnd = hostBegin - 1;
        // No ":" at all: a user-info "user:secret" would be a password.
        if (userEnd == rest || !ValidEncoded(rest, userEnd, "")) return false;
        url.user_ = Chaine(rest, static_cast<std::uint32_t>(userEnd - rest));
    }

    const char* hostEnd;
    if (hostBegin < authorityEnd && *hostBegin == '[') {
        const char* close = hostBegin;
        while (close < authorityEnd && *close != ']') ++close;
        if (close == authorityEnd) return false;
        hostEnd = close + 1;
        if (!ValidIpv6Literal(hostBegin, hostEnd)) return false;
    } else {
        hostEnd = hostBegin;
        while (hostEnd < authorityEnd && *hostEnd != ':') ++hostEnd;
        if (!ValidRegName(hostBegin, hostEnd)) return false;
    }
    if (hostEnd < authorityEnd) {
        if (*hostEnd != ':' || !ParsePort(hostEnd + 1, authorityEnd, url.port_)) return false;
    }
    url.host_ = Chaine(hostBegin, static_cast<std::uint32_t>(hostEnd - hostBegin));
    url.path_ = Chaine(authorityEnd, static_cast<std::uint32_t>(end - authorityEnd));
    out_r = url;
    return true;
}

std::uint16_t MailUrl::EffectivePort() const {
    if (port_ != 0) return port_;
    switch (scheme_) {
        case Scheme::Imap: return 143;
        case Scheme::Imaps: return 993;
        case Scheme::Pop3: return 110;
        case Scheme::Pop3s: return 995;
        case Scheme::Smtp: return 587;
        case Scheme::Smtps: return 465;
        case Scheme::None:
        case Scheme::Maildir: break;
    }
    return 0;
}

bool MailUrl::IsStore() const {
    return scheme_ == Scheme::Maildir || scheme_ == Scheme::Imap || scheme_ == Scheme::Imaps ||
           scheme_ == Scheme::Pop3 || scheme_ == Scheme::Pop3s;
}

bool MailUrl::IsTransport() const {
    return scheme_ == Scheme::Smtp || scheme_ == Scheme::Smtps;
}

bool MailUrl::IsNetwork() const {
    return scheme_ != Scheme::None && scheme_ != Scheme::Maildir;
}

bool MailUrl::IsImplicitTls() const {
    return scheme_ == Scheme::Imaps || scheme_ == Scheme::Pop3s || scheme_ == Scheme::Smtps;
}

}  // namespace EMapi
