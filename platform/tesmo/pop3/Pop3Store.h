// Pop3Store: the mailbox of a POP3 server as a MailStore, on libetpan's
// mailpop3 and stream layer.
//
// Open refuses login data holding CR, LF or NUL before it connects
// (LoginDataProblem, MailCredentials.h). A session (in the POP3 sense) is
// made as ImapStore makes one: pop3s:// starts TLS at once; pop3:// asks
// CAPA and sends STLS when offered. When the server does not offer it,
// StartTls::Required fails before USER/PASS and StartTls::Optional goes on in
// clear, but only when there is no password to send: a password never goes
// out in clear, whatever the mode. A server that sends anything in clear
// after accepting STLS is refused. The certificate is checked (TlsVerifier)
// right after each handshake. Then USER/PASS, and LIST + UIDL give every
// mail's message number for this session, size and identifier (its UIDL).
//
// The LIST and UIDL answers are untrusted input whose numbers address mails:
// LIST must number the mails 1 to n, each once ("<number> <size>" lines);
// UIDL must give each of them one identifier of printable ASCII without
// blanks, and no two mails the same. Any other answer fails the logon with a
// sentence that names the fault; a server without UIDL is refused too.
//
//   List          the mails by message number; with withHeaders, one
//                 TOP <n> 0 per mail (POP3 has no batch); a mail whose TOP
//                 is refused (another client removed it meanwhile) is left
//                 out
//   FetchHeader   TOP <n> 0
//   FetchMessage  RETR <n>, written to a temporary file in the private
//                 directory while it arrives (see below)
//   MarkRead      checks that the mail is there; POP3 keeps no read flag
//   Delete        DELE <n>, then QUIT, which commits it: when Delete returns
//                 true the server has removed the mail. The next call opens a
//                 new session (and new message numbers) first.
//   Refresh       QUIT and a new session: POP3 shows new mail only to a new one
// Message numbers never outlive the session whose LIST gave them.
//
// Every command after STLS is sent and read here, over the session's own
// mailstream; mailpop3 reads only the greeting, CAPA and STLS and sends the
// QUIT of Close. libetpan's LIST reader writes its table at the numbers the
// server gives, unchecked (mail 0 writes before the table), its other
// commands look mails up in that table, its mailpop3_retr holds the whole
// mail in memory and its mailpop3_quit reports success whatever the server
// answered. Lines are read up to kMaxLine bytes (a longer one drops the
// connection); RETR and TOP are read with Pop3DotDecoder in pieces of at most
// the stream's buffer.
//
// Bounds (NetworkStream steps): each step ends within the provider's
// timeout (and a second more per 64 KiB it moved), however slowly the
// server sends: the connection (name, TCP, TLS),
// the greeting, CAPA, STLS with its handshake, the login (USER and PASS),
// LIST, UIDL, each TOP, each RETR (the whole mail), DELE, each QUIT (of
// Delete, Refresh and Close). No line may pass kMaxLine but those of TOP and
// RETR; no answer may pass kMaxShortAnswer, but LIST and UIDL (kMaxListing),
// TOP (kMaxHeader) and RETR (written to a file, not bounded but by the
// time). Going over fails the step with the bound in the text and drops the
// connection: libetpan's reader of the greeting and of CAPA would otherwise
// hold a line, or the whole answer, however long.
//
// The credentials given to Open are used again for the sessions made later
// (after Delete and Refresh): the login is copied, the password is kept only
// as the view the caller gave, which must stay valid until Close (the
// session's protected copy); it is never copied but into the PASS command
// (wiped after), logged or put in a text.
//
// Errors: false with a sentence starting "POP3 server <host>:<port>: ". A
// lost connection, or a bound gone over, ends the POP3 session; the next
// call makes a new one. Every call runs under a SigpipeGuard.
//
// Threading: one thread at a time (the session's).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tesmo/backend/MailStore.h"

typedef struct mailpop3 mailpop3;

namespace EMapi {

class Pop3Store : public MailStore {
public:
    // The longest line read from the server, its CR LF included.
    static constexpr std::size_t kMaxLine = 4096;
    // The largest answers (see above), CR LF included.
    static constexpr std::size_t kMaxShortAnswer = 64 * 1024;
    static constexpr std::size_t kMaxListing = 8 * 1024 * 1024;
    static constexpr std::size_t kMaxHeader = 1024 * 1024;

    Pop3Store() = default;
    ~Pop3Store() override;
    Pop3Store(const Pop3Store&) = delete;
    Pop3Store& operator=(const Pop3Store&) = delete;

    bool Open(const MapiManager& provider, const MailCredentials& who, const pylo::Chaine& mailbox,
              const std::string& privateDirectory, pylo::Chaine& error_r) override;
    void Close() override;
    bool IsOpen() const override { return open_; }
    bool Refresh(pylo::Chaine& error_r) override;
    bool List(std::vector<StoreEntry>& entries_r, bool withHeaders, pylo::Chaine& error_r) override;
    bool FetchHeader(const pylo::Chaine& id, std::string& header_r, pylo::Chaine& error_r) override;
    bool FetchMessage(const pylo::Chaine& id, MessageFile& file_r, pylo::Chaine& error_r) override;
    bool MarkRead(const pylo::Chaine& id, pylo::Chaine& error_r) override;
    bool Delete(const pylo::Chaine& id, pylo::Chaine& error_r) override;

private:
    struct Message {
        unsigned int number = 0;
        std::uint64_t size = 0;
    };
    // How a command went: Ok ("+OK"); Refused (anything else), the reply
    // kept; Lost (the connection is gone or out of step: dropped, error set).
    enum class Outcome { Ok, Refused, Lost };

    // Starts a step of the provider's timeout with these bounds.
    void BeginStep(std::size_t maxAnswer, std::size_t maxLine = kMaxLine);
    bool Fail(pylo::Chaine& error_r, const std::string& why) const;
    bool CommandFailed(int r, const std::string& what, pylo::Chaine& error_r);
    // Why a connection that gave nothing more failed: the bound it went
    // over, else a lost connection or the timeout.
    std::string NoAnswer() const;
    // Drops the connection and fails with "<what> failed: <why>".
    bool Lost(const std::string& what, const std::string& why, pylo::Chaine& error_r);
    // One line of the server's, CR LF removed; false when lost (dropped).
    bool ReadLine(const std::string& what, std::string& line_r, pylo::Chaine& error_r);
    // Sends command (CR LF included) and reads its status line.
    Outcome Command(const std::string& command, const std::string& what, std::string& reply_r,
                    pylo::Chaine& error_r);
    // Command, with a refusal failing as "<what> was refused: <reply>".
    bool Ask(const std::string& command, const std::string& what, pylo::Chaine& error_r);
    // The lines of a multi-line answer, dot-stuffing undone, up to ".",
    // handed to take one by one as they come; take returns an empty text, or
    // why it refuses the line (which fails the answer).
    bool ReadLines(const std::string& what,
                   const std::function<std::string(std::string_view)>& take, pylo::Chaine& error_r);
    // The data of a multi-line answer, handed to sink in pieces; sink returns
    // an empty text, or why it cannot take them.
    bool ReadData(const std::string& what,
                  const std::function<std::string(const std::string&)>& sink,
                  pylo::Chaine& error_r);
    bool Connect(pylo::Chaine& error_r);
    // Connect for a login after the first: with a token, a valid one first.
    bool Reconnect(pylo::Chaine& error_r);
    bool ConnectSession(pylo::Chaine& error_r);
    bool LogIn(pylo::Chaine& error_r);
    bool LogInWithToken(pylo::Chaine& error_r);
    bool ReadListing(pylo::Chaine& error_r);
    bool EnsureSession(pylo::Chaine& error_r);
    bool Find(const pylo::Chaine& id, Message& message_r, pylo::Chaine& error_r);
    bool Top(const Message& message, std::string& header_r, pylo::Chaine& error_r);
    bool Quit(pylo::Chaine& error_r);
    void Drop();

    MapiManager provider_;
    pylo::Chaine login_;
    std::string_view password_;
    bool bearer_ = false;  // password_ is an access token (SASL, not PASS)
    // MailCredentials::renewToken, asked before every login but the first.
    std::function<bool(std::string_view&, pylo::Chaine&)> renewToken_;
    std::string privateDirectory_;
    std::string endpoint_;
    bool open_ = false;
    mailpop3* pop3_ = nullptr;
    std::vector<std::string> order_;           // UIDLs by message number
    std::map<std::string, Message> messages_;  // by UIDL
};

}  // namespace EMapi
