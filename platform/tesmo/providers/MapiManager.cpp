#include "platform/tesmo/providers/MapiManager.h"

#include <cstring>

#include "platform/tesmo/providers/ProviderLocator.h"

namespace EMapi {
namespace {

using pylo::Chaine;

bool HasControl(const Chaine& text) {
    for (std::uint32_t i = 0; i < text.Length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text.Text()[i]);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

bool IsAbsolutePath(const Chaine& path) {
    return !path.IsEmpty() && path.Text()[0] == '/' && !HasControl(path);
}

bool IsAddress(const Chaine& address) {
    if (HasControl(address)) return false;
    int at = -1;
    for (std::uint32_t i = 0; i < address.Length(); ++i) {
        const char c = address.Text()[i];
        if (c == ' ' || c == '\t') return false;
        if (c == '@') {
            if (at >= 0) return false;
            at = static_cast<int>(i);
        }
    }
    return at > 0 && static_cast<std::uint32_t>(at) + 1 < address.Length();
}

// Printable ASCII from first to last, blanks only where allowed.
bool IsAscii(const Chaine& text, bool blanks, const char* refused = "") {
    for (std::uint32_t i = 0; i < text.Length(); ++i) {
        const char c = text.Text()[i];
        if (c < 0x20 || c > 0x7E || (c == ' ' && !blanks) || std::strchr(refused, c) != nullptr)
            return false;
    }
    return true;
}

bool IsHttpsAddress(const Chaine& url) {
    if (url.IsEmpty()) return true;
    constexpr const char* kScheme = "https://";
    if (url.Length() > MapiManager::kMaxEndpointBytes || url.Length() <= std::strlen(kScheme) ||
        !IsAscii(url, false) || !Chaine(url.Text(), 8).EqualsNoCase(kScheme)) {
        return false;
    }
    const char* host = url.Text() + 8;
    const std::size_t authority = std::strcspn(host, "/?#");
    return authority > 0 && std::memchr(host, '@', authority) == nullptr && host[0] != ':';
}

}  // namespace

MapiManager::MapiManager()
    : isDefault_(false),
      needLogin_(false),
      startTls_(StartTls::Required),
      transportKind_(TransportKind::None),
      timeout_(kDefaultTimeout),
      auth_(Auth::Password),
      grant_(Grant::Device) {}

bool MapiManager::SetDeviceEndpoint(const Chaine& url) {
    if (!IsHttpsAddress(url)) return false;
    deviceEndpoint_ = url;
    return true;
}

bool MapiManager::SetTokenEndpoint(const Chaine& url) {
    if (!IsHttpsAddress(url)) return false;
    tokenEndpoint_ = url;
    return true;
}

bool MapiManager::SetClientId(const Chaine& clientId) {
    if (clientId.Length() > kMaxClientIdBytes || !IsAscii(clientId, false)) return false;
    clientId_ = clientId;
    return true;
}

bool MapiManager::SetScope(const Chaine& scope) {
    if (scope.Length() > kMaxEndpointBytes || !IsAscii(scope, true, "\"\\")) return false;
    scope_ = scope;
    return true;
}

Chaine MapiManager::OAuthProblem() const {
    if (auth_ != Auth::OAuth2) return Chaine();
    if (tokenEndpoint_.IsEmpty()) return "it names no token endpoint";
    if (clientId_.IsEmpty()) return "it names no client id";
    if (grant_ == Grant::Device && deviceEndpoint_.IsEmpty())
        return "it names no device authorization endpoint";
    return Chaine();
}

bool MapiManager::SetName(const Chaine& name) {
    if (name.IsEmpty() || HasControl(name)) return false;
    name_ = name;
    return true;
}

bool MapiManager::SetDefaultLogin(const Chaine& login) {
    if (HasControl(login)) return false;
    login_ = login;
    return true;
}

bool MapiManager::SetAddress(const Chaine& address) {
    if (!address.IsEmpty() && !IsAddress(address)) return false;
    address_ = address;
    return true;
}

bool MapiManager::SetDisplayName(const Chaine& displayName) {
    if (HasControl(displayName)) return false;
    displayName_ = displayName;
    return true;
}

bool MapiManager::SetStore(const Chaine& url) {
    MailUrl parsed;
    if (!MailUrl::Parse(url, parsed) || !parsed.IsStore()) return false;
    store_ = parsed;
    if (transportKind_ == TransportKind::Local && parsed.GetScheme() != MailUrl::Scheme::Maildir) {
        transportKind_ = TransportKind::None;
        transport_ = Chaine();
    }
    return true;
}

bool MapiManager::SetTransport(const Chaine& transport) {
    MailUrl url;
    Chaine sendmail;
    TransportKind kind;
    if (transport.EqualsNoCase("local")) {
        if (store_.GetScheme() != MailUrl::Scheme::Maildir) return false;
        kind = TransportKind::Local;
    } else if (transport.EqualsNoCase("sendmail")) {
        kind = TransportKind::Sendmail;
        sendmail = kSendmailProgram;
    } else if (transport.Length() > 9 && transport.Left(9).EqualsNoCase("sendmail:")) {
        sendmail = transport.Mid(9);
        if (!IsAbsolutePath(sendmail)) return false;
        kind = TransportKind::Sendmail;
    } else if (MailUrl::Parse(transport, url) && url.IsTransport()) {
        kind =
            url.GetScheme() == MailUrl::Scheme::Smtp ? TransportKind::Smtp : TransportKind::Smtps;
    } else {
        return false;
    }
    transport_ = transport;
    transportKind_ = kind;
    transportUrl_ = url;
    sendmail_ = sendmail;
    return true;
}

bool MapiManager::SetCaFile(const Chaine& path) {
    if (!path.IsEmpty() && !IsAbsolutePath(path)) return false;
    caFile_ = path;
    return true;
}

bool MapiManager::SetMaxMessageSize(std::uint64_t bytes) {
    if (bytes > kMaxMessageSizeLimit) return false;
    maxMessageSize_ = bytes;
    return true;
}

bool MapiManager::SetTimeout(std::uint32_t seconds) {
    if (seconds < 1 || seconds > kMaxTimeout) return false;
    timeout_ = seconds;
    return true;
}

bool MapiManager::IsComplete() const {
    return store_.GetScheme() != MailUrl::Scheme::None && transportKind_ != TransportKind::None;
}

Chaine MapiManager::MailboxDirectory(const Chaine& address) const {
    if (store_.GetScheme() != MailUrl::Scheme::Maildir || !IsAddress(address) ||
        address.Text()[0] == '.' || address.Find('/') >= 0)
        return Chaine();
    Chaine folded = address;
    char* text = folded.GetBuffer(address.Length());
    for (std::uint32_t i = 0; i < address.Length(); ++i)
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
    folded.ReleaseBuffer(static_cast<int>(address.Length()));
    Chaine root = store_.Path();
    if (root.Text()[root.Length() - 1] != '/') root += '/';
    return root + folded + '/';
}

Chaine MapiManager::Locator() const {
    return IsComplete() ? ProviderLocator::Build(*this) : Chaine();
}

bool MapiManager::FromLocator(const Chaine& locator, MapiManager& out_r) {
    return ProviderLocator::Parse(locator, out_r);
}

}  // namespace EMapi
