#include "platform/tesmo/smtp/SmtpTransport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ScopedFd.h"
#include "platform/tesmo/backend/SigpipeGuard.h"
#include "platform/tesmo/network/NetworkStream.h"
#include "platform/tesmo/tls/CurlTls.h"

namespace EMapi {
namespace {

using pylo::Chaine;

// Server replies are kept to this many bytes for the error text.
constexpr std::size_t kMaxReply = 300;
// A connection idle for longer is not used again: servers end idle
// sessions, some within a minute.
constexpr long kKeptIdleSeconds = 60;

// libcurl before 8.2 spells the option with three L.
#if LIBCURL_VERSION_NUM < 0x080200
constexpr CURLoption kMailRcptAllowFails = CURLOPT_MAIL_RCPT_ALLLOWFAILS;
#else
constexpr CURLoption kMailRcptAllowFails = CURLOPT_MAIL_RCPT_ALLOWFAILS;
#endif

Chaine ToChaine(const std::string& text) {
    return Chaine(text.data(), static_cast<std::uint32_t>(text.size()));
}

// text with every byte that is not printable ASCII replaced by "?", so what a
// server or a caller sent cannot break up or disguise the error text.
std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out += u >= 0x20 && u < 0x7F ? c : '?';
    }
    return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

// What the session was doing when the server last answered.
enum class Phase { Greeting, Hello, StartTls, Auth, Mail, Rcpt, Data };

// The state of one Send, shared with libcurl's callbacks.
struct Transfer {
    int fd = -1;
    curl_off_t size = 0;
    curl_off_t sent = 0;
    int readErrno = 0;
    bool shrank = false;

    Phase phase = Phase::Greeting;
    // The SIZE the last EHLO reply announced (RFC 1870); 0 when it gave
    // none, or gave no fixed limit.
    std::uint64_t announcedSize = 0;
    std::uint64_t providerLimit = 0;  // max-message-size
    bool tooLarge = false;            // stopped before the message went out
    std::size_t recipientsSent = 0;
    std::string reply;  // the server's last reply, its lines joined by blanks
    bool replyDone = false;
    bool quitting = false;

    // The time the whole Send may take: the timeout, and one second more for
    // each kBytesPerExtraSecond moved, as for every step of the stores.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    const curl_socket_t* socket = nullptr;  // the connection's, once made
    long seconds = 0;
    long allowed = 0;  // seconds, those earned so far included
    bool late = false;

    // A command went out. Only its verb is looked at: the text itself is
    // never kept, as the AUTH command and its continuation lines carry the
    // credentials.
    void NoteCommand(std::string_view command) {
        if (quitting) return;
        if (StartsWithNoCase(command, "RCPT TO:")) {
            phase = Phase::Rcpt;
            ++recipientsSent;
        } else if (StartsWithNoCase(command, "MAIL FROM:")) {
            phase = Phase::Mail;
        } else if (StartsWithNoCase(command, "DATA\r")) {
            phase = Phase::Data;
        } else if (StartsWithNoCase(command, "AUTH ")) {
            phase = Phase::Auth;
        } else if (StartsWithNoCase(command, "EHLO ") || StartsWithNoCase(command, "HELO ")) {
            phase = Phase::Hello;
            // After STARTTLS the server says anew what it takes.
            announcedSize = 0;
        } else if (StartsWithNoCase(command, "STARTTLS\r")) {
            phase = Phase::StartTls;
        } else if (StartsWithNoCase(command, "QUIT\r")) {
            // libcurl says goodbye when it closes, also after a failure:
            // the phase and the reply that matter are the ones before.
            quitting = true;
            return;
        }
        // Anything else is an AUTH continuation or the end of the data; it
        // keeps the phase.
        reply.clear();
        replyDone = false;
    }

    // One line of the EHLO reply: "SIZE 10240000" announces a limit; a bare
    // "SIZE" or "SIZE 0" says there is no fixed one.
    void NoteExtension(std::string_view extension) {
        if (!StartsWithNoCase(extension, "SIZE")) return;
        extension.remove_prefix(4);
        if (!extension.empty() && extension.front() != ' ') return;  // SIZEX...
        while (!extension.empty() && extension.front() == ' ') extension.remove_prefix(1);
        std::uint64_t bytes = 0;
        for (const char c : extension) {
            if (c < '0' || c > '9' || bytes > (std::uint64_t{1} << 50)) break;
            bytes = bytes * 10 + static_cast<std::uint64_t>(c - '0');
        }
        announcedSize = bytes;
    }

    // The limit in force: the server's, else the provider's.
    SizeLimit Limit() const {
        SizeLimit limit;
        limit.announced = announcedSize != 0;
        limit.bytes = limit.announced ? announcedSize : providerLimit;
        return limit;
    }

    // Once the server has said what it takes (its EHLO reply is in when the
    // envelope goes out), a mail over the limit goes no further.
    bool OverLimit() {
        if (phase < Phase::Mail) return false;
        const SizeLimit limit = Limit();
        tooLarge = tooLarge || (limit.bytes != 0 && static_cast<std::uint64_t>(size) > limit.bytes);
        return tooLarge;
    }

    // Lines of a reply came in.
    void NoteReply(std::string_view data) {
        if (quitting) return;
        while (!data.empty()) {
            std::size_t end = data.find('\n');
            std::string_view line = data.substr(0, end);
            data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
                line.remove_suffix(1);
            if (replyDone) {
                reply.clear();
                replyDone = false;
            }
            if (reply.size() < kMaxReply) {
                if (!reply.empty()) reply += ' ';
                reply += Printable(line.substr(0, kMaxReply - reply.size()));
            }
            if (phase == Phase::Hello && line.size() > 4 && line.substr(0, 3) == "250")
                NoteExtension(line.substr(4));
            // "250-..." goes on, "250 ..." or a bare "250" is the last line.
            replyDone = line.size() < 4 || line[3] != '-';
        }
    }
};

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (type == CURLINFO_HEADER_OUT)
        transfer->NoteCommand(std::string_view(data, size));
    else if (type == CURLINFO_HEADER_IN)
        transfer->NoteReply(std::string_view(data, size));
    return 0;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // The last moment to keep the message back: nothing of it is out yet.
    if (transfer->sent == 0 && transfer->OverLimit()) return CURL_READFUNC_ABORT;
    const curl_off_t left = transfer->size - transfer->sent;
    if (left <= 0) return 0;
    const std::size_t want = std::min<std::size_t>(size * count, static_cast<std::size_t>(left));
    for (;;) {
        const ssize_t n = ::read(transfer->fd, buffer, want);
        if (n > 0) {
            transfer->sent += n;
            return static_cast<size_t>(n);
        }
        if (n < 0 && errno == EINTR) continue;
        // The file ended before its size said or could not be read: stop,
        // rather than let libcurl end the data early as if it were complete.
        if (n == 0)
            transfer->shrank = true;
        else
            transfer->readErrno = errno;
        return CURL_READFUNC_ABORT;
    }
}

// libcurl's progress, at least once a second: the Send stops once it has
// taken longer than its timeout and the seconds it earned. What libcurl has
// handed to the kernel but the server has not taken yet earns nothing: on a
// fast link the kernel holds megabytes for a server that reads nothing.
int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(user);
    curl_off_t queued = 0;
    int unsent = 0;
    const curl_socket_t socket = transfer->socket != nullptr ? *transfer->socket : CURL_SOCKET_BAD;
    if (socket != CURL_SOCKET_BAD && ::ioctl(socket, SIOCOUTQ, &unsent) == 0 && unsent > 0) {
        queued = unsent;
    }
    const auto moved = static_cast<std::uint64_t>(std::max<curl_off_t>(downloaded, 0)) +
                       static_cast<std::uint64_t>(std::max<curl_off_t>(uploaded - queued, 0));
    transfer->allowed =
        transfer->seconds + static_cast<long>(moved / NetworkStream::kBytesPerExtraSecond);
    if (std::chrono::steady_clock::now() - transfer->start <=
        std::chrono::seconds(transfer->allowed)) {
        return 0;
    }
    transfer->late = true;
    return 1;
}

// libcurl made the connection's socket, or closes it. The socket is noted
// where it outlives a Send (SmtpTransport::Connection), as a kept
// connection is made in one Send and used in the next.
int OnSocket(void* user, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) *static_cast<curl_socket_t*>(user) = socket;
    return CURL_SOCKOPT_OK;
}

int OnCloseSocket(void* user, curl_socket_t socket) {
    auto* noted = static_cast<curl_socket_t*>(user);
    if (*noted == socket) *noted = CURL_SOCKET_BAD;
    return ::close(socket);
}

// The RCPT TO list of one Send.
struct Recipients {
    curl_slist* list = nullptr;
    Recipients() = default;
    Recipients(const Recipients&) = delete;
    Recipients& operator=(const Recipients&) = delete;
    ~Recipients() { curl_slist_free_all(list); }
};

// The password as the NUL-terminated string libcurl wants; wiped when done
// (libcurl keeps a copy of its own).
class PasswordCopy {
public:
    explicit PasswordCopy(std::string_view password) : bytes_(password.begin(), password.end()) {
        bytes_.push_back('\0');
    }
    ~PasswordCopy() { explicit_bzero(bytes_.data(), bytes_.size()); }
    PasswordCopy(const PasswordCopy&) = delete;
    PasswordCopy& operator=(const PasswordCopy&) = delete;
    const char* Text() const { return bytes_.data(); }
    bool Is(std::string_view other) const {
        return other.size() + 1 == bytes_.size() &&
               std::equal(other.begin(), other.end(), bytes_.begin());
    }

private:
    std::vector<char> bytes_;
};

// Replaces every occurrence of secret in text, so a server that echoes the
// password cannot bring it into an error text.
void Redact(std::string& text, std::string_view secret) {
    if (secret.empty()) return;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
}

std::string Describe(CURLcode result, long code, const Transfer& transfer,
                     const MapiManager& provider, const MailCredentials& who,
                     const Envelope& envelope, const char* curlError,
                     const std::string& certificateRefusal) {
    const std::string timeout =
        std::to_string(std::max<long>(transfer.allowed, provider.Timeout()));
    if (transfer.readErrno != 0)
        return std::string("cannot read the message file: ") + std::strerror(transfer.readErrno);
    if (transfer.shrank) return "the message file got shorter while it was sent";

    std::string detail = *curlError != '\0' ? Printable(curlError) : curl_easy_strerror(result);
    std::string reply = transfer.reply;
    Redact(reply, who.password);
    Redact(detail, who.password);

    if (result == CURLE_OPERATION_TIMEDOUT || transfer.late) {
        switch (transfer.phase) {
            case Phase::Greeting:
                return "no complete greeting within " + timeout + " s";
            case Phase::Data:
                return "the message was not sent and accepted within " + timeout + " s";
            default:
                return "the session did not get through within " + timeout + " s";
        }
    }
    if (code >= 400 && !reply.empty()) {
        switch (transfer.phase) {
            case Phase::Rcpt: {
                const std::size_t i = transfer.recipientsSent - 1;
                const std::string who_ =
                    i < envelope.recipients.size() ? Printable(envelope.recipients[i].Text()) : "?";
                return "recipient <" + who_ + "> refused: " + reply;
            }
            case Phase::Mail:
                return "sender <" + Printable(envelope.from.Text()) + "> refused: " + reply;
            case Phase::Data:
                return "message refused: " + reply;
            case Phase::Auth:
                return "login as " + Printable(who.login.Text()) + " refused: " + reply;
            case Phase::StartTls:
                return "STARTTLS refused: " + reply;
            case Phase::Greeting:
            case Phase::Hello:
                return "session refused: " + reply;
        }
    }
    switch (result) {
        case CURLE_USE_SSL_FAILED:
            // Not offered (a refusal has its reply, above): the provider may
            // require it, or the login alone does.
            return provider.StartTlsMode() == MapiManager::StartTls::Required
                       ? "the server does not offer STARTTLS, which this provider requires; "
                         "nothing was sent in clear"
                       : "the server does not offer STARTTLS, and a password is never sent in "
                         "clear; nothing was sent";
        case CURLE_WEIRD_SERVER_REPLY:
            // libcurl's check that nothing came after the STARTTLS reply.
            if (transfer.phase == Phase::StartTls)
                return "the server sent unprotected data after accepting STARTTLS";
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
            if (!certificateRefusal.empty()) return certificateRefusal;
            return "TLS: " + detail;
        case CURLE_SSL_CACERT_BADFILE:
            if (!provider.CaFile().IsEmpty())
                return "the CA file " + Printable(provider.CaFile().Text()) + " cannot be read";
            return "TLS: " + detail;
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
            return "TLS: " + detail;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return transfer.phase == Phase::Data
                       ? "the connection was lost while sending the message: " + detail
                       : "the connection was lost: " + detail;
        case CURLE_LOGIN_DENIED:
            return "login as " + Printable(who.login.Text()) + " refused: " + detail;
        default:
            break;
    }
    if (!reply.empty() && code >= 400) return detail + ": " + reply;
    return detail;
}

}  // namespace

// The libcurl handle of the last Send, with the connection it keeps open,
// and what that connection was made for.
struct SmtpTransport::Connection {
    Connection(std::string target_, long useSsl_, std::string caFile_, std::string login_,
               std::string_view password_, bool bearer_)
        : target(std::move(target_)),
          useSsl(useSsl_),
          caFile(std::move(caFile_)),
          login(std::move(login_)),
          password(password_),
          bearer(bearer_) {}
    ~Connection() {
        // Says QUIT on the open connection, if there is one.
        SigpipeGuard noSigpipe;
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Serves(const std::string& target_, long useSsl_, const std::string& caFile_,
                const std::string& login_, std::string_view password_, bool bearer_) const {
        return target == target_ && useSsl == useSsl_ && caFile == caFile_ && login == login_ &&
               password.Is(password_) && bearer == bearer_;
    }

    CURL* curl = curl_easy_init();
    curl_socket_t socket = CURL_SOCKET_BAD;  // the open connection's
    // The SIZE its EHLO reply announced (Transfer::announcedSize).
    std::uint64_t announcedSize = 0;
    const std::string target;
    const long useSsl;
    const std::string caFile;
    const std::string login;
    const PasswordCopy password;
    const bool bearer;  // password is an access token
};

SmtpTransport::SmtpTransport() = default;
SmtpTransport::~SmtpTransport() = default;

Chaine SmtpTransport::AddressProblem(const Chaine& address) {
    if (address.IsEmpty()) return "it is empty";
    for (std::uint32_t i = 0; i < address.Length(); ++i) {
        const auto c = static_cast<unsigned char>(address.Text()[i]);
        if (c <= 0x20 || c == 0x7F) return "it holds a control character or a blank";
        if (c >= 0x80) return "it is not ASCII";
        if (c == '<' || c == '>') return "it holds \"<\" or \">\"";
    }
    return Chaine();
}

bool SmtpTransport::Send(const MapiManager& provider, const MailCredentials& who,
                         const Envelope& envelope, const std::string& messagePath, Chaine& error_r,
                         SizeLimit* limit_r) {
    const MailUrl& url = provider.TransportUrl();
    const std::string port = std::to_string(url.EffectivePort());
    const std::string server = std::string("SMTP server ") + url.Host().Text() + ":" + port + ": ";
    auto fail = [&](const std::string& why) {
        error_r = ToChaine(server + why);
        return false;
    };

    if (!url.IsTransport()) {
        error_r = "the provider has no SMTP transport";
        return false;
    }
    Chaine problem = AddressProblem(envelope.from);
    if (!problem.IsEmpty())
        return fail("sender address \"" + Printable(envelope.from.Text()) +
                    "\" cannot be used: " + problem.Text());
    if (envelope.recipients.empty()) return fail("no recipient");
    for (const Chaine& recipient : envelope.recipients) {
        problem = AddressProblem(recipient);
        if (!problem.IsEmpty())
            return fail("recipient address \"" + Printable(recipient.Text()) +
                        "\" cannot be used: " + problem.Text());
    }
    // The login data goes out only with a login.
    const std::string loginProblem = who.login.IsEmpty() ? std::string() : LoginDataProblem(who);
    if (!loginProblem.empty()) return fail(loginProblem);

    Transfer transfer;
    transfer.fd = ::open(messagePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (transfer.fd < 0)
        return fail(std::string("cannot open the message file: ") + std::strerror(errno));
    const pylo::ScopedFd closer(transfer.fd);
    struct stat info {};
    if (::fstat(transfer.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return fail("the message file is not a regular file");
    transfer.size = info.st_size;
    transfer.providerLimit = provider.MaxMessageSize();

    if (!CurlTls::Ready()) return fail("libcurl could not be initialised");

    // Scheme, host and port as MailUrl checked them; nothing else goes into
    // the URL (no user, no password, no path).
    const bool implicitTls = url.GetScheme() == MailUrl::Scheme::Smtps;
    const std::string target =
        std::string(implicitTls ? "smtps://" : "smtp://") + url.Host().Text() + ":" + port;
    // A password never crosses the network in clear: with a login, TLS is
    // required whatever the mode says.
    const long useSsl = implicitTls || provider.StartTlsMode() == MapiManager::StartTls::Required ||
                                !who.login.IsEmpty()
                            ? static_cast<long>(CURLUSESSL_ALL)
                            : static_cast<long>(CURLUSESSL_TRY);
    const long timeout = static_cast<long>(provider.Timeout());
    const std::string caFile(provider.CaFile().Text(), provider.CaFile().Length());
    const std::string login(who.login.Text(), who.login.Length());

    Recipients recipients;
    for (const Chaine& recipient : envelope.recipients) {
        const std::string rcpt = std::string("<") + recipient.Text() + ">";
        curl_slist* more = curl_slist_append(recipients.list, rcpt.c_str());
        if (more == nullptr) return fail("out of memory");
        recipients.list = more;
    }
    const std::string from = std::string("<") + envelope.from.Text() + ">";

    char curlError[CURL_ERROR_SIZE] = "";
    CURLcode result = CURLE_OK;
    long code = 0;
    std::string certificateRefusal;
    // libcurl sends with MSG_NOSIGNAL, TLS included; the guard also covers
    // a QUIT to a connection that is closed here and anything below libcurl
    // that would write() to a socket the server closed.
    SigpipeGuard noSigpipe;
    // The connection of the last Send is used again only for the same
    // server, TLS rules and login (a token logs on as another login than
    // the same bytes as a password): anything else is a new one.
    if (kept_ != nullptr && !kept_->Serves(target, useSsl, caFile, login, who.password, who.bearer))
        kept_.reset();
    if (kept_ == nullptr) {
        kept_ =
            std::make_unique<Connection>(target, useSsl, caFile, login, who.password, who.bearer);
        if (kept_->curl == nullptr) {
            kept_.reset();
            return fail("libcurl could not make a handle");
        }
    }
    CURL* curl = kept_->curl;

    // Once more on a new connection when the kept one turns out to be gone
    // before the server took anything of this mail (it hung up or said 421
    // to the first command): a server ends idle sessions on its own. Both
    // tries together stay within the one Send's time.
    const auto began = std::chrono::steady_clock::now();
    for (int attempt = 0;; ++attempt) {
        const int fd = transfer.fd;
        const curl_off_t size = transfer.size;
        transfer = Transfer{};
        transfer.fd = fd;
        transfer.size = size;
        transfer.providerLimit = provider.MaxMessageSize();
        // A kept connection has no new EHLO: its limit is the one its EHLO
        // announced.
        transfer.announcedSize = kept_->announcedSize;
        transfer.socket = &kept_->socket;
        if (attempt > 0 && ::lseek(fd, 0, SEEK_SET) != 0)
            return fail(std::string("cannot read the message file: ") + std::strerror(errno));
        curlError[0] = '\0';
        // Every option is set anew for each mail: the reset keeps only the
        // connection, libcurl's TLS session and its name cache.
        curl_easy_reset(curl);
        PasswordCopy password(who.password);

        bool ok = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError) == CURLE_OK;
        auto set = [&](CURLoption option, auto value) {
            ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK;
        };
        set(CURLOPT_URL, target.c_str());
        set(CURLOPT_PROTOCOLS_STR, "smtp,smtps");
        set(CURLOPT_PROXY, "");  // no proxy from the environment
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_USE_SSL, useSsl);
        ok = ok && CurlTls::Apply(curl, provider.CaFile());
        set(CURLOPT_MAXAGE_CONN, kKeptIdleSeconds);
        if (attempt > 0) set(CURLOPT_FRESH_CONNECT, 1L);
        // The whole send, name resolution (libcurl's threaded resolver) and
        // connection included, ends within the timeout and a second for each
        // 64 KiB moved (OnProgress), however slowly the server answers or
        // takes the message; libcurl's own timeout is the most that can be.
        transfer.start = began;
        transfer.seconds = timeout;
        transfer.allowed = timeout;
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
        set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
        set(CURLOPT_SOCKOPTFUNCTION, &OnSocket);
        set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&kept_->socket));
        set(CURLOPT_CLOSESOCKETFUNCTION, &OnCloseSocket);
        set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&kept_->socket));
        // libcurl counts the wait for the reply to the message from the DATA
        // command, so its own bound on a reply is that most too.
        const long most =
            timeout + 1 +
            static_cast<long>(transfer.size /
                              static_cast<curl_off_t>(NetworkStream::kBytesPerExtraSecond));
        set(CURLOPT_TIMEOUT, most);
        set(CURLOPT_CONNECTTIMEOUT, timeout);
        set(CURLOPT_SERVER_RESPONSE_TIMEOUT, most);
        if (!who.login.IsEmpty() && who.bearer) {
            // The token goes only by a bearer mechanism, OAUTHBEARER when
            // the server offers it, else XOAUTH2; never as a password.
            set(CURLOPT_USERNAME, who.login.Text());
            set(CURLOPT_XOAUTH2_BEARER, password.Text());
            set(CURLOPT_LOGIN_OPTIONS, "AUTH=OAUTHBEARER;AUTH=XOAUTH2");
        } else if (!who.login.IsEmpty()) {
            set(CURLOPT_USERNAME, who.login.Text());
            set(CURLOPT_PASSWORD, password.Text());
        }
        set(CURLOPT_MAIL_FROM, from.c_str());
        set(CURLOPT_MAIL_RCPT, recipients.list);
        // Off, so one refused recipient fails the whole Send.
        set(kMailRcptAllowFails, 0L);
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_READFUNCTION, &OnRead);
        set(CURLOPT_READDATA, static_cast<void*>(&transfer));
        set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(transfer.size));
        // The debug callback sees the replies (for the error text) and the
        // commands' verbs; verbose mode only feeds it, nothing is printed.
        set(CURLOPT_DEBUGFUNCTION, &OnDebug);
        set(CURLOPT_DEBUGDATA, static_cast<void*>(&transfer));
        set(CURLOPT_VERBOSE, 1L);
        if (!ok) {
            kept_.reset();
            return fail("libcurl refused an option");
        }

        result = curl_easy_perform(curl);
        code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        long connects = 0;
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
        kept_->announcedSize = transfer.announcedSize;
        const bool lost =
            result == CURLE_SEND_ERROR || result == CURLE_RECV_ERROR || result == CURLE_GOT_NOTHING;
        const bool timeLeft =
            std::chrono::steady_clock::now() - began < std::chrono::seconds(timeout);
        if (attempt == 0 && connects == 0 && lost && transfer.sent == 0 && !transfer.late &&
            timeLeft && (transfer.reply.empty() || code == 421)) {
            continue;
        }
        if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CONNECT_ERROR) {
            certificateRefusal = CurlTls::Refusal(curl, url.Host().Text(), provider.CaFile());
        }
        break;
    }
    const SizeLimit limit = transfer.Limit();
    if (limit_r != nullptr) *limit_r = limit;
    if (result == CURLE_OK) return true;
    // Whatever state the session was left in, the next Send starts anew.
    kept_.reset();
    // Kept back here, or refused at MAIL FROM for the SIZE that libcurl
    // gives there when the server announced a limit.
    if (transfer.tooLarge || (transfer.phase == Phase::Mail && code == 552 && limit.announced &&
                              static_cast<std::uint64_t>(transfer.size) > limit.bytes)) {
        if (limit_r != nullptr) limit_r->exceeded = true;
        return fail(TooLargeText(static_cast<std::uint64_t>(transfer.size), limit).Text());
    }
    return fail(
        Describe(result, code, transfer, provider, who, envelope, curlError, certificateRefusal));
}

}  // namespace EMapi
