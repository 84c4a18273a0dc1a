#include "platform/tesmo/pop3/Pop3Store.h"
#include "foundation/WriteAll.h"

#include <libetpan/libetpan.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/tesmo/backend/BearerSasl.h"
#include "platform/tesmo/backend/SigpipeGuard.h"
#include "platform/tesmo/network/NetworkStream.h"
#include "platform/tesmo/pop3/Pop3DotDecoder.h"

namespace EMapi {

namespace {

bool SendLine(mailstream* stream, const std::string& line) {
    return mailstream_write(stream, line.data(), line.size()) ==
               static_cast<ssize_t>(line.size()) &&
           mailstream_flush(stream) == 0;
}

// A decimal number of at most digits digits, and its end in text.
bool ParseNumber(std::string_view text, std::size_t& at, std::size_t digits,
                 std::uint64_t& value_r) {
    const std::size_t start = at;
    value_r = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < digits) {
        value_r = value_r * 10 + static_cast<std::uint64_t>(text[at] - '0');
        ++at;
    }
    return at > start && (at == text.size() || text[at] < '0' || text[at] > '9');
}

bool SkipBlanks(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at > start;
}

// "<number> <rest>" with number in 1..2^32-1 and rest not empty (trailing
// blanks left out); false for any other line.
bool SplitNumbered(std::string_view line, unsigned int& number_r, std::string_view& rest_r) {
    std::size_t at = 0;
    std::uint64_t number = 0;
    if (!ParseNumber(line, at, 10, number) || number > 0xFFFFFFFFull || !SkipBlanks(line, at)) {
        return false;
    }
    rest_r = line.substr(at);
    while (!rest_r.empty() && (rest_r.back() == ' ' || rest_r.back() == '\t')) {
        rest_r.remove_suffix(1);
    }
    number_r = static_cast<unsigned int>(number);
    return !rest_r.empty();
}

// A scan listing's size: digits, then nothing or a blank (RFC 1939 leaves
// room for more after it).
bool ParseSize(std::string_view text, std::uint64_t& size_r) {
    std::size_t at = 0;
    return ParseNumber(text, at, 19, size_r) && (at == text.size() || SkipBlanks(text, at));
}

// A UIDL: RFC 1939 allows the bytes 0x21 to 0x7E.
bool IsUidl(std::string_view text) {
    for (const char c : text) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return !text.empty();
}

}  // namespace

Pop3Store::~Pop3Store() {
    Close();
}

void Pop3Store::BeginStep(std::size_t maxAnswer, std::size_t maxLine) {
    if (pop3_ != nullptr && pop3_->pop3_stream != nullptr) {
        NetworkStream::BeginStep(pop3_->pop3_stream, provider_.Timeout(), {maxLine, maxAnswer});
    }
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
    const std::string refusal =
        pop3_ != nullptr ? NetworkStream::Refusal(pop3_->pop3_stream) : std::string();
    if (!refusal.empty()) return Lost(what, refusal, error_r);
    std::string why;
    if (r != MAILPOP3_ERROR_STREAM && r != MAILPOP3_ERROR_MEMORY && pop3_ != nullptr &&
        NetworkStream::PeerClosed(pop3_->pop3_stream)) {
        r = MAILPOP3_ERROR_STREAM;  // the end of a clear connection reads as an empty line
    }
    if (r == MAILPOP3_ERROR_STREAM) {
        why = what + " failed: " + NoAnswer();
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

std::string Pop3Store::NoAnswer() const {
    const std::string refusal =
        pop3_ != nullptr ? NetworkStream::Refusal(pop3_->pop3_stream) : std::string();
    if (!refusal.empty()) return refusal;
    return "the connection was lost, or the server did not answer within " +
           std::to_string(provider_.Timeout()) + " s";
}

bool Pop3Store::Lost(const std::string& what, const std::string& why, pylo::Chaine& error_r) {
    Drop();
    return Fail(error_r, what + " failed: " + why);
}

bool Pop3Store::ReadLine(const std::string& what, std::string& line_r, pylo::Chaine& error_r) {
    line_r.clear();
    mailstream* stream = pop3_->pop3_stream;
    for (;;) {
        // What the stream holds, or one read of the connection.
        const ssize_t available = mailstream_feed_read_buffer(stream);
        if (available <= 0) return Lost(what, NoAnswer(), error_r);
        const char* data = stream->read_buffer;
        const auto* end =
            static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(available)));
        const std::size_t take = end != nullptr ? static_cast<std::size_t>(end - data) + 1
                                                : static_cast<std::size_t>(available);
        if (line_r.size() + take > kMaxLine) {
            return Lost(what,
                        "the server sent a line longer than " + std::to_string(kMaxLine) + " bytes",
                        error_r);
        }
        const std::size_t at = line_r.size();
        line_r.resize(at + take);
        if (mailstream_read(stream, line_r.data() + at, take) != static_cast<ssize_t>(take)) {
            return Lost(what, NoAnswer(), error_r);
        }
        if (end != nullptr) {
            line_r.pop_back();
            if (!line_r.empty() && line_r.back() == '\r') line_r.pop_back();
            return true;
        }
    }
}

Pop3Store::Outcome Pop3Store::Command(const std::string& command, const std::string& what,
                                      std::string& reply_r, pylo::Chaine& error_r) {
    reply_r.clear();
    if (!SendLine(pop3_->pop3_stream, command)) {
        const std::string refusal = NetworkStream::Refusal(pop3_->pop3_stream);
        Lost(what, refusal.empty() ? "the connection was lost" : refusal, error_r);
        return Outcome::Lost;
    }
    std::string status;
    if (!ReadLine(what, status, error_r)) return Outcome::Lost;
    if (status.rfind("+OK", 0) == 0) return Outcome::Ok;
    reply_r = NetworkStream::ReplyText(status.c_str(), password_);
    return Outcome::Refused;
}

bool Pop3Store::Ask(const std::string& command, const std::string& what, pylo::Chaine& error_r) {
    std::string reply;
    const Outcome outcome = Command(command, what, reply, error_r);
    if (outcome == Outcome::Refused) return Fail(error_r, what + " was refused: " + reply);
    return outcome == Outcome::Ok;
}

bool Pop3Store::ReadLines(const std::string& what,
                          const std::function<std::string(std::string_view)>& take,
                          pylo::Chaine& error_r) {
    std::string line;
    for (;;) {
        if (!ReadLine(what, line, error_r)) return false;
        if (line == ".") return true;
        const std::string refused =
            take(!line.empty() && line[0] == '.' ? std::string_view(line).substr(1) : line);
        if (!refused.empty()) {
            Drop();  // the rest of the answer is still on its way
            return Fail(error_r, refused);
        }
    }
}

bool Pop3Store::ReadData(const std::string& what,
                         const std::function<std::string(const std::string&)>& sink,
                         pylo::Chaine& error_r) {
    mailstream* stream = pop3_->pop3_stream;
    Pop3DotDecoder decoder;
    std::string input;
    std::string output;
    while (!decoder.Done()) {
        // Only what the stream has (or one read of it): asking for more than
        // is there would wait for bytes the server never sends after the end.
        const ssize_t available = mailstream_feed_read_buffer(stream);
        if (available <= 0) return Lost(what, NoAnswer(), error_r);
        input.resize(static_cast<std::size_t>(available));
        if (mailstream_read(stream, input.data(), input.size()) != available) {
            return Lost(what, NoAnswer(), error_r);
        }
        output.clear();
        const std::size_t used = decoder.Feed(input.data(), input.size(), output);
        // Nothing may follow the end of the reply: we sent one command.
        if (used != input.size())
            return Lost(what, "the server sent more than was asked for", error_r);
        const std::string refused = sink(output);
        if (!refused.empty()) {
            Drop();  // the rest of the reply is still on its way
            return Fail(error_r, refused);
        }
    }
    return true;
}

bool Pop3Store::Open(const MapiManager& provider, const MailCredentials& who,
                     const pylo::Chaine& /*mailbox*/, const std::string& privateDirectory,
                     pylo::Chaine& error_r) {
    Close();
    provider_ = provider;
    login_ = who.login;
    password_ = who.password;
    bearer_ = who.bearer;
    renewToken_ = who.bearer ? who.renewToken : nullptr;
    privateDirectory_ = privateDirectory;
    endpoint_ = NetworkStream::Endpoint(provider.Store());
    const MailUrl::Scheme scheme = provider.Store().GetScheme();
    const std::string problem = LoginDataProblem(who);
    if (scheme != MailUrl::Scheme::Pop3 && scheme != MailUrl::Scheme::Pop3s) {
        Fail(error_r, "the store is not a pop3:// or pop3s:// one");
    } else if (login_.IsEmpty()) {
        Fail(error_r, "POP3 needs a login, and none was given");
    } else if (!problem.empty()) {
        Fail(error_r, problem);
    } else if (Connect(error_r)) {
        open_ = true;
        return true;
    }
    password_ = {};
    return false;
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
    NetworkStream::BeginStep(stream, timeout, {kMaxLine, kMaxShortAnswer});
    int r = mailpop3_connect(pop3_, stream);  // owns the stream from here on
    if (r != MAILPOP3_NO_ERROR) {
        const std::string refusal = NetworkStream::Refusal(stream);
        if (pop3_->pop3_stream == nullptr) mailstream_close(stream);
        if (!refusal.empty()) return Fail(error_r, "the greeting failed: " + refusal);
        return r == MAILPOP3_ERROR_UNAUTHORIZED
                   ? Fail(error_r, "no POP3 greeting (the server did not answer within " +
                                       std::to_string(timeout) + " s, or refused)")
                   : CommandFailed(r, "the greeting", error_r);
    }

    if (!implicitTls) {
        bool offersStls = false;
        clist* capabilities = nullptr;
        BeginStep(kMaxShortAnswer);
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
        // A CAPA cut short by a bound reads as refused to libetpan.
        if (!NetworkStream::Refusal(pop3_->pop3_stream).empty()) {
            return CommandFailed(MAILPOP3_ERROR_STREAM, "CAPA", error_r);
        }
        if (offersStls) {
            BeginStep(kMaxShortAnswer);  // the command and the handshake
            r = mailpop3_stls(pop3_);
            if (r == MAILPOP3_ERROR_SSL) {
                // libetpan's own check: bytes after "+OK" came in clear.
                return Fail(error_r, "the server sent unprotected data after accepting STLS");
            }
            if (r != MAILPOP3_NO_ERROR) return CommandFailed(r, "STLS", error_r);
            if (!NetworkStream::StartTls(pop3_->pop3_stream, host, provider_.CaFile(), why)) {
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
    return LogIn(error_r) && ReadListing(error_r);
}

// AUTH with the mechanism the server's SASL capability names (RFC 5034).
bool Pop3Store::LogInWithToken(pylo::Chaine& error_r) {
    BeginStep(kMaxShortAnswer);
    clist* capabilities = nullptr;
    const int r = mailpop3_capa(pop3_, &capabilities);
    if (r == MAILPOP3_ERROR_STREAM) return CommandFailed(r, "CAPA", error_r);
    std::vector<std::string> names;
    if (r == MAILPOP3_NO_ERROR && capabilities != nullptr) {
        for (clistiter* it = clist_begin(capabilities); it != nullptr; it = clist_next(it)) {
            auto* capa = static_cast<struct mailpop3_capa*>(clist_content(it));
            if (capa->cap_name == nullptr || ::strcasecmp(capa->cap_name, "SASL") != 0 ||
                capa->cap_param == nullptr) {
                continue;
            }
            for (clistiter* p = clist_begin(capa->cap_param); p != nullptr; p = clist_next(p)) {
                names.emplace_back(static_cast<const char*>(clist_content(p)));
            }
        }
    }
    if (capabilities != nullptr) mailpop3_capa_resp_free(capabilities);
    if (!NetworkStream::Refusal(pop3_->pop3_stream).empty()) {
        return CommandFailed(MAILPOP3_ERROR_STREAM, "CAPA", error_r);
    }
    const BearerSasl::Mechanism mechanism =
        BearerSasl::Pick(std::vector<std::string_view>(names.begin(), names.end()));
    if (mechanism == BearerSasl::Mechanism::None) {
        return Fail(error_r,
                    "the server offers no login with an OAuth 2.0 token (SASL OAUTHBEARER or "
                    "XOAUTH2); nothing was sent");
    }
    BeginStep(kMaxShortAnswer);
    std::string command = std::string("AUTH ") + BearerSasl::Name(mechanism) + " ";
    command += BearerSasl::InitialResponse(
        mechanism, std::string_view(login_.Text(), login_.Length()), password_);
    command += "\r\n";
    const bool sent = SendLine(pop3_->pop3_stream, command);
    ::explicit_bzero(command.data(), command.size());
    if (!sent) {
        const std::string refusal = NetworkStream::Refusal(pop3_->pop3_stream);
        Lost("the login", refusal.empty() ? "the connection was lost" : refusal, error_r);
        return false;
    }
    std::string status;
    if (!ReadLine("the login", status, error_r)) return false;
    if (status.rfind("+OK", 0) == 0) return true;
    if (status.rfind("+", 0) == 0) {
        // A challenge holding the server's status: the exchange is ended,
        // and the refusal follows.
        std::string reply;
        const Outcome outcome = Command(std::string(BearerSasl::AbortResponse(mechanism)) + "\r\n",
                                        "the login", reply, error_r);
        if (outcome == Outcome::Lost) return false;
        return Fail(error_r,
                    "the login with a token was refused" + (reply.empty() ? "" : ": " + reply));
    }
    const std::string reply = NetworkStream::ReplyText(status.c_str(), password_);
    return Fail(error_r,
                "the login with a token was refused" + (reply.empty() ? "" : ": " + reply));
}

bool Pop3Store::LogIn(pylo::Chaine& error_r) {
    if (bearer_) return LogInWithToken(error_r);
    BeginStep(kMaxShortAnswer);
    std::string reply;
    Outcome outcome = Command("USER " + std::string(login_.Text(), login_.Length()) + "\r\n",
                              "the login", reply, error_r);
    if (outcome == Outcome::Ok) {
        std::string command = "PASS ";
        command.append(password_).append("\r\n");
        outcome = Command(command, "the login", reply, error_r);
        ::explicit_bzero(command.data(), command.size());
    }
    if (outcome == Outcome::Refused) {
        return Fail(error_r, "the login was refused" + (reply.empty() ? "" : ": " + reply));
    }
    return outcome == Outcome::Ok;
}

bool Pop3Store::ReadListing(pylo::Chaine& error_r) {
    // The lines are checked as they come, and only what they say is kept:
    // a LIST answer may hold up to kMaxListing bytes of them.
    std::vector<Message> listed;
    BeginStep(kMaxListing);
    if (!Ask("LIST\r\n", "LIST", error_r) ||
        !ReadLines(
            "LIST",
            [&](std::string_view line) {
                unsigned int number = 0;
                std::string_view rest;
                std::uint64_t size = 0;
                if (!SplitNumbered(line, number, rest) || !ParseSize(rest, size)) {
                    return "the LIST answer holds a line that is not \"<number> <size>\": \"" +
                           NetworkStream::ReplyText(std::string(line).c_str(), password_) + "\"";
                }
                listed.push_back(Message{number, size});
                return std::string();
            },
            error_r)) {
        return false;
    }
    // Every mail of the session, by message number: LIST must give 1 to n.
    const std::size_t count = listed.size();
    std::vector<bool> seen(count, false);
    for (const Message& message : listed) {
        const unsigned int number = message.number;
        if (number == 0 || number > count) {
            return Fail(error_r, "the LIST answer does not number the mails 1 to " +
                                     std::to_string(count) + ": it names mail " +
                                     std::to_string(number));
        }
        if (seen[number - 1]) {
            return Fail(error_r, "the LIST answer names mail " + std::to_string(number) + " twice");
        }
        seen[number - 1] = true;
    }
    std::sort(listed.begin(), listed.end(),
              [](const Message& a, const Message& b) { return a.number < b.number; });
    const std::vector<Message>& byNumber = listed;

    std::string reply;
    BeginStep(kMaxListing);
    const Outcome outcome = Command("UIDL\r\n", "UIDL", reply, error_r);
    if (outcome == Outcome::Refused) {
        return Fail(error_r, "the server gives no UIDL, so mails have no stable identifier");
    }
    std::vector<std::string> uidls(count);
    if (outcome == Outcome::Lost ||
        !ReadLines(
            "UIDL",
            [&](std::string_view line) {
                unsigned int number = 0;
                std::string_view uidl;
                if (!SplitNumbered(line, number, uidl)) {
                    return "the UIDL answer holds a line that is not \"<number> <uidl>\": \"" +
                           NetworkStream::ReplyText(std::string(line).c_str(), password_) + "\"";
                }
                const std::string mail = "mail " + std::to_string(number);
                if (number == 0 || number > count) {
                    return "the UIDL answer names " + mail + ", which LIST does not give";
                }
                if (!uidls[number - 1].empty()) return "the UIDL answer names " + mail + " twice";
                if (!IsUidl(uidl)) {
                    return "the UIDL answer gives " + mail + " \"" +
                           NetworkStream::ReplyText(std::string(uidl).c_str(), password_) +
                           "\", which is not a UIDL";
                }
                uidls[number - 1] = uidl;
                return std::string();
            },
            error_r)) {
        return false;
    }
    order_.clear();
    messages_.clear();
    for (std::size_t i = 0; i < count; ++i) {
        if (uidls[i].empty()) {
            return Fail(error_r, "the server gives no UIDL for mail " + std::to_string(i + 1));
        }
        if (!messages_.emplace(uidls[i], byNumber[i]).second) {
            return Fail(error_r, "the server gives the same UIDL to two mails");
        }
        order_.push_back(uidls[i]);
    }
    return true;
}

bool Pop3Store::EnsureSession(pylo::Chaine& error_r) {
    if (!open_) return Fail(error_r, "not connected");
    return pop3_ != nullptr || Reconnect(error_r);
}

bool Pop3Store::Reconnect(pylo::Chaine& error_r) {
    if (renewToken_) {
        std::string_view token;
        if (!renewToken_(token, error_r)) return false;
        password_ = token;
    }
    return Connect(error_r);
}

bool Pop3Store::Quit(pylo::Chaine& error_r) {
    // Sent here rather than by mailpop3_quit, which reports success whatever
    // the server answered; the answer tells whether deletions were committed.
    BeginStep(kMaxShortAnswer);
    const bool ok = Ask("QUIT\r\n", "QUIT", error_r);
    Drop();
    return ok;
}

void Pop3Store::Close() {
    if (pop3_ != nullptr) {
        SigpipeGuard guard;
        BeginStep(kMaxShortAnswer);
        mailpop3_quit(pop3_);
    }
    Drop();
    open_ = false;
    password_ = {};
    renewToken_ = nullptr;
}

bool Pop3Store::Refresh(pylo::Chaine& error_r) {
    if (!open_) return Fail(error_r, "not connected");
    SigpipeGuard guard;
    if (pop3_ != nullptr && !Quit(error_r)) return false;
    return Reconnect(error_r);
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
            Reduce(entry);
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
    header_r.clear();
    std::string header;
    BeginStep(kMaxHeader, NetworkStream::kUnlimited);
    if (!Ask("TOP " + std::to_string(message.number) + " 0\r\n", "TOP", error_r) ||
        !ReadData(
            "TOP",
            [&header](const std::string& piece) {
                header += piece;
                return std::string();
            },
            error_r)) {
        return false;
    }
    header_r = std::move(header);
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
    const int fd = file_r.Fd();
    BeginStep(NetworkStream::kUnlimited, NetworkStream::kUnlimited);
    if (!Ask("RETR " + std::to_string(message.number) + "\r\n", "RETR", error_r) ||
        !ReadData(
            "RETR",
            [fd](const std::string& piece) {
                if (pylo::WriteAll(fd, piece.data(), piece.size())) return std::string();
                return "cannot write the mail to its temporary file: " +
                       std::string(std::strerror(errno));
            },
            error_r)) {
        file_r.Reset();
        return false;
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
    BeginStep(kMaxShortAnswer);
    return Ask("DELE " + std::to_string(message.number) + "\r\n", "DELE", error_r) && Quit(error_r);
}

}  // namespace EMapi
