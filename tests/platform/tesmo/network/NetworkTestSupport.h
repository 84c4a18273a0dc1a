// Helpers of the network store tests: providers, mails dropped straight into
// a Maildir of the test servers, a TLS server presenting any certificate,
// a log of what a scripted server was sent, and scripted servers that flood
// or drip one of their answers.
#pragma once

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tesmo/backend/MailStore.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "tests/support/LoopbackServer.h"

namespace pylo::testing_support {

inline EMapi::MapiManager NetworkProvider(
    const std::string& url,
    EMapi::MapiManager::StartTls mode = EMapi::MapiManager::StartTls::Required,
    const std::string& caFile = std::string(), std::uint32_t timeout = 10) {
    EMapi::MapiManager provider;
    provider.SetName("network test");
    provider.SetStore(url.c_str());
    provider.SetStartTlsMode(mode);
    provider.SetCaFile(caFile.c_str());
    provider.SetTimeout(timeout);
    provider.SetNeedLogin(true);
    return provider;
}

// A word no other test (or earlier run) uses.
inline std::string UniqueTag(const std::string& prefix) {
    static std::atomic<int> counter{0};
    std::random_device device;
    std::ostringstream out;
    out << prefix << "-" << ::getpid() << "-" << counter++ << "-" << std::hex << device();
    return out.str();
}

// A mail with CR LF line ends; bodyBytes of body (lines of 76 characters).
inline std::string MakeMail(const std::string& subject, std::size_t bodyBytes = 200) {
    std::string mail =
        "From: Pylo Test <test@pylo.test>\r\nTo: someone@pylo.test\r\n"
        "Subject: " +
        subject +
        "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
        "Message-ID: <" +
        subject +
        "@pylo.test>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
    std::mt19937 random(static_cast<unsigned>(bodyBytes) ^ static_cast<unsigned>(subject.size()));
    std::size_t line = 0;
    for (std::size_t i = 0; i < bodyBytes; ++i) {
        if (line == 76) {
            mail += "\r\n";
            line = 0;
            continue;
        }
        // Now and then a line starting with a dot, which POP3 must stuff.
        mail += line == 0 && i % 7 == 0 ? '.' : static_cast<char>('a' + random() % 26);
        ++line;
    }
    mail += "\r\n";
    return mail;
}

// Drops mail into maildir/new as the mail user owns its files; the file name
// ends with tag so tests can tell their mails apart. Returns the path.
inline std::string DropMail(const std::string& maildir, const std::string& mail,
                            const std::string& tag) {
    static std::atomic<int> counter{0};
    const std::string name = std::to_string(::time(nullptr)) + ".P" + std::to_string(::getpid()) +
                             "Q" + std::to_string(counter++) + "." + tag;
    const std::string tmp = maildir + "/tmp/" + name;
    const std::string final = maildir + "/new/" + name;
    {
        std::ofstream out(tmp, std::ios::binary);
        out << mail;
    }
    if (const passwd* user = ::getpwnam("mail")) {
        (void)!::chown(tmp.c_str(), user->pw_uid, user->pw_gid);
    }
    ::chmod(tmp.c_str(), 0600);
    ::rename(tmp.c_str(), final.c_str());
    return final;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The entries whose header holds "Subject: <subject>".
inline const EMapi::StoreEntry* FindSubject(const std::vector<EMapi::StoreEntry>& entries,
                                            const std::string& subject) {
    for (const EMapi::StoreEntry& entry : entries) {
        if (entry.header.find("Subject: " + subject + "\r") != std::string::npos) return &entry;
    }
    return nullptr;
}

// The lines a test server was sent, kept for the test thread to look at.
class SentLines {
public:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    // A line (command) starting with word after its tag (IMAP) or at its
    // start (POP3), compared without regard to case.
    bool Saw(const std::string& word) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& line : lines_) {
            std::string upper = line;
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (upper.rfind(word, 0) == 0 || upper.find(" " + word) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string All() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const std::string& line : lines_) all += line + "\n";
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The tag of an IMAP command line ("a1 LOGIN ..." -> "a1").
inline std::string ImapTag(const std::string& line) {
    return line.substr(0, line.find(' '));
}

// An answer sent the way a hostile server sends it: head, then bytes of
// filler over and over (whole fillers), then tail. With no interval it
// goes as fast as the client reads; with one, chunk bytes at a time, once
// every interval (with a chunk of 1, a server that drips, so that no single
// wait ever times out; with a larger one, a large answer at a steady pace).
// With a readInterval, the server then takes what the client sends chunk
// bytes at a time, once every readInterval: with a chunk of 1, 40 bytes in
// all, and then nothing; with a larger one, up to the end of an SMTP
// message's data ("\r\n.\r\n"), which it accepts.
struct HostileAnswer {
    std::string head;
    std::string filler;
    std::size_t bytes = 0;
    std::string tail;
    std::chrono::milliseconds interval{0};
    std::chrono::milliseconds readInterval{0};
    std::size_t chunk = 1;
};

// The slow reader of HostileAnswer::readInterval; false when the client hung
// up or the server stops, true once it accepted a message.
inline bool ReadSlowly(int connection, int stopFd, std::chrono::milliseconds interval,
                       std::size_t chunk = 1) {
    pollfd stop{stopFd, POLLIN, 0};
    std::string last;  // the end of what came so far
    std::string buffer(chunk, '\0');
    for (int i = 0; chunk > 1 || i < 40; ++i) {
        if (::poll(&stop, 1, static_cast<int>(interval.count())) != 0) return false;
        const ssize_t n = ::recv(connection, buffer.data(), chunk, 0);
        if (n <= 0) return false;
        if (chunk == 1) continue;
        last.append(buffer.data(), static_cast<std::size_t>(n));
        if (last.size() > 5) last.erase(0, last.size() - 5);
        if (last == "\r\n.\r\n")
            return LoopbackServer::WriteAll(connection, "250 2.0.0 queued\r\n");
    }
    ::poll(&stop, 1, -1);
    return false;
}

// Writes answer to connection, with "TAG" in head and tail replaced by tag;
// false when the client hung up or the server stops.
inline bool SendHostile(int connection, int stopFd, const HostileAnswer& answer,
                        const std::string& tag) {
    auto tagged = [&tag](std::string text) {
        for (std::size_t at = text.find("TAG"); at != std::string::npos; at = text.find("TAG"))
            text.replace(at, 3, tag);
        return text;
    };
    const std::string head = tagged(answer.head);
    const std::string tail = tagged(answer.tail);
    const std::size_t fill = answer.bytes;
    if (answer.interval.count() > 0) {
        std::string all = head;
        for (std::size_t i = 0; i < fill && !answer.filler.empty(); ++i)
            all += answer.filler[i % answer.filler.size()];
        all += tail;
        const std::size_t chunk = std::max<std::size_t>(answer.chunk, 1);
        for (std::size_t at = 0; at < all.size(); at += chunk) {
            if (!LoopbackServer::WriteAll(connection, all.substr(at, chunk))) return false;
            pollfd stop{stopFd, POLLIN, 0};
            if (::poll(&stop, 1, static_cast<int>(answer.interval.count())) != 0) return false;
        }
        return true;
    }
    if (!LoopbackServer::WriteAll(connection, head)) return false;
    std::string block;
    while (!answer.filler.empty() && block.size() < 64 * 1024) block += answer.filler;
    const std::size_t whole = block.empty() ? 0
                                            : (fill + answer.filler.size() - 1) /
                                                  answer.filler.size() * answer.filler.size();
    // The block holds whole fillers, so the stream goes on from any point of it.
    for (std::size_t sent = 0; sent < whole;) {
        const std::size_t at = sent % block.size();
        const std::size_t size = std::min(block.size() - at, whole - sent);
        pollfd fds[2] = {{connection, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return false;
        const ssize_t n = ::send(connection, block.data() + at, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return LoopbackServer::WriteAll(connection, tail);
}

// A LoopbackServer handler that greets with greeting and answers with reply,
// except for one answer sent as hostile: the greeting's when trigger is
// empty, else that of the first command starting with trigger (compared
// without regard to case; after its tag when tagged, as in IMAP). After it
// the server goes on as reply says.
inline LoopbackServer::Handler HostileAt(std::string greeting, LoopbackServer::Reply reply,
                                         std::string trigger, bool tagged, HostileAnswer hostile) {
    auto done = std::make_shared<bool>(false);
    return LoopbackServer::Lines(
        [=](int connection, int stopFd) {
            *done = false;
            if (!trigger.empty()) return LoopbackServer::WriteAll(connection, greeting);
            *done = true;
            return SendHostile(connection, stopFd, hostile, "*");
        },
        [=](int connection, int stopFd, const std::string& line) {
            std::string upper = line;
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const std::size_t blank = upper.find(' ');
            const std::string tag = tagged ? line.substr(0, blank) : std::string();
            const std::string command =
                tagged ? (blank == std::string::npos ? std::string() : upper.substr(blank + 1))
                       : upper;
            if (!*done && !trigger.empty() && command.rfind(trigger, 0) == 0) {
                *done = true;
                if (!SendHostile(connection, stopFd, hostile, tag)) return false;
                return hostile.readInterval.count() == 0 ||
                       ReadSlowly(connection, stopFd, hostile.readInterval, hostile.chunk);
            }
            const std::string answer = reply(line);
            return answer != LoopbackServer::kHangUp &&
                   LoopbackServer::WriteAll(connection, answer);
        });
}

// A TLS server on 127.0.0.1 that presents certFile/keyFile and speaks just
// enough IMAP or POP3 for a client to reach its login, which it refuses. In
// StartTls mode it greets in clear, offers STARTTLS (IMAP) and starts TLS
// when asked. Every line it was sent, in clear or over TLS, is kept.
// As an HTTPS server (Protocol::Https, Mode::Implicit) it reads a request's
// head (kept line by line; the body is not) and sends the answer given by
// SetHttpAnswer, whole, then hangs up; with no answer it stays silent until
// the client gives up.
class TlsTestServer {
public:
    enum class Protocol { Imap, Pop3, Https };
    enum class Mode { Implicit, StartTls };

    TlsTestServer(Protocol protocol, Mode mode, const std::string& certFile,
                  const std::string& keyFile)
        : protocol_(protocol), mode_(mode) {
        gnutls_certificate_allocate_credentials(&credentials_);
        if (gnutls_certificate_set_x509_key_file(credentials_, certFile.c_str(), keyFile.c_str(),
                                                 GNUTLS_X509_FMT_PEM) < 0) {
            return;
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~TlsTestServer() {
        if (stop_[1] >= 0) (void)!::write(stop_[1], "s", 1);
        if (thread_.joinable()) thread_.join();
        for (int fd : {listener_, stop_[0], stop_[1]}) {
            if (fd >= 0) ::close(fd);
        }
        gnutls_certificate_free_credentials(credentials_);
    }
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    // What the server answers a token with: a SASL challenge holding
    // {"status":"401"} in base64, as hosted servers send.
    static constexpr const char* kRefusalChallenge = "eyJzdGF0dXMiOiI0MDEifQ==";

    int Port() const { return port_; }
    const SentLines& Lines() const { return lines_; }
    // Before the first connection.
    void SetHttpAnswer(std::string answer) { httpAnswer_ = std::move(answer); }
    bool Handshaken() const { return handshaken_.load(); }
    std::string ServerName() const {
        std::lock_guard<std::mutex> lock(nameMutex_);
        return serverName_;
    }

private:
    // Reads one line (without CR LF) from fd in clear, or over session.
    bool ReadLine(int fd, gnutls_session_t session, std::string& line) {
        line.clear();
        for (;;) {
            if (session == nullptr || gnutls_record_check_pending(session) == 0) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                if (::poll(fds, 2, 5000) <= 0 || fds[1].revents != 0) return false;
            }
            char c;
            const ssize_t n =
                session != nullptr ? gnutls_record_recv(session, &c, 1) : ::recv(fd, &c, 1, 0);
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
            if (n <= 0) return false;
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            line += c;
        }
    }
    static bool Write(int fd, gnutls_session_t session, const std::string& text) {
        if (session == nullptr) {
            return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(text.size());
        }
        return gnutls_record_send(session, text.data(), text.size()) ==
               static_cast<ssize_t>(text.size());
    }

    // Answers one command; false to hang up.
    bool Answer(int fd, gnutls_session_t session, const std::string& line) {
        const std::string tag = ImapTag(line);
        std::string upper = line;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (protocol_ == Protocol::Imap) {
            // A token login (XOAUTH2 only, without SASL-IR): the response
            // is asked for, then refused with a challenge, then with NO.
            if (!authTag_.empty()) {
                if (!challenged_) {
                    challenged_ = true;
                    return Write(fd, session, "+ " + std::string(kRefusalChallenge) + "\r\n");
                }
                Write(fd, session, authTag_ + " NO [AUTHENTICATIONFAILED] token refused\r\n");
                return false;
            }
            if (upper.find(" AUTHENTICATE XOAUTH2") != std::string::npos) {
                authTag_ = tag;
                challenged_ = false;
                return Write(fd, session, "+ \r\n");
            }
            if (upper.find(" CAPABILITY") != std::string::npos) {
                return Write(fd, session,
                             std::string("* CAPABILITY IMAP4rev1 AUTH=XOAUTH2") +
                                 (session == nullptr ? " STARTTLS" : "") + "\r\n" + tag +
                                 " OK done\r\n");
            }
            if (upper.find(" LOGIN") != std::string::npos) {
                Write(fd, session, tag + " NO [AUTHENTICATIONFAILED] no\r\n");
                return false;
            }
            return Write(fd, session, tag + " BAD unknown\r\n");
        }
        if (challenged_) {
            challenged_ = false;
            Write(fd, session, "-ERR [AUTH] token refused\r\n");
            return false;
        }
        if (upper.rfind("AUTH XOAUTH2 ", 0) == 0) {
            challenged_ = true;
            return Write(fd, session, "+ " + std::string(kRefusalChallenge) + "\r\n");
        }
        if (upper.rfind("CAPA", 0) == 0) {
            return Write(fd, session,
                         std::string("+OK\r\nUSER\r\nSASL PLAIN XOAUTH2\r\n") +
                             (session == nullptr ? "STLS\r\n" : "") + ".\r\n");
        }
        if (upper.rfind("USER", 0) == 0) return Write(fd, session, "+OK\r\n");
        if (upper.rfind("PASS", 0) == 0) {
            Write(fd, session, "-ERR [AUTH] no\r\n");
            return false;
        }
        return Write(fd, session, "-ERR unknown\r\n");
    }

    void Serve(int fd) {
        authTag_.clear();
        challenged_ = false;
        const std::string greeting =
            protocol_ == Protocol::Imap ? "* OK test server\r\n" : "+OK test server\r\n";
        std::string line;
        if (mode_ == Mode::StartTls) {
            if (!Write(fd, nullptr, greeting)) return;
            for (;;) {
                if (!ReadLine(fd, nullptr, line)) return;
                lines_.Add(line);
                std::string upper = line;
                for (char& c : upper)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                if (upper.find("STARTTLS") != std::string::npos) {
                    if (!Write(fd, nullptr, ImapTag(line) + " OK begin TLS\r\n")) return;
                    break;
                }
                if (upper.rfind("STLS", 0) == 0) {
                    if (!Write(fd, nullptr, "+OK begin TLS\r\n")) return;
                    break;
                }
                if (!Answer(fd, nullptr, line)) return;
            }
        }
        gnutls_session_t session;
        gnutls_init(&session, GNUTLS_SERVER);
        gnutls_set_default_priority(session);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_);
        gnutls_transport_set_int(session, fd);
        gnutls_handshake_set_timeout(session, 5000);
        int r;
        do {
            r = gnutls_handshake(session);
        } while (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED);
        if (r == 0 && protocol_ == Protocol::Https) {
            handshaken_ = true;
            ServeHttp(fd, session);
        } else if (r == 0) {
            handshaken_ = true;
            char name[256];
            size_t size = sizeof name;
            unsigned int type = 0;
            if (gnutls_server_name_get(session, name, &size, &type, 0) == 0) {
                std::lock_guard<std::mutex> lock(nameMutex_);
                serverName_.assign(name, size);
            }
            if (mode_ == Mode::Implicit ? Write(fd, session, greeting) : true) {
                while (ReadLine(fd, session, line)) {
                    lines_.Add(line);
                    if (!Answer(fd, session, line)) break;
                }
            }
        }
        gnutls_deinit(session);
    }

    void ServeHttp(int fd, gnutls_session_t session) {
        std::string line;
        while (ReadLine(fd, session, line) && !line.empty()) lines_.Add(line);
        if (httpAnswer_.empty()) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            ::poll(fds, 2, 30000);
            return;
        }
        for (std::size_t at = 0; at < httpAnswer_.size();) {
            const ssize_t n =
                gnutls_record_send(session, httpAnswer_.data() + at, httpAnswer_.size() - at);
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
        gnutls_bye(session, GNUTLS_SHUT_WR);
    }

    void Run() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Serve(fd);
            ::close(fd);
        }
    }

    Protocol protocol_;
    Mode mode_;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    SentLines lines_;
    std::atomic<bool> handshaken_{false};
    // The token exchange of the connection being served.
    std::string authTag_;
    bool challenged_ = false;
    std::string httpAnswer_;
    mutable std::mutex nameMutex_;
    std::string serverName_;
};

}  // namespace pylo::testing_support
