// MapiManager: one installed mail provider, as the providers file declares it
// (see EMapiSetting.h) or as its locator rebuilds it.
//
// A provider is a name, where mail is read (the store URL), how mail is sent
// (the transport), and what a session needs to talk to both: whether a login
// is asked for, a default login, the provider's own address and display
// name, the STARTTLS mode, the CA file, the network timeout, the size limit
// of its mail with what to do with a larger one, and for a provider that
// takes OAuth 2.0 tokens, its endpoints, client id and scope. It never holds
// a password or another secret (a client secret, a token): they live only
// in the manager's protected settings.
//
// A value type: copies are independent and cheap (the texts are shared
// Chaine values). Every setter checks its value and returns false, leaving
// the field unchanged, when the value is not acceptable; so a MapiManager only
// ever holds values that pass these checks. Texts are Windows-1252 bytes; no
// field holds a control character (a byte below 0x20, or 0x7F).
//
// The locator ("DLL" of the provider) is a self-contained string that the
// host stores in its settings and hands back later, even after the providers
// file changed: the session layer rebuilds the provider from it alone, without
// the list. Its form is described in ProviderLocator.h. It carries every field
// but the name and the default flag, and never a password.
//
// LoginIsOk checks a login against the provider by logging on to its store
// with a session of its own (EMapiSession.h).
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/Chaine.h"
#include "platform/tesmo/TesmoExport.h"
#include "platform/tesmo/providers/MailUrl.h"

namespace EMapi {

class OAuthSignIn;

class TESMO_EXPORT MapiManager {
public:
    enum class StartTls { Required, Optional };
    enum class TransportKind { None, Smtp, Smtps, Sendmail, Local };
    // How a session proves who it is to the store and the transport: the
    // password, or an OAuth 2.0 access token (SASL XOAUTH2 / OAUTHBEARER).
    enum class Auth { Password, OAuth2 };
    // How an OAuth 2.0 provider's tokens are got: a person signs in once by
    // the device flow (RFC 8628), or the installation signs in by itself
    // with the client-credentials grant (RFC 6749 §4.4).
    enum class Grant { Device, ClientCredentials };

    static constexpr std::uint32_t kMaxClientIdBytes = 256;
    static constexpr std::uint32_t kMaxEndpointBytes = 2048;

    static constexpr const char* kSendmailProgram = "/usr/sbin/sendmail";
    static constexpr std::uint32_t kDefaultTimeout = 30;
    static constexpr std::uint32_t kMaxTimeout = 3600;

    // An empty provider: no name, no store, no transport, not the default, no
    // login needed, STARTTLS required, system CAs, a 30 s timeout.
    MapiManager();

    // The provider's name, shown to people and used to find it in the list;
    // compared without regard to case.
    const pylo::Chaine& Name() const { return name_; }
    // Set when the name is not empty and holds no control character.
    bool SetName(const pylo::Chaine& name);

    // Whether this provider is the system's default one.
    bool IsDefault() const { return isDefault_; }
    void SetDefault(bool isDefault) { isDefault_ = isDefault; }

    // Whether a session must log in (with a login and the password of the
    // protected settings) before using the store and the transport.
    bool NeedLogin() const { return needLogin_; }
    void SetNeedLogin(bool needLogin) { needLogin_ = needLogin; }

    // The login proposed when none is stored yet; may be empty.
    const pylo::Chaine& DefaultLogin() const { return login_; }
    bool SetDefaultLogin(const pylo::Chaine& login);

    // The provider's own address, may be empty; when set it holds one "@"
    // with text on both sides and no blank.
    const pylo::Chaine& Address() const { return address_; }
    bool SetAddress(const pylo::Chaine& address);

    // The name shown with the address; may be empty.
    const pylo::Chaine& DisplayName() const { return displayName_; }
    bool SetDisplayName(const pylo::Chaine& displayName);

    // The store URL: maildir://, imap://, imaps://, pop3:// or pop3s://
    // (checked as MailUrl.h says). Empty until set.
    const pylo::Chaine& StoreUrl() const { return store_.Text(); }
    const MailUrl& Store() const { return store_; }
    bool SetStore(const pylo::Chaine& url);

    // The transport, one of:
    //   smtp://… or smtps://…   an SMTP server (MailUrl.h); smtp:// uses
    //                           STARTTLS as StartTlsMode() says
    //   sendmail                the local sendmail program, /usr/sbin/sendmail
    //   sendmail:<path>         the sendmail program at that absolute path
    //   local                   delivery into the recipient's Maildir of this
    //                           provider's maildir store: the message is written
    //                           in tmp/ and renamed into new/ (only with a
    //                           maildir:// store)
    // Keywords are compared without regard to case. The sendmail program is
    // run without a shell, so nothing in its path is ever interpreted.
    const pylo::Chaine& Transport() const { return transport_; }
    TransportKind GetTransportKind() const { return transportKind_; }
    // The SMTP URL, for the smtp kinds.
    const MailUrl& TransportUrl() const { return transportUrl_; }
    // The program, for the sendmail kind; empty otherwise.
    const pylo::Chaine& SendmailProgram() const { return sendmail_; }
    // Refused for anything else than the forms above, and for "local" while
    // the store is not a maildir:// one. SetStore then keeps a transport
    // "local" only with a maildir store (it is dropped otherwise).
    bool SetTransport(const pylo::Chaine& transport);

    // The STARTTLS mode of the plain connections: the store (imap://,
    // pop3://) and the transport (smtp://). Required: a server that does not
    // offer STARTTLS is not used. Optional: TLS when offered, else clear.
    StartTls StartTlsMode() const { return startTls_; }
    void SetStartTlsMode(StartTls mode) { startTls_ = mode; }

    // The CA file TLS checks the servers against; empty for the system's CAs.
    const pylo::Chaine& CaFile() const { return caFile_; }
    // Set when empty or an absolute path without control characters.
    bool SetCaFile(const pylo::Chaine& path);

    // The network timeout in seconds, 1 to kMaxTimeout.
    std::uint32_t Timeout() const { return timeout_; }
    bool SetTimeout(std::uint32_t seconds);

    // The largest mail, in bytes as it goes out (its encoded size), that the
    // provider's transport takes when its server announces no limit of its
    // own (SMTP SIZE, RFC 1870, wins); 0 for no limit. At most
    // kMaxMessageSizeLimit.
    static constexpr std::uint64_t kMaxMessageSizeLimit = 1ULL << 40;
    std::uint64_t MaxMessageSize() const { return maxMessageSize_; }
    bool SetMaxMessageSize(std::uint64_t bytes);

    // Whether a mail over the limit is sent cut into mails that each fit
    // (RFC 2046 message/partial), for peers that join them; off, such a
    // mail is refused before anything of it is sent.
    bool SplitLargeMail() const { return split_; }
    void SetSplitLargeMail(bool split) { split_ = split; }

    // OAuth 2.0 (auth = oauth2). Password by default, when the rest is
    // unused. The endpoints are empty or https:// addresses of printable
    // ASCII (no blank) without a user or a password, at most
    // kMaxEndpointBytes; the client id is empty or printable ASCII without a
    // blank, at most kMaxClientIdBytes; the scope is empty or printable
    // ASCII (blanks between the scopes) without '"' or '\\', at most
    // kMaxEndpointBytes. A client secret or an assertion key is never held
    // here: like the password, it lives only in the protected settings.
    Auth AuthMode() const { return auth_; }
    void SetAuthMode(Auth auth) { auth_ = auth; }
    Grant OAuthGrant() const { return grant_; }
    void SetOAuthGrant(Grant grant) { grant_ = grant; }
    // The device authorization endpoint, for the device grant.
    const pylo::Chaine& DeviceEndpoint() const { return deviceEndpoint_; }
    bool SetDeviceEndpoint(const pylo::Chaine& url);
    const pylo::Chaine& TokenEndpoint() const { return tokenEndpoint_; }
    bool SetTokenEndpoint(const pylo::Chaine& url);
    const pylo::Chaine& ClientId() const { return clientId_; }
    bool SetClientId(const pylo::Chaine& clientId);
    const pylo::Chaine& Scope() const { return scope_; }
    bool SetScope(const pylo::Chaine& scope);
    // Why an OAuth 2.0 provider cannot sign in ("it names no token
    // endpoint"), or empty when it can or uses a password.
    pylo::Chaine OAuthProblem() const;

    // Whether a login works: logs on to the store with the provider's default
    // login (useDefaultLogin) or user, and password, then off again. True when
    // the logon succeeded; why_r, when given, gets the session's error text
    // on false (it never holds the password). A provider that needs no login
    // only checks that its store opens.
    // An auth = oauth2 provider logs on with a token of signIn instead
    // (OAuthSignIn.h), and without one fails with the sign-in-again error.
    bool LoginIsOk(bool useDefaultLogin, const pylo::Chaine& user, const pylo::Chaine& password,
                   pylo::Chaine* why_r = nullptr,
                   const std::shared_ptr<OAuthSignIn>& signIn = nullptr) const;

    // Whether a session could use this provider: a store and a transport.
    bool IsComplete() const;

    // The Maildir of address in a maildir:// store: "<root>/<address>/" with
    // the address in ASCII lower case, holding cur/, new/ and tmp/. Empty when
    // the store is not a maildir one or when the address could change which
    // directory is meant: it must be an address (SetAddress), hold no "/",
    // and not start with ".". Nothing is created.
    pylo::Chaine MailboxDirectory(const pylo::Chaine& address) const;

    // The locator of this provider (ProviderLocator.h); empty when the
    // provider is not complete.
    pylo::Chaine Locator() const;
    // Rebuilds a provider from its locator: true, with out_r holding every
    // field the locator carries (name empty, not the default), when the
    // locator is well-formed and every value is acceptable; false, with
    // out_r unchanged, for anything else (unknown version, bad escapes,
    // unknown or repeated key, missing or invalid store, unknown scheme…).
    static bool FromLocator(const pylo::Chaine& locator, MapiManager& out_r);

private:
    pylo::Chaine name_;
    bool isDefault_;
    bool needLogin_;
    StartTls startTls_;
    TransportKind transportKind_;
    std::uint32_t timeout_;
    bool split_ = false;
    std::uint64_t maxMessageSize_ = 0;
    pylo::Chaine login_;
    pylo::Chaine address_;
    pylo::Chaine displayName_;
    MailUrl store_;
    pylo::Chaine transport_;
    MailUrl transportUrl_;
    pylo::Chaine sendmail_;
    pylo::Chaine caFile_;
    Auth auth_;
    Grant grant_;
    pylo::Chaine deviceEndpoint_;
    pylo::Chaine tokenEndpoint_;
    pylo::Chaine clientId_;
    pylo::Chaine scope_;
};

}  // namespace EMapi
