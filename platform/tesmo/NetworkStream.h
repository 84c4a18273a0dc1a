// NetworkStream: the connection layer the network stores (ImapStore,
// Pop3Store) share: a TCP connection made within the provider's timeout, a
// libetpan stream over it (clear or TLS) whose every wait has that timeout,
// the STARTTLS upgrade of a clear stream, and server replies made fit for an
// error text.
//
// Timeouts are per stream: libetpan's stream layer waits with the timeout of
// its low layer (mailstream_low timeout) and falls back to the process-wide
// mailstream_network_delay only when that is 0. Every stream made here gets
// the provider's timeout, so that global is never read and never changed.
// libetpan's own connect functions are not used: mail_tcp_connect leaves the
// socket non-blocking and without close-on-exec, and the libetpan STARTTLS
// helpers make the TLS layer with timeout 0 (the global).
//
// Every stream made here reads the end of the connection as an error
// (StreamEndGuard.h): libetpan's own layers read it as no byte, which some
// of its readers wait for more after, for ever.
//
// TLS: the handshake has the timeout too (libetpan hands it to GnuTLS); SNI
// is sent for host names (not for IP addresses); right after the handshake
// and before anything else is sent, TlsVerifier checks the chain and the host
// name. libetpan's GnuTLS layer checks nothing itself.
//
// Errors: false or nullptr, with why_r set to a sentence without the server's
// name (the store puts "IMAP server host:port: " before it). Nothing here
// ever sees a password.
//
// Threading: no state; each stream is used by one thread at a time. Callers
// hold a SigpipeGuard around every call that writes.
#pragma once

#include <libetpan/libetpan.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Chaine.h"
#include "platform/tesmo/MailUrl.h"

namespace EMapi {

class NetworkStream {
public:
    // The host of url without IPv6 brackets.
    static std::string BareHost(const MailUrl& url);
    // "host:port" as the error texts show it (IPv6 in brackets).
    static std::string Endpoint(const MailUrl& url);

    // A connected TCP socket (blocking, close-on-exec) to host:port, made
    // within timeoutSeconds in all (name resolution uses the system resolver
    // and its own timeouts); -1 with why_r set otherwise.
    static int Connect(const std::string& host, std::uint16_t port, std::uint32_t timeoutSeconds,
                       std::string& why_r);

    // Connect, then OpenTls (implicitTls) or OpenClear: a stream to host:port,
    // or null with why_r set.
    static mailstream* Open(const std::string& host, std::uint16_t port, bool implicitTls,
                            const pylo::Chaine& caFile, std::uint32_t timeoutSeconds,
                            std::string& why_r);

    // A clear stream over fd (owned by the stream; closed on failure).
    static mailstream* OpenClear(int fd, std::uint32_t timeoutSeconds, std::string& why_r);

    // A TLS stream over fd (owned; closed on failure): handshake within the
    // timeout, SNI for host names, then the certificate checked for host
    // against caFile (empty: the system's CAs).
    static mailstream* OpenTls(int fd, const std::string& host, const pylo::Chaine& caFile,
                               std::uint32_t timeoutSeconds, std::string& why_r);

    // Puts TLS under a clear stream whose server has just accepted STARTTLS
    // (or STLS), checking the certificate as OpenTls does. Refuses when the
    // server sent anything after its acceptance that is still unread: those
    // bytes came in clear and would otherwise be taken as protected ones.
    // On failure the stream must not be used any more (close it).
    static bool StartTls(mailstream* stream, const std::string& host, const pylo::Chaine& caFile,
                         std::uint32_t timeoutSeconds, std::string& why_r);

    // Whether the server closed the connection (nothing buffered, and the
    // socket reads as ended). libetpan's own socket layer takes the end of
    // the connection for an empty read, so that its line reader returns an
    // empty line rather than an error (StreamEndGuard makes it an error on
    // the streams made here); the stores ask this after a reply they could
    // not use, to tell a lost connection from a bad reply.
    static bool PeerClosed(mailstream* stream);

    // A server reply made fit for an error text: control characters become
    // blanks, at most 200 bytes are kept, and a reply that holds the password
    // (a server echoing a command) is withheld entirely. Empty for nullptr.
    static std::string ReplyText(const char* reply, std::string_view password);
};

}  // namespace EMapi
