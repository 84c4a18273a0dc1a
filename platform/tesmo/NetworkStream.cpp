#include "platform/tesmo/NetworkStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/tesmo/StreamEndGuard.h"
#include "platform/tesmo/TlsVerifier.h"

namespace EMapi {

namespace {

bool IsIpAddress(const std::string& host) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Called by libetpan between gnutls_init and the handshake.
void SetServerName(struct mailstream_ssl_context* context, void* data) {
    if (data != nullptr) mailstream_ssl_set_server_name(context, static_cast<char*>(data));
}

bool SetBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// Waits for a non-blocking connect until deadline; 0, or an errno value.
int WaitConnected(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return ETIMEDOUT;
        pollfd pfd{fd, POLLOUT, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) return ETIMEDOUT;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
        return error;
    }
}

// The chain the peer of a TLS stream sent, checked for host (a clear stream
// has no chain: false).
bool VerifyPeer(mailstream* stream, const std::string& host, const pylo::Chaine& caFile,
                std::string& why_r) {
    std::vector<std::string> chain;
    carray* certificates = mailstream_get_certificate_chain(stream);
    if (certificates != nullptr) {
        for (unsigned int i = 0; i < carray_count(certificates); ++i) {
            auto* der = static_cast<MMAPString*>(carray_get(certificates, i));
            chain.emplace_back(der->str, der->len);
        }
        mailstream_certificate_chain_free(certificates);
    }
    return TlsVerifier::VerifyChain(chain, host, caFile, why_r);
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

int NetworkStream::Connect(const std::string& host, std::uint16_t port,
                           std::uint32_t timeoutSeconds, std::string& why_r) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0) {
        why_r = std::string("cannot find the address of the server: ") + ::gai_strerror(resolved);
        return -1;
    }
    int lastError = ECONNREFUSED;
    int fd = -1;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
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
    ::freeaddrinfo(found);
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
    const int fd = Connect(host, port, timeoutSeconds, why_r);
    if (fd < 0) return nullptr;
    return implicitTls ? OpenTls(fd, host, caFile, timeoutSeconds, why_r)
                       : OpenClear(fd, timeoutSeconds, why_r);
}

mailstream* NetworkStream::OpenClear(int fd, std::uint32_t timeoutSeconds, std::string& why_r) {
    mailstream* stream = mailstream_socket_open_timeout(fd, timeoutSeconds);
    if (stream == nullptr) {
        ::close(fd);
        why_r = "out of memory";
    } else if (!StreamEndGuard::Guard(stream)) {
        mailstream_close(stream);
        stream = nullptr;
        why_r = "out of memory";
    }
    return stream;
}

mailstream* NetworkStream::OpenTls(int fd, const std::string& host, const pylo::Chaine& caFile,
                                   std::uint32_t timeoutSeconds, std::string& why_r) {
    void* serverName = IsIpAddress(host) ? nullptr : const_cast<char*>(host.c_str());
    mailstream* stream =
        mailstream_ssl_open_with_callback_timeout(fd, timeoutSeconds, SetServerName, serverName);
    if (stream == nullptr) {
        // libetpan leaves the descriptor open when the handshake fails.
        ::close(fd);
        why_r = "the TLS handshake failed (no TLS server, or no answer within " +
                std::to_string(timeoutSeconds) + " s)";
        return nullptr;
    }
    if (!StreamEndGuard::Guard(stream)) {
        mailstream_close(stream);
        why_r = "out of memory";
        return nullptr;
    }
    if (!VerifyPeer(stream, host, caFile, why_r)) {
        mailstream_close(stream);
        return nullptr;
    }
    return stream;
}

bool NetworkStream::StartTls(mailstream* stream, const std::string& host,
                             const pylo::Chaine& caFile, std::uint32_t timeoutSeconds,
                             std::string& why_r) {
    if (stream->read_buffer_len != 0) {
        why_r = "the server sent unprotected data after accepting STARTTLS";
        return false;
    }
    mailstream_low* clear = mailstream_get_low(stream);
    const int fd = mailstream_low_get_fd(clear);
    if (fd < 0) {
        why_r = "the connection is gone";
        return false;
    }
    void* serverName = IsIpAddress(host) ? nullptr : const_cast<char*>(host.c_str());
    mailstream_low* tls = mailstream_low_tls_open_with_callback_timeout(fd, timeoutSeconds,
                                                                        SetServerName, serverName);
    if (tls == nullptr) {
        why_r = "the TLS handshake after STARTTLS failed (or no answer within " +
                std::to_string(timeoutSeconds) + " s)";
        return false;
    }
    mailstream_low* guarded = StreamEndGuard::Over(tls);
    if (guarded == nullptr) {
        mailstream_low_free(tls);
        why_r = "out of memory";
        return false;
    }
    // The clear layer's free does not close the shared descriptor.
    mailstream_low_free(clear);
    mailstream_set_low(stream, guarded);
    return VerifyPeer(stream, host, caFile, why_r);
}

bool NetworkStream::PeerClosed(mailstream* stream) {
    if (stream == nullptr) return true;
    if (stream->read_buffer_len != 0) return false;
    const int fd = mailstream_low_get_fd(mailstream_get_low(stream));
    if (fd < 0) return true;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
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
