// NetworkStream: the connection layer the network stores (ImapStore,
// Pop3Store) share: the server's address found and a TCP connection made
// within the provider's timeout, a libetpan stream over it (clear or TLS),
// the STARTTLS upgrade of a clear stream, bounds on what one step of a
// session may read and how long it may take, and server replies made fit for
// an error text.
//
// The stream's bottom layer (mailstream_low) is this class's own, for clear
// connections and for TLS alike (GnuTLS); libetpan's socket and TLS layers
// are not used. Their waits are bounded one by one, so a server that sends a
// byte now and then keeps them waiting for ever (libetpan's TLS layer loops
// inside one read for as long as bytes trickle in); and libetpan's line
// reader holds a line, and its parsers a whole answer, however long it is.
// Here every read and write of the stream belongs to a step (BeginStep):
//   - the step has a deadline: a wait ends at it, and once it has passed
//     every read and write fails. Each kBytesPerExtraSecond the step reads
//     or writes moves its deadline one second later, so a large mail taken
//     at a steady pace is not cut off, while a server that trickles bytes
//     gains nothing: a step ends within its seconds plus one second for
//     every 64 KiB it moved;
//   - no line of the server's may be longer than the step's maxLine, and no
//     answer (what the server sends after one command, up to the next one)
//     longer than its maxAnswer, CR LF included.
// Going over any of them makes the stream refuse (the read fails) from then
// on; Refusal says which bound it was, as a sentence for the error text. The
// bytes of an answer cut short are lost, so the store must drop the
// connection. A new stream is in a step of the timeout given to Open, with
// the default Limits.
//
// libetpan's own connect functions are not used: mail_tcp_connect leaves the
// socket non-blocking and without close-on-exec. Name resolution runs in a
// helper thread (getaddrinfo has no timeout of its own), waited for until
// the step's deadline; a lookup still running then is left to finish on its
// own and free what it found. IP addresses are taken as they are.
//
// TLS: GnuTLS with the system's default priorities; the handshake within
// the step's deadline; SNI for host names (not for IP addresses); right after
// the handshake and before anything else is sent, TlsVerifier checks the
// chain and the host name. Writes never raise SIGPIPE (MSG_NOSIGNAL).
//
// Errors: false or nullptr, with why_r set to a sentence without the server's
// name (the store puts "IMAP server host:port: " before it). Nothing here
// ever sees a password.
//
// Threading: no shared state; each stream is used by one thread at a time.
#pragma once

#include <libetpan/libetpan.h>
#include <netdb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/Chaine.h"
#include "platform/tesmo/providers/MailUrl.h"

namespace EMapi {

class NetworkStream {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
    // What a step must move for each second it takes beyond its own: the
    // slowest pace at which a large transfer still goes on (512 kbit/s).
    static constexpr std::size_t kBytesPerExtraSecond = 64 * 1024;

    // What one step may read, CR LF included: the longest line of the
    // server's, and the largest answer to one command (or greeting).
    struct Limits {
        std::size_t maxLine = 64 * 1024;
        std::size_t maxAnswer = 64 * 1024;
    };

    // Addresses as getaddrinfo gives them, freed with freeaddrinfo.
    using Addresses = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;
    // getaddrinfo, or a stand-in (the tests make one slow).
    using Lookup = int (*)(const char* host, const char* service, const addrinfo* hints,
                           addrinfo** found_r);

    // The host of url without IPv6 brackets.
    static std::string BareHost(const MailUrl& url);
    // "host:port" as the error texts show it (IPv6 in brackets).
    static std::string Endpoint(const MailUrl& url);

    // The addresses of host:port for a TCP connection, found within
    // seconds: an IP address at once, a name by lookup in a helper thread.
    // Null with why_r set when there is none, or none in time.
    static Addresses Resolve(const std::string& host, std::uint16_t port, std::uint32_t seconds,
                             std::string& why_r, Lookup lookup = ::getaddrinfo);

    // A connected TCP socket (blocking, close-on-exec) to host:port, its
    // address found and the connection made within timeoutSeconds in all;
    // -1 with why_r set otherwise.
    static int Connect(const std::string& host, std::uint16_t port, std::uint32_t timeoutSeconds,
                       std::string& why_r);

    // Connect, then TLS on it when implicitTls (the certificate checked for
    // host against caFile, empty: the system's CAs), all within
    // timeoutSeconds: a stream to host:port, in a step of timeoutSeconds that
    // began before the connection, or null with why_r set.
    static mailstream* Open(const std::string& host, std::uint16_t port, bool implicitTls,
                            const pylo::Chaine& caFile, std::uint32_t timeoutSeconds,
                            std::string& why_r);

    // Puts TLS under a clear stream whose server has just accepted STARTTLS
    // (or STLS), within the current step, checking the certificate as Open
    // does. Refuses when the server sent anything after its acceptance that
    // is still unread: those bytes came in clear and would otherwise be taken
    // as protected ones. On failure the stream must not be used any more
    // (close it).
    static bool StartTls(mailstream* stream, const std::string& host, const pylo::Chaine& caFile,
                         std::string& why_r);

    // Starts a step of stream: its reads and writes must end within seconds
    // from now (and a second more per kBytesPerExtraSecond moved), and what
    // it reads stays within limits. Ends the step before
    // it. A stream that refused goes on refusing.
    static void BeginStep(mailstream* stream, std::uint32_t seconds, const Limits& limits);

    // Why stream refused to go on, a sentence naming the bound ("the server
    // sent a line longer than 4096 bytes", "the server's answer is longer
    // than 65536 bytes", "the server took more than 30 s to answer", the
    // seconds counting those the step earned); empty
    // when it did not, or for a stream not made here.
    static std::string Refusal(mailstream* stream);

    // Whether the server closed the connection (nothing buffered, and the
    // socket reads as ended). The stream's reads fail at the end of the
    // connection (an empty read would make libetpan wait for the rest of a
    // literal for ever), but what libetpan read before may end in a line it
    // cannot parse; the stores ask this after a reply they could not use, to
    // tell a lost connection from a bad reply.
    static bool PeerClosed(mailstream* stream);

    // Waits up to wait for the server to send something, outside any step
    // (an IMAP IDLE: the wait's own deadline, not the provider's timeout):
    // true as soon as a read would not block (bytes held by libetpan or by
    // TLS, bytes on the socket, or its end), false when wait passed with
    // nothing. Reads nothing itself; the step's bounds apply to the read
    // that follows. True for a stream not made here, or one already closed.
    static bool WaitReadable(mailstream* stream, std::chrono::milliseconds wait);

    // A server reply made fit for an error text: control characters become
    // blanks, at most 200 bytes are kept, and a reply that holds the password
    // (a server echoing a command) is withheld entirely. Empty for nullptr.
    static std::string ReplyText(const char* reply, std::string_view password);
};

}  // namespace EMapi
