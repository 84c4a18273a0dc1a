// SmtpTransport: sends a mail to an SMTP submission server (smtp://, smtps://)
// through libcurl.
//
// The server is the provider's transport URL: its host and effective port
// only (the URL's user and path are not used; the login is who.login).
// smtps:// speaks TLS from the start. smtp:// asks for STARTTLS: with
// StartTls::Required a server that does not offer it, or refuses it, is left
// before anything else is sent (no AUTH, no MAIL); with StartTls::Optional
// the session goes on in clear when TLS is not offered, but only without a
// login: a password is never sent in clear, so with a login STARTTLS is
// required in either mode.
// The certificate is checked against the provider's CA file only, or against
// the system's CAs when it names none, and must be for the URL's host.
// libcurl makes that check and only says that it failed; the transport then
// checks the chain libcurl saw (CURLOPT_CERTINFO, which GnuTLS builds of
// libcurl fill before they check) with TlsVerifier, and the error names the
// check that failed as the IMAP and POP3 stores' do ("the certificate of
// localhost has expired"). Where that chain is missing, or passes, the error
// gives libcurl's own text after "TLS: ". A server that sends anything after
// accepting STARTTLS is refused (libcurl's check), and so named.
// Proxies from the environment are never used.
//
// When who.login is not empty, the transport logs in with SASL (any
// mechanism both sides know) using who.login and who.password; the password
// is handed to libcurl alone, never put in the URL, an error text or a log.
// Login data holding CR, LF or NUL is refused before any connection is made
// (LoginDataProblem, MailCredentials.h).
// The envelope goes out as MAIL FROM:<from> and RCPT TO:<address> for each
// recipient; every recipient must be accepted, else nothing is sent. An
// address that is empty, not ASCII, or holds a control character, a blank,
// "<" or ">" (so it could change the SMTP commands) is refused before any
// connection is made.
//
// The message file (CR LF lines, as MimeWriter writes it) is streamed in
// chunks and never held whole in memory; libcurl doubles a leading "." on a
// line (dot-stuffing) and ends the data. The provider's Timeout(), and one
// second more for each NetworkStream::kBytesPerExtraSecond moved, bounds the
// whole Send, from the name resolution (libcurl's threaded resolver) to the
// reply to the message, however slowly the server answers or takes the
// message. Only bytes the server's side took count as moved (what waits in
// the socket's send queue does not), so a server that reads a byte now and
// then holds a Send no longer than the timeout. libcurl reads the
// server's replies a line at a time into a buffer of its own (a longer line
// is cut), and only the first 300 bytes of the last reply are kept here, so
// no reply, however long, is held. SIGPIPE is kept from the process during
// the transfer (SigpipeGuard).
//
// The size limit (MailTransport.h) is the SIZE of the server's last EHLO
// reply when it names one above 0, else the provider's max-message-size.
// libcurl gives the message's size with MAIL FROM (SIZE=) to a server that
// announces a limit, and such a server refuses a larger one there; any
// other way, the transport stops the session itself once the server has
// answered EHLO, at the latest before the first byte of the message. Either
// way the error is MailTransport::TooLargeText's, and limit_r says so.
//
// Send returns true when the server accepted the mail; on false error_r
// reads "SMTP server <host>:<port>: <what>", with the refused recipient or
// sender and the server's reply when there was one (server replies are cut
// down to printable ASCII).
//
// The connection. A Send leaves its connection open, and the next Send of
// the same object goes over it when it is for the same server (scheme, host
// and port), the same STARTTLS rule, CA file, login and password: the mail
// then goes out with MAIL FROM at once, with no new greeting, TLS
// handshake, certificate check or AUTH (the certificate was checked when
// the connection was made, under the same rules). Anything else closes it
// and makes a new one. A kept connection is used again only while libcurl
// finds it alive and it has been idle for at most 60 s; when the server
// turns out to have closed it at the first command of the mail (no reply,
// or 421), the Send makes a new connection once, since nothing of the mail
// was taken, within the same bound on its time as the first try. A Send
// that fails leaves no connection open. The SIZE limit of a kept connection
// is the one its EHLO announced. The object keeps, for as long as it keeps
// the connection, a copy of the password it logged in with (wiped when it
// goes). Destroying the object says QUIT and closes the connection.
//
// Threading: one Send at a time per object (its connection); separate
// objects may send at the same time on any threads. libcurl's global set-up
// is done once per process on first use.
#pragma once

#include <memory>
#include <string>

#include "foundation/Chaine.h"
#include "platform/tesmo/backend/MailTransport.h"

namespace EMapi {

class SmtpTransport : public MailTransport {
public:
    SmtpTransport();
    ~SmtpTransport() override;
    SmtpTransport(const SmtpTransport&) = delete;
    SmtpTransport& operator=(const SmtpTransport&) = delete;

    bool Send(const MapiManager& provider, const MailCredentials& who, const Envelope& envelope,
              const std::string& messagePath, pylo::Chaine& error_r,
              SizeLimit* limit_r = nullptr) override;

    // Why address cannot go into a MAIL FROM or RCPT TO command, or empty
    // when it can (exposed for the tests).
    static pylo::Chaine AddressProblem(const pylo::Chaine& address);

private:
    struct Connection;
    std::unique_ptr<Connection> kept_;
};

}  // namespace EMapi
