#include "platform/tesmo/Pop3Store.h"

#include <libetpan/libetpan.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/tesmo/NetworkStream.h"
#include "platform/tesmo/Pop3DotDecoder.h"
#include "platform/tesmo/SigpipeGuard.h"

namespace EMapi {

namespace {

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SendLine(mailstream* stream, const std::string& line) {
    return mailstream_write(stream, line.data(), line.size()) ==
               static_cast<ssize_t>(line.size()) &&
           mailstream_flush(stream) == 0;
}

// Reads one status line; nullptr when the connection failed. The text lives
// in buffer.
const char* ReadStatus(mailstream* stream, MMAPString* buffer) {
    const char* line = mailstream_read_line_remove_eol(stream, buffer);
    if (line != nullptr && *line == '\0' && NetworkStream::PeerClosed(stream)) return nullptr;
    return line;
}

struct LineBuffer {
    MMAPString* text = mmap_string_new("");
    ~LineBuffer() {
        if (text != nullptr) mmap_string_free(text);
    }
};

}  // namespace

Pop3Store::~Pop3Store() {
    Close();
}

bool Pop3Store::Fail(pylo::Chaine& error_r, const std::string& why) const {
    const std::string text = "POP3 server " + endpoint_ + ": " + why;
    error_r = pylo::Chaine(text.c_str(), static_cast<std::uint32_t>(text.size()));
    return false;
}

void Pop3Store::Drop() {
    if (pop3_ != nullptr) {
        // mailpop3_free would send QUIT and wait for its answer, also on a
        // connection that is gone. A state that is neither "authorization" nor
        // "transaction" makes mailpop3_quit skip straight to its cleanup (close
        // the stream, free the message table).
        pop3_->pop3_state = -1;
        mailpop3_quit(pop3_);
        mailpop3_free(pop3_);
    }
    pop3_ = nullptr;
    order_.clear();
    messages_.clear();
}

bool Pop3Store::CommandFailed(int r, const std::string& what, pylo::Chaine& error_r) {
    std::string why;
    if (r != MAILPOP3_ERROR_STREAM && r != MAILPOP3_ERROR_MEMORY && pop3_ != nullptr &&
        NetworkStream::PeerClosed(pop3_->pop3_stream)) {
        r = MAILPOP3_ERROR_STREAM;  // the end of a clear connection reads as an empty line
    }
    if (r == MAILPOP3_ERROR_STREAM) {
        why = what + " failed: the connection was lost, or the server did not answer within " +
              std::to_string(provider_.Timeout()) + " s";
        Drop();
    } else if (r == MAILPOP3_ERROR_MEMORY) {
        why = what + " failed: out of memory";
    } else {
        const std::string reply =
            NetworkStream::ReplyText(pop3_ != nullptr ? pop3_->pop3_response : nullptr, password_);
        why = what + " was refused" + (reply.empty() ? std::string() : ": " + reply);
    }
    return Fail(error_r, why);
}

bool Pop3Store::Open(const MapiManager& provider, const MailCredentials& who,
                     const pylo::Chaine& /*mailbox*/, const std::string& privateDirectory,
                     pylo::Chaine& error_r) {
    Close();
    provider_ = provider;
    login_ = who.login;
    password_ = who.password;
    privateDirectory_ = privateDirectory;
    endpoint_ = NetworkStream::Endpoint(provider.Store());
    const MailUrl::Scheme scheme = provider.Store().GetScheme();
    if (scheme != MailUrl::Scheme::Pop3 && scheme != MailUrl::Scheme::Pop3s) {
        return Fail(error_r, "the store is not a pop3:// or pop3s:// one");
    }
    if (login_.IsEmpty()) return Fail(error_r, "POP3 needs a login, and none was given");
    if (!Connect(error_r)) {
        password_ = {};
        return false;
    }
    open_ = true;
    return true;
}

bool Pop3Store::Connect(pylo::Chaine& error_r) {
    SigpipeGuard guard;
    if (ConnectSession(error_r)) return true;
    Drop();
    return false;
}

bool Pop3Store::ConnectSession(pylo::Chaine& error_r) {
    const MailUrl& url = provider_.Store();
    const bool implicitTls = url.GetScheme() == MailUrl::Scheme::Pop3s;
    const std::uint32_t timeout = provider_.Timeout();
    const std::string host = NetworkStream::BareHost(url);
    std::string why;
    mailstream* stream = NetworkStream::Open(host, url.EffectivePort(), implicitTls,
                                             provider_.CaFile(), timeout, why);
    if (stream == nullptr) return Fail(error_r, why);
    pop3_ = mailpop3_new(0, nullptr);
    if (pop3_ == nullptr) {
        mailstream_close(stream);
        return Fail(error_r, "out of memory");
    }
    mailpop3_set_timeout(pop3_, static_cast<time_t>(timeout));
    int r = mailpop3_connect(pop3_, stream);  // owns the stream from here on
    if (r != MAILPOP3_NO_ERROR) {
        if (pop3_->pop3_stream == nullptr) mailstream_close(stream);
        return r == MAILPOP3_ERROR_UNAUTHORIZED
                   ? Fail(error_r, "no POP3 greeting (the server did not answer within " +
                                       std::to_string(timeout) + " s, or refused)")
                   : CommandFailed(r, "the greeting", error_r);
    }

    if (!implicitTls) {
        bool offersStls = false;
        clist* capabilities = nullptr;
        r = mailpop3_capa(pop3_, &capabilities);
        if (r == MAILPOP3_ERROR_STREAM) return CommandFailed(r, "CAPA", error_r);
        if (r == MAILPOP3_NO_ERROR && capabilities != nullptr) {
            for (clistiter* it = clist_begin(capabilities); it != nullptr; it = clist_next(it)) {
                auto* capa = static_cast<struct mailpop3_capa*>(clist_content(it));
                if (capa->cap_name != nullptr && ::strcasecmp(capa->cap_name, "STLS") == 0) {
                    offersStls = true;
                }
            }
        }
        if (capabilities != nullptr) mailpop3_capa_resp_free(capabilities);
        if (offersStls) {
            r = mailpop3_stls(pop3_);
            if (r != MAILPOP3_NO_ERROR) return CommandFailed(r, "STLS", error_r);
            if (!NetworkStream::StartTls(pop3_->pop3_stream, host, provider_.CaFile(), timeout,
                                         why)) {
                return Fail(error_r, why);
            }
        } else if (provider_.StartTlsMode() == MapiManager::StartTls::Required) {
            return Fail(error_r,
                        "the server does not offer STLS, which this provider requires; "
                        "nothing was sent in clear");
        } else if (!password_.empty()) {
            // Optional STLS still never lets a password go out in clear.
            return Fail(error_r,
                        "the server does not offer STLS, and a password is never sent in "
                        "clear; nothing was sent");
        }
    }

    r = mailpop3_user(pop3_, login_.Text());
    if (r == MAILPOP3_NO_ERROR) {
        std::string password(password_);
        r = mailpop3_pass(pop3_, password.c_str());
        ::explicit_bzero(password.data(), password.size());
    }
    if (r == MAILPOP3_ERROR_BAD_USER || r == MAILPOP3_ERROR_BAD_PASSWORD) {
        const std::string reply = NetworkStream::ReplyText(pop3_->pop3_response, password_);
        return Fail(error_r, "the login was refused" + (reply.empty() ? "" : ": " + reply));
    }
    if (r != MAILPOP3_NO_ERROR) return CommandFailed(r, "the login", error_r);

    carray* table = nullptr;
    r = mailpop3_list(pop3_, &table);
    if (r != MAILPOP3_NO_ERROR) return CommandFailed(r, "LIST", error_r);
    order_.clear();
    messages_.clear();
    for (unsigned int i = 0; table != nullptr && i < carray_count(table); ++i) {
        auto* info = static_cast<mailpop3_msg_info*>(carray_get(table, i));
        if (info->msg_uidl == nullptr) {
            // libetpan ignores a failed UIDL and leaves the identifiers empty.
            return Fail(error_r, "the server gives no UIDL, so mails have no stable identifier");
        }
        std::string uidl(info->msg_uidl);
        if (messages_.count(uidl) != 0) {
            return Fail(error_r, "the server gives the same UIDL to two mails");
        }
        messages_[uidl] = Message{info->msg_index, info->msg_size};
        order_.push_back(std::move(uidl));
    }
    return true;
}

bool Pop3Store::EnsureSession(pylo::Chaine& error_r) {
    if (!open_) return Fail(error_r, "not connected");
    return pop3_ != nullptr || Connect(error_r);
}

bool Pop3Store::Quit(pylo::Chaine& error_r) {
    // Sent here rather than by mailpop3_quit, which reports success whatever
    // the server answered; the answer tells whether deletions were committed.
    LineBuffer line;
    bool ok = SendLine(pop3_->pop3_stream, "QUIT\r\n");
    const char* status = ok ? ReadStatus(pop3_->pop3_stream, line.text) : nullptr;
    std::string reply = NetworkStream::ReplyText(status, password_);
    Drop();
    if (status == nullptr) {
        return Fail(error_r,
                    "QUIT failed: the connection was lost, or the server did not "
                    "answer within " +
                        std::to_string(provider_.Timeout()) + " s");
    }
    if (std::strncmp(status, "+OK", 3) != 0) return Fail(error_r, "QUIT was refused: " + reply);
    return true;
}

void Pop3Store::Close() {
    if (pop3_ != nullptr) {
        SigpipeGuard guard;
        mailpop3_quit(pop3_);
    }
    Drop();
    open_ = false;
    password_ = {};
}

bool Pop3Store::Refresh(pylo::Chaine& error_r) {
    if (!open_) return Fail(error_r, "not connected");
    SigpipeGuard guard;
    if (pop3_ != nullptr && !Quit(error_r)) return false;
    return Connect(error_r);
}

bool Pop3Store::List(std::vector<StoreEntry>& entries_r, bool withHeaders, pylo::Chaine& error_r) {
    entries_r.clear();
    SigpipeGuard guard;
    if (!EnsureSession(error_r)) return false;
    std::vector<StoreEntry> entries;
    entries.reserve(order_.size());
    for (const std::string& uidl : order_) {
        const Message& message = messages_[uidl];
        StoreEntry entry;
        entry.id = pylo::Chaine(uidl.c_str(), static_cast<std::uint32_t>(uidl.size()));
        entry.size = message.size;
        if (withHeaders) {
            if (!Top(message, entry.header, error_r)) {
                // A mail that another client removed meanwhile is refused
                // alone ("-ERR Message 4 expunged"): the list goes on without
                // it. A lost connection ends the list.
                if (pop3_ == nullptr || !open_) return false;
                continue;
            }
            entry.hasHeader = true;
        }
        entries.push_back(std::move(entry));
    }
    entries_r = std::move(entries);
    return true;
}

bool Pop3Store::Find(const pylo::Chaine& id, Message& message_r, pylo::Chaine& error_r) {
    auto it = messages_.find(std::string(id.Text(), id.Length()));
    if (it == messages_.end()) {
        return Fail(error_r, "there is no mail " + NetworkStream::ReplyText(id.Text(), {}));
    }
    message_r = it->second;
    return true;
}

bool Pop3Store::Top(const Message& message, std::string& header_r, pylo::Chaine& error_r) {
    char* text = nullptr;
    std::size_t length = 0;
    const int r = mailpop3_top(pop3_, message.number, 0, &text, &length);
    if (r != MAILPOP3_NO_ERROR) return CommandFailed(r, "TOP", error_r);
    header_r.assign(text, length);
    mailpop3_top_free(text);
    return true;
}

bool Pop3Store::FetchHeader(const pylo::Chaine& id, std::string& header_r, pylo::Chaine& error_r) {
    header_r.clear();
    SigpipeGuard guard;
    Message message;
    return EnsureSession(error_r) && Find(id, message, error_r) && Top(message, header_r, error_r);
}

bool Pop3Store::FetchMessage(const pylo::Chaine& id, MessageFile& file_r, pylo::Chaine& error_r) {
    file_r.Reset();
    SigpipeGuard guard;
    Message message;
    if (!EnsureSession(error_r) || !Find(id, message, error_r)) return false;
    if (!file_r.CreateTemporary(privateDirectory_, error_r)) return false;

    mailstream* stream = pop3_->pop3_stream;
    LineBuffer line;
    const char* status = nullptr;
    if (SendLine(stream, "RETR " + std::to_string(message.number) + "\r\n")) {
        status = ReadStatus(stream, line.text);
    }
    const std::string lost = "the connection was lost, or the server did not answer within " +
                             std::to_string(provider_.Timeout()) + " s";
    if (status == nullptr) {
        file_r.Reset();
        Drop();
        return Fail(error_r, "RETR failed: " + lost);
    }
    if (std::strncmp(status, "+OK", 3) != 0) {
        const std::string reply = NetworkStream::ReplyText(status, password_);
        file_r.Reset();
        return Fail(error_r, "RETR was refused: " + reply);
    }
    Pop3DotDecoder decoder;
    std::string input;
    std::string output;
    while (!decoder.Done()) {
        // Only what the stream has (or one read of it): asking for more than
        // is there would wait for bytes the server never sends after the end.
        const ssize_t available = mailstream_feed_read_buffer(stream);
        if (available <= 0) {
            file_r.Reset();
            Drop();
            return Fail(error_r, "RETR failed: " + lost);
        }
        input.resize(static_cast<std::size_t>(available));
        const ssize_t got = mailstream_read(stream, input.data(), input.size());
        if (got != available) {
            file_r.Reset();
            Drop();
            return Fail(error_r, "RETR failed: " + lost);
        }
        output.clear();
        const std::size_t used = decoder.Feed(input.data(), input.size(), output);
        if (used != input.size()) {
            // Nothing may follow the end of the reply: we sent one command.
            file_r.Reset();
            Drop();
            return Fail(error_r, "RETR failed: the server sent more than the mail");
        }
        if (!WriteAll(file_r.Fd(), output.data(), output.size())) {
            const std::string reason = std::strerror(errno);
            file_r.Reset();
            Drop();  // the rest of the reply is still on its way
            return Fail(error_r, "cannot write the mail to its temporary file: " + reason);
        }
    }
    if (!file_r.FinishWriting()) {
        file_r.Reset();
        return Fail(error_r, "cannot write the mail to its temporary file");
    }
    return true;
}

bool Pop3Store::MarkRead(const pylo::Chaine& id, pylo::Chaine& error_r) {
    SigpipeGuard guard;
    Message message;
    return EnsureSession(error_r) && Find(id, message, error_r);
}

bool Pop3Store::Delete(const pylo::Chaine& id, pylo::Chaine& error_r) {
    SigpipeGuard guard;
    Message message;
    if (!EnsureSession(error_r) || !Find(id, message, error_r)) return false;
    const int r = mailpop3_dele(pop3_, message.number);
    if (r != MAILPOP3_NO_ERROR) return CommandFailed(r, "DELE", error_r);
    return Quit(error_r);
}

}  // namespace EMapi
