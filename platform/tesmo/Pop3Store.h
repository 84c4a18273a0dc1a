// Pop3Store: the mailbox of a POP3 server as a MailStore, on libetpan's
// mailpop3.
//
// A session (in the POP3 sense) is made as ImapStore makes one: pop3s://
// starts TLS at once; pop3:// asks CAPA and sends STLS when offered. When the
// server does not offer it, StartTls::Required fails before USER/PASS and
// StartTls::Optional goes on in clear, but only when there is no password
// to send: a password never goes out in clear, whatever the mode. The certificate is checked
// (TlsVerifier) right after each handshake. Then USER/PASS, and UIDL + LIST
// give every mail's identifier (its UIDL), size and message number for this
// session; a server without UIDL is refused.
//
//   List          the UIDL/LIST of the session, in the server's order; with
//                 withHeaders, one TOP <n> 0 per mail (POP3 has no batch and
//                 libetpan's mailpop3 sends one command at a time); a mail
//                 whose TOP is refused (another client removed it meanwhile)
//                 is left out
//   FetchHeader   TOP <n> 0
//   FetchMessage  RETR <n>, written to a temporary file in the private
//                 directory while it arrives (see below)
//   MarkRead      checks that the mail is there; POP3 keeps no read flag
//   Delete        DELE <n>, then QUIT, which commits it: when Delete returns
//                 true the server has removed the mail. The next call opens a
//                 new session (and new message numbers) first.
//   Refresh       QUIT and a new session: POP3 shows new mail only to a new one
// Message numbers never outlive the session whose UIDL gave them.
//
// libetpan's mailpop3_retr holds the whole mail in memory (an MMAPString) and
// its mailpop3_quit reports success whatever the server answered. So RETR and
// the committing QUIT are sent here over the session's own mailstream, RETR
// read with Pop3DotDecoder in pieces of at most the stream's buffer; every
// other command goes through mailpop3.
//
// The credentials given to Open are used again for the sessions made later
// (after Delete and Refresh): the login is copied, the password is kept only
// as the view the caller gave, which must stay valid until Close (the
// session's protected copy); it is never copied, logged or put in a text.
//
// Errors: false with a sentence starting "POP3 server <host>:<port>: ". A
// lost connection ends the POP3 session; the next call makes a new one. Every
// wait has the provider's timeout; every call runs under a SigpipeGuard.
//
// Threading: one thread at a time (the session's).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tesmo/MailStore.h"

typedef struct mailpop3 mailpop3;

namespace EMapi {

class Pop3Store : public MailStore {
public:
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
        std::uint32_t size = 0;
    };

    bool Fail(pylo::Chaine& error_r, const std::string& why) const;
    bool CommandFailed(int r, const std::string& what, pylo::Chaine& error_r);
    bool Connect(pylo::Chaine& error_r);
    bool ConnectSession(pylo::Chaine& error_r);
    bool EnsureSession(pylo::Chaine& error_r);
    bool Find(const pylo::Chaine& id, Message& message_r, pylo::Chaine& error_r);
    bool Top(const Message& message, std::string& header_r, pylo::Chaine& error_r);
    bool Quit(pylo::Chaine& error_r);
    void Drop();

    MapiManager provider_;
    pylo::Chaine login_;
    std::string_view password_;
    std::string privateDirectory_;
    std::string endpoint_;
    bool open_ = false;
    mailpop3* pop3_ = nullptr;
    std::vector<std::string> order_;           // UIDLs in the server's order
    std::map<std::string, Message> messages_;  // by UIDL
};

}  // namespace EMapi
