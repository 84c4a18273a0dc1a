#include "platform/tesmo/network/NetworkStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/tesmo/tls/TlsVerifier.h"

namespace EMapi {

namespace {

using Clock = NetworkStream::Clock;

bool IsIpAddress(const std::string& host) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool SetBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// Milliseconds from now to deadline, rounded up; 0 or less once it passed.
long long MillisecondsTo(Clock::time_point deadline) {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// Waits for a non-blocking connect until deadline; 0, or an errno value.
int WaitConnected(int fd, Clock::time_point deadline) {
    for (;;) {
        const long long left = MillisecondsTo(deadline);
        if (left <= 0) return ETIMEDOUT;
        pollfd pfd{fd, POLLOUT, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) continue;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
        return error;
    }
}

// What a lookup in the helper thread found, shared by the thread and the
// caller, who may have stopped waiting: the last one to let go frees it.
struct Resolution {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int status = EAI_SYSTEM;
    addrinfo* found = nullptr;
    ~Resolution() {
        if (found != nullptr) ::freeaddrinfo(found);
    }
};

// The bottom layer of a stream: the connection, its TLS session once there
// is one, and the bounds of the current step.
struct Link {
    int fd = -1;
    gnutls_session_t tls = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    Clock::time_point deadline;
    std::uint32_t seconds = 0;
    NetworkStream::Limits limits;
    std::size_t lineBytes = 0;    // of the line being read, its end not yet seen
    std::size_t answerBytes = 0;  // read since the last write
    std::size_t earning = 0;      // moved towards the step's next extra second
    std::string refusal;

    Link(int fd_, Clock::time_point deadline_, std::uint32_t seconds_)
        : fd(fd_), deadline(deadline_), seconds(seconds_) {}
    ~Link() { Close(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void Close() {
        if (tls != nullptr) gnutls_deinit(tls);
        tls = nullptr;
        if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
        credentials = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    bool Refuse(std::string why) {
        if (refusal.empty()) refusal = std::move(why);
        return false;
    }

    // Bytes moved by the step: each kBytesPerExtraSecond of them give it one
    // more second.
    void Earn(std::size_t bytes) {
        earning += bytes;
        constexpr std::size_t kEach = NetworkStream::kBytesPerExtraSecond;
        if (earning < kEach) return;
        const std::size_t extra = earning / kEach;
        earning %= kEach;
        deadline += std::chrono::seconds(extra);
        seconds += static_cast<std::uint32_t>(std::min<std::size_t>(extra, UINT32_MAX - seconds));
    }

    // Milliseconds left of the step; refuses once none are.
    long long Left() {
        const long long left = MillisecondsTo(deadline);
        if (left <= 0)
            Refuse("the server took more than " + std::to_string(seconds) + " s to answer");
        return left;
    }

    // Waits until the socket is ready for events; false at the deadline or
    // on an error.
    bool Wait(short events) {
        for (;;) {
            const long long left = Left();
            if (left <= 0) return false;
            pollfd pfd{fd, events, 0};
            const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }

    // Counts bytes the server sent against the step's limits; the line first,
    // as the closer bound of the two.
    bool Account(const char* data, std::size_t size) {
        const char* end = data + size;
        for (const char* at = data; limits.maxLine != NetworkStream::kUnlimited && at < end;) {
            const auto* lf = static_cast<const char*>(std::memchr(at, '\n', end - at));
            lineBytes += static_cast<std::size_t>((lf != nullptr ? lf : end) - at);
            // The line is at least one byte longer: its LF.
            if (lineBytes >= limits.maxLine) {
                return Refuse("the server sent a line longer than " +
                              std::to_string(limits.maxLine) + " bytes");
            }
            if (lf == nullptr) break;
            lineBytes = 0;
            at = lf + 1;
        }
        answerBytes += size;
        if (answerBytes > limits.maxAnswer) {
            return Refuse("the server's answer is longer than " + std::to_string(limits.maxAnswer) +
                          " bytes");
        }
        return true;
    }

    ssize_t ReadClear(void* buffer, std::size_t count) {
        if (!Wait(POLLIN)) return -1;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, count, 0);
            if (n < 0 && errno == EINTR) continue;
            return n < 0 ? -1 : n;
        }
    }

    ssize_t ReadTls(void* buffer, std::size_t count) {
        for (;;) {
            const ssize_t n = gnutls_record_recv(tls, buffer, count);
            if (n > 0) return n;
            if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) return 0;  // the end
            // A renegotiation request is declined by reading on.
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_REHANDSHAKE ||
                n == GNUTLS_E_WARNING_ALERT_RECEIVED) {
                continue;
            }
            return -1;
        }
    }

    // The end of the connection reads as an error, not as an empty read:
    // libetpan reads a literal for as long as bytes are missing, and takes an
    // empty read for none yet (it would spin until the deadline).
    ssize_t Read(void* buffer, std::size_t count) {
        if (!refusal.empty() || fd < 0 || Left() <= 0) return -1;
        const ssize_t n = tls != nullptr ? ReadTls(buffer, count) : ReadClear(buffer, count);
        if (n <= 0) return -1;
        if (!Account(static_cast<const char*>(buffer), static_cast<std::size_t>(n))) return -1;
        Earn(static_cast<std::size_t>(n));
        return n;
    }

    ssize_t Write(const void* buffer, std::size_t count) {
        if (!refusal.empty() || fd < 0) return -1;
        answerBytes = 0;  // a command goes out: its answer starts
        const auto* data = static_cast<const char*>(buffer);
        std::size_t left = count;
        while (left > 0) {
            ssize_t n;
            if (tls != nullptr) {
                if (Left() <= 0) return -1;
                n = gnutls_record_send(tls, data, left);
                if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
            } else {
                if (!Wait(POLLOUT)) return -1;
                n = ::send(fd, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            }
            if (n <= 0) return -1;
            Earn(static_cast<std::size_t>(n));
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(count);
    }
};

// GnuTLS's transport: the socket, waited for until the step's deadline.
ssize_t PullTls(gnutls_transport_ptr_t pointer, void* data, size_t size) {
    Link& link = *static_cast<Link*>(pointer);
    if (!link.Wait(POLLIN)) {
        gnutls_transport_set_errno(link.tls, ETIMEDOUT);
        return -1;
    }
    for (;;) {
        const ssize_t n = ::recv(link.fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) gnutls_transport_set_errno(link.tls, errno);
        return n;
    }
}

int PullTlsTimeout(gnutls_transport_ptr_t pointer, unsigned int ms) {
    Link& link = *static_cast<Link*>(pointer);
    for (;;) {
        const long long left = link.Left();
        if (left <= 0) return 0;
        const bool own = ms != GNUTLS_INDEFINITE_TIMEOUT && ms <= left;
        pollfd pfd{link.fd, POLLIN, 0};
        const int r =
            ::poll(&pfd, 1, static_cast<int>(std::min<long long>(own ? ms : left, INT_MAX)));
        if (r < 0 && errno == EINTR) continue;
        if (r != 0) return r < 0 ? -1 : r;
        if (own) return 0;  // GnuTLS's own wait is over; else the step's (refused above)
    }
}

ssize_t PushTls(gnutls_transport_ptr_t pointer, const void* data, size_t size) {
    Link& link = *static_cast<Link*>(pointer);
    for (;;) {
        if (!link.Wait(POLLOUT)) {
            gnutls_transport_set_errno(link.tls, ETIMEDOUT);
            return -1;
        }
        const ssize_t n = ::send(link.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) gnutls_transport_set_errno(link.tls, errno);
        return n;
    }
}

// TLS over link's socket within its step; then the certificate checked.
bool StartTlsOn(Link& link, const std::string& host, const pylo::Chaine& caFile,
                std::string& why_r) {
    if (gnutls_certificate_allocate_credentials(&link.credentials) < 0 ||
        gnutls_init(&link.tls, GNUTLS_CLIENT) < 0) {
        why_r = "TLS cannot be set up (out of memory)";
        return false;
    }
    if (gnutls_set_default_priority(link.tls) < 0 ||
        gnutls_credentials_set(link.tls, GNUTLS_CRD_CERTIFICATE, link.credentials) < 0 ||
        (!IsIpAddress(host) &&
         gnutls_server_name_set(link.tls, GNUTLS_NAME_DNS, host.data(), host.size()) < 0)) {
        why_r = "TLS cannot be set up";
        return false;
    }
    gnutls_transport_set_ptr(link.tls, &link);
    gnutls_transport_set_pull_function(link.tls, PullTls);
    gnutls_transport_set_pull_timeout_function(link.tls, PullTlsTimeout);
    gnutls_transport_set_push_function(link.tls, PushTls);
    // The step's deadline bounds it (PullTlsTimeout).
    gnutls_handshake_set_timeout(link.tls, GNUTLS_INDEFINITE_TIMEOUT);
    int r;
    do {
        r = gnutls_handshake(link.tls);
    } while (r < 0 && gnutls_error_is_fatal(r) == 0);
    if (r < 0) {
        why_r = "the TLS handshake failed: " +
                (link.refusal.empty() ? std::string(gnutls_strerror(r)) : link.refusal);
        return false;
    }
    unsigned int count = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(link.tls, &count);
    std::vector<std::string> chain;
    for (unsigned int i = 0; peers != nullptr && i < count; ++i) {
        chain.emplace_back(reinterpret_cast<const char*>(peers[i].data), peers[i].size);
    }
    return TlsVerifier::VerifyChain(chain, host, caFile, why_r);
}

// The stream layer's driver over a Link.
Link& LinkOf(mailstream_low* low) {
    return *static_cast<Link*>(low->data);
}

ssize_t LowRead(mailstream_low* low, void* buffer, size_t count) {
    return LinkOf(low).Read(buffer, count);
}

ssize_t LowWrite(mailstream_low* low, const void* buffer, size_t count) {
    return LinkOf(low).Write(buffer, count);
}

int LowClose(mailstream_low* low) {
    LinkOf(low).Close();
    return 0;
}

int LowFd(mailstream_low* low) {
    return LinkOf(low).fd;
}

void LowFree(mailstream_low* low) {
    delete &LinkOf(low);
    low->data = nullptr;
    std::free(low);  // made by mailstream_low_new, with malloc
}

void LowCancel(mailstream_low*) {}

struct mailstream_cancel* LowGetCancel(mailstream_low*) {
    return nullptr;
}

// The chain is checked here (StartTlsOn), not through the stream.
carray* LowCertificateChain(mailstream_low*) {
    return nullptr;
}

mailstream_low_driver kDriver = {
    LowRead, LowWrite, LowClose, LowFd, LowFree, LowCancel, LowGetCancel, LowCertificateChain,
    nullptr, nullptr,  nullptr,
};

// The Link under a stream made here, else null.
Link* LinkOf(mailstream* stream) {
    mailstream_low* low = stream != nullptr ? mailstream_get_low(stream) : nullptr;
    if (low == nullptr || low->driver != &kDriver) return nullptr;
    return static_cast<Link*>(low->data);
}

}  // namespace

std::string NetworkStream::BareHost(const MailUrl& url) {
    std::string host(url.Host().Text(), url.Host().Length());
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

std::string NetworkStream::Endpoint(const MailUrl& url) {
    return std::string(url.Host().Text(), url.Host().Length()) + ":" +
           std::to_string(url.EffectivePort());
}

NetworkStream::Addresses NetworkStream::Resolve(const std::string& host, std::uint16_t port,
                                                std::uint32_t seconds, std::string& why_r,
                                                Lookup lookup) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    Addresses none(nullptr, ::freeaddrinfo);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    auto failed = [&why_r, &none](int status) {
        why_r = std::string("cannot find the address of the server: ") + ::gai_strerror(status);
        return std::move(none);
    };
    if (IsIpAddress(host)) {
        hints.ai_flags |= AI_NUMERICHOST;
        addrinfo* found = nullptr;
        const int status = lookup(host.c_str(), service.c_str(), &hints, &found);
        if (status != 0) return failed(status);
        return Addresses(found, ::freeaddrinfo);
    }
    auto resolution = std::make_shared<Resolution>();
    try {
        std::thread([resolution, host, service, hints, lookup] {
            addrinfo* found = nullptr;
            const int status = lookup(host.c_str(), service.c_str(), &hints, &found);
            std::lock_guard<std::mutex> lock(resolution->mutex);
            resolution->status = status;
            resolution->found = found;
            resolution->finished = true;
            resolution->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        why_r = "cannot look up the address of the server: no thread could be started";
        return none;
    }
    std::unique_lock<std::mutex> lock(resolution->mutex);
    if (!resolution->done.wait_until(lock, deadline, [&] { return resolution->finished; })) {
        why_r = "the address of the server was not found within " + std::to_string(seconds) + " s";
        return none;
    }
    if (resolution->status != 0) return failed(resolution->status);
    Addresses found(resolution->found, ::freeaddrinfo);
    resolution->found = nullptr;
    return found;
}

int NetworkStream::Connect(const std::string& host, std::uint16_t port,
                           std::uint32_t timeoutSeconds, std::string& why_r) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    Addresses found = Resolve(host, port, timeoutSeconds, why_r);
    if (!found) return -1;
    int lastError = ECONNREFUSED;
    int fd = -1;
    for (addrinfo* ai = found.get(); ai != nullptr; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      ai->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int error = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            error = errno == EINPROGRESS ? WaitConnected(fd, deadline) : errno;
        }
        if (error == 0 && SetBlocking(fd, true)) break;
        lastError = error != 0 ? error : errno;
        ::close(fd);
        fd = -1;
        if (lastError == ETIMEDOUT) break;
    }
    if (fd < 0) {
        why_r = lastError == ETIMEDOUT
                    ? "no connection within " + std::to_string(timeoutSeconds) + " s"
                    : std::string("cannot connect: ") + std::strerror(lastError);
    }
    return fd;
}

mailstream* NetworkStream::Open(const std::string& host, std::uint16_t port, bool implicitTls,
                                const pylo::Chaine& caFile, std::uint32_t timeoutSeconds,
                                std::string& why_r) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    const int fd = Connect(host, port, timeoutSeconds, why_r);
    if (fd < 0) return nullptr;
    auto* link = new Link(fd, deadline, timeoutSeconds);
    mailstream_low* low = mailstream_low_new(link, &kDriver);
    if (low == nullptr) {
        delete link;
        why_r = "out of memory";
        return nullptr;
    }
    // From here on the low layer owns the link, and the link the socket.
    mailstream* stream = nullptr;
    if (!implicitTls || StartTlsOn(*link, host, caFile, why_r)) {
        stream = mailstream_new(low, 8192);
        if (stream == nullptr) why_r = "out of memory";
    }
    if (stream == nullptr) {
        mailstream_low_close(low);
        mailstream_low_free(low);
    }
    return stream;
}

bool NetworkStream::StartTls(mailstream* stream, const std::string& host,
                             const pylo::Chaine& caFile, std::string& why_r) {
    if (stream->read_buffer_len != 0) {
        why_r = "the server sent unprotected data after accepting STARTTLS";
        return false;
    }
    Link* link = LinkOf(stream);
    if (link == nullptr || link->fd < 0 || link->tls != nullptr || !link->refusal.empty()) {
        why_r = "the connection is gone";
        return false;
    }
    return StartTlsOn(*link, host, caFile, why_r);
}

void NetworkStream::BeginStep(mailstream* stream, std::uint32_t seconds, const Limits& limits) {
    Link* link = LinkOf(stream);
    if (link == nullptr) return;
    link->deadline = Clock::now() + std::chrono::seconds(seconds);
    link->seconds = seconds;
    link->limits = limits;
    link->lineBytes = 0;
    link->answerBytes = 0;
    link->earning = 0;
}

std::string NetworkStream::Refusal(mailstream* stream) {
    const Link* link = LinkOf(stream);
    return link != nullptr ? link->refusal : std::string();
}

bool NetworkStream::PeerClosed(mailstream* stream) {
    if (stream == nullptr) return true;
    if (stream->read_buffer_len != 0) return false;
    const Link* link = LinkOf(stream);
    if (link == nullptr || link->fd < 0) return true;
    if (link->tls != nullptr && gnutls_record_check_pending(link->tls) != 0) return false;
    char byte;
    const ssize_t n = ::recv(link->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool NetworkStream::WaitReadable(mailstream* stream, std::chrono::milliseconds wait) {
    if (stream == nullptr || stream->read_buffer_len != 0) return true;
    const Link* link = LinkOf(stream);
    if (link == nullptr || link->fd < 0) return true;
    if (link->tls != nullptr && gnutls_record_check_pending(link->tls) != 0) return true;
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const long long left = std::max<long long>(MillisecondsTo(deadline), 0);
        pollfd pfd{link->fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // the read that follows says why
        if (r == 0 && left == 0) return false;
    }
}

std::string NetworkStream::ReplyText(const char* reply, std::string_view password) {
    if (reply == nullptr) return {};
    std::string text(reply);
    if (!password.empty() && text.find(password) != std::string::npos) {
        return "(reply withheld: it repeats the password)";
    }
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.size() > 200) text = text.substr(0, 200) + "...";
    return text;
}

}  // namespace EMapi
