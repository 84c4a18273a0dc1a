#include "platform/tesmo/imap/ImapStore.h"
#include "foundation/WriteAll.h"

#include <libetpan/libetpan.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "platform/tesmo/backend/BearerSasl.h"
#include "platform/tesmo/backend/SigpipeGuard.h"
#include "platform/tesmo/imap/ImapListingReader.h"
#include "platform/tesmo/network/NetworkStream.h"

namespace EMapi {

namespace {

// What one FETCH response said about one mail.
struct Fetched {
    std::uint32_t uid = 0;
    std::uint32_t size = 0;
    bool hasSize = false;
    bool seen = false;
    bool hasBody = false;  // a body section, NIL not counted
    std::string body;
};

// The mails a UID FETCH answered with, freed at scope exit.
struct FetchList {
    clist* list = nullptr;
    // mailimap_uid_fetch into list. When the server refuses, libetpan frees
    // the list it put in its result and leaves it there: none is kept then.
    int Fetch(mailimap* imap, mailimap_set* set, mailimap_fetch_type* type) {
        const int r = mailimap_uid_fetch(imap, set, type, &list);
        if (r != MAILIMAP_NO_ERROR) list = nullptr;
        return r;
    }
    ~FetchList() {
        if (list != nullptr) mailimap_fetch_list_free(list);
    }
};

Fetched Decode(const mailimap_msg_att* att) {
    Fetched out;
    for (clistiter* it = clist_begin(att->att_list); it != nullptr; it = clist_next(it)) {
        auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
        if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC && item->att_data.att_dyn != nullptr &&
            item->att_data.att_dyn->att_list != nullptr) {
            for (clistiter* f = clist_begin(item->att_data.att_dyn->att_list); f != nullptr;
                 f = clist_next(f)) {
                auto* flag = static_cast<mailimap_flag_fetch*>(clist_content(f));
                if (flag->fl_type == MAILIMAP_FLAG_FETCH_OTHER && flag->fl_flag != nullptr &&
                    flag->fl_flag->fl_type == MAILIMAP_FLAG_SEEN) {
                    out.seen = true;
                }
            }
        } else if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC &&
                   item->att_data.att_static != nullptr) {
            const mailimap_msg_att_static* s = item->att_data.att_static;
            switch (s->att_type) {
                case MAILIMAP_MSG_ATT_UID:
                    out.uid = s->att_data.att_uid;
                    break;
                case MAILIMAP_MSG_ATT_RFC822_SIZE:
                    out.size = s->att_data.att_rfc822_size;
                    out.hasSize = true;
                    break;
                case MAILIMAP_MSG_ATT_BODY_SECTION:
                    // NIL is no body: Dovecot answers so for a mail that
                    // another client expunged and that this connection was
                    // not told of yet. The mail is gone, and no empty mail.
                    if (s->att_data.att_body_section != nullptr &&
                        s->att_data.att_body_section->sec_body_part != nullptr) {
                        out.hasBody = true;
                        out.body.assign(s->att_data.att_body_section->sec_body_part,
                                        s->att_data.att_body_section->sec_length);
                    }
                    break;
                default:
                    break;
            }
        }
    }
    return out;
}

// The response for uid among what a UID FETCH returned (the server may add
// unsolicited responses for other mails).
bool FindUid(clist* list, std::uint32_t uid, Fetched& out_r) {
    if (list == nullptr) return false;
    for (clistiter* it = clist_begin(list); it != nullptr; it = clist_next(it)) {
        Fetched one = Decode(static_cast<mailimap_msg_att*>(clist_content(it)));
        if (one.uid == uid) {
            out_r = std::move(one);
            return true;
        }
    }
    return false;
}

bool ParseDecimal(const char* text, std::size_t length, std::uint32_t& value_r) {
    if (length == 0 || length > 10) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (value == 0 || value > 0xFFFFFFFFull) return false;
    value_r = static_cast<std::uint32_t>(value);
    return true;
}

// Puts bytes in front of what stream holds, as if they had not been read
// yet; false when they do not fit in its buffer.
bool PutBack(mailstream* stream, std::string_view bytes) {
    if (bytes.empty()) return true;
    if (bytes.size() > stream->buffer_max_size - stream->read_buffer_len) return false;
    std::memmove(stream->read_buffer + bytes.size(), stream->read_buffer, stream->read_buffer_len);
    std::memcpy(stream->read_buffer, bytes.data(), bytes.size());
    stream->read_buffer_len += bytes.size();
    return true;
}

// CAPABILITY as mailimap_capability sends and reads it, without the copy of
// the capabilities that it hands back: that copy reads a null pointer when
// the server named none (no CAPABILITY answer, or one naming none). The
// capabilities stay in the session's connection info, for HasCapability.
int Capability(mailimap* imap) {
    static constexpr char kCommand[] = "CAPABILITY\r\n";
    int r = mailimap_send_current_tag(imap);
    if (r != MAILIMAP_NO_ERROR) return r;
    if (mailstream_write(imap->imap_stream, kCommand, sizeof kCommand - 1) !=
            static_cast<ssize_t>(sizeof kCommand - 1) ||
        mailstream_flush(imap->imap_stream) == -1 || mailimap_read_line(imap) == nullptr) {
        return MAILIMAP_ERROR_STREAM;
    }
    mailimap_response* response = nullptr;
    r = mailimap_parse_response(imap, &response);
    if (r != MAILIMAP_NO_ERROR) return r;
    const int state = response->rsp_resp_done->rsp_data.rsp_tagged->rsp_cond_state->rsp_type;
    mailimap_response_free(response);
    return state == MAILIMAP_RESP_COND_STATE_OK ? MAILIMAP_NO_ERROR : MAILIMAP_ERROR_CAPABILITY;
}

// Whether the server's greeting has a PERMANENTFLAGS or BADCHARSET response
// code: libetpan's greeting parser reads a null pointer on the list of one,
// and no greeting has a use for either (they belong to a selected mailbox
// and to a search). The line is read into the stream's buffer, not taken
// from it: libetpan reads it next.
bool GreetingHasListCode(mailstream* stream) {
    mailstream_low* low = mailstream_get_low(stream);
    for (;;) {
        const std::size_t have = stream->read_buffer_len;
        if (std::memchr(stream->read_buffer, '\n', have) != nullptr ||
            have == stream->buffer_max_size) {
            break;
        }
        const ssize_t got =
            mailstream_low_read(low, stream->read_buffer + have, stream->buffer_max_size - have);
        if (got <= 0) break;  // libetpan's own read fails the same way
        stream->read_buffer_len += static_cast<std::size_t>(got);
    }
    // "* <status> [<code>" (libetpan takes more than one blank for one),
    // the code's name up to a blank or "]".
    const std::string_view line(stream->read_buffer, stream->read_buffer_len);
    if (line.substr(0, 2) != "* ") return false;
    const std::size_t status = line.find_first_not_of(' ', 2);
    const std::size_t afterStatus = line.find(' ', status == std::string_view::npos ? 2 : status);
    const std::size_t open = line.find_first_not_of(' ', afterStatus);
    if (afterStatus == std::string_view::npos || open == std::string_view::npos ||
        line[open] != '[') {
        return false;
    }
    const std::size_t start = open + 1;
    const std::size_t end = line.find_first_of(" ]\r\n", start);
    const std::string name(line.substr(start, end == std::string_view::npos ? 0 : end - start));
    return ::strcasecmp(name.c_str(), "PERMANENTFLAGS") == 0 ||
           ::strcasecmp(name.c_str(), "BADCHARSET") == 0;
}

mailimap_fetch_type* NewFetchType(std::initializer_list<mailimap_fetch_att*> atts) {
    mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
    for (mailimap_fetch_att* att : atts) mailimap_fetch_type_new_fetch_att_list_add(type, att);
    return type;
}

}  // namespace

ImapStore::~ImapStore() {
    Close();
}

void ImapStore::BeginStep(std::size_t maxAnswer, std::size_t maxLine) {
    if (imap_ != nullptr && imap_->imap_stream != nullptr) {
        NetworkStream::BeginStep(imap_->imap_stream, timeout_, {maxLine, maxAnswer});
    }
}

bool ImapStore::Fail(pylo::Chaine& error_r, const std::string& why) const {
    const std::string text = "IMAP server " + endpoint_ + ": " + why;
    error_r = pylo::Chaine(text.c_str(), static_cast<std::uint32_t>(text.size()));
    return false;
}

void ImapStore::Drop() {
    if (imap_ != nullptr) {
        // mailimap_free sends LOGOUT and waits for the answer while the stream
        // is there, which on a silent server costs a whole timeout more.
        if (imap_->imap_stream != nullptr) mailstream_close(imap_->imap_stream);
        imap_->imap_stream = nullptr;
        mailimap_free(imap_);
    }
    imap_ = nullptr;
    uidValidity_ = 0;
    highestListed_ = 0;
    listed_ = false;
    idling_ = false;
}

bool ImapStore::CommandFailed(int r, const std::string& what, pylo::Chaine& error_r) {
    const std::string refusal =
        imap_ != nullptr ? NetworkStream::Refusal(imap_->imap_stream) : std::string();
    if (!refusal.empty()) {
        // A bound went over: what is left of the answer is still on its way.
        Drop();
        return Fail(error_r, what + " failed: " + refusal);
    }
    std::string why;
    if (r == MAILIMAP_ERROR_PARSE && imap_ != nullptr &&
        NetworkStream::PeerClosed(imap_->imap_stream)) {
        r = MAILIMAP_ERROR_STREAM;  // the end of a clear connection reads as an empty line
    }
    switch (r) {
        case MAILIMAP_ERROR_STREAM:
            why = what + " failed: the connection was lost, or the server did not answer within " +
                  std::to_string(timeout_) + " s";
            Drop();
            break;
        case MAILIMAP_ERROR_PARSE:
            why = what + " failed: the server's reply cannot be understood";
            Drop();
            break;
        case MAILIMAP_ERROR_MEMORY:
            why = what + " failed: out of memory";
            break;
        default: {
            const std::string reply = NetworkStream::ReplyText(
                imap_ != nullptr ? imap_->imap_response : nullptr, password_);
            why = what + " was refused" + (reply.empty() ? std::string() : ": " + reply);
            break;
        }
    }
    return Fail(error_r, why);
}

bool ImapStore::CheckOpen(pylo::Chaine& error_r) const {
    if (imap_ != nullptr) return true;
    return Fail(error_r, "not connected");
}

bool ImapStore::ParseId(const pylo::Chaine& id, std::uint32_t& uid_r, pylo::Chaine& error_r) const {
    const char* text = id.Text();
    const char* dot = std::strchr(text, '.');
    std::uint32_t validity = 0;
    if (dot == nullptr || !ParseDecimal(text, static_cast<std::size_t>(dot - text), validity) ||
        !ParseDecimal(dot + 1, std::strlen(dot + 1), uid_r) ||
        static_cast<std::size_t>(id.Length()) != std::strlen(text)) {
        // Built by appending: GCC 12 at -O3 sees a false overlap (-Wrestrict)
        // in a chain of operator+ starting from a temporary.
        std::string why = "\"";
        why += NetworkStream::ReplyText(text, {});
        why += "\" is not an identifier of an IMAP mail";
        return Fail(error_r, why);
    }
    if (validity != uidValidity_) {
        return Fail(error_r, std::string("mail ") + text +
                                 " is not in this mailbox (its UIDVALIDITY is " +
                                 std::to_string(uidValidity_) + ")");
    }
    return true;
}

// AUTHENTICATE (RFC 3501 §6.2.2) with the mechanism the capabilities name,
// the initial response in the command when the server takes it (SASL-IR,
// RFC 4959). A challenge after the token holds the server's refusal: the
// exchange is ended and the tagged NO read.
bool ImapStore::AuthenticateWithToken(const MailCredentials& who, pylo::Chaine& error_r) {
    std::vector<std::string_view> offered;
    // libetpan keeps the AUTH= capabilities apart from the named ones.
    for (const char* name : {"OAUTHBEARER", "XOAUTH2"}) {
        if (imap_->imap_connection_info != nullptr &&
            imap_->imap_connection_info->imap_capability != nullptr &&
            mailimap_has_authentication(imap_, name)) {
            offered.emplace_back(name);
        }
    }
    const BearerSasl::Mechanism mechanism = BearerSasl::Pick(offered);
    if (mechanism == BearerSasl::Mechanism::None) {
        return Fail(error_r,
                    "the server offers no login with an OAuth 2.0 token (AUTH=OAUTHBEARER or "
                    "AUTH=XOAUTH2); nothing was sent");
    }
    std::string response = BearerSasl::InitialResponse(
        mechanism, std::string_view(who.login.Text(), who.login.Length()), who.password);
    response += "\r\n";
    const bool inline_ = HasCapability("SASL-IR");
    std::string command = std::string("AUTHENTICATE ") + BearerSasl::Name(mechanism);
    if (inline_) {
        command += " ";
        command += response;
    } else {
        command += "\r\n";
    }
    BeginStep(kMaxShortAnswer);
    auto write = [this](const std::string& text) {
        return mailstream_write(imap_->imap_stream, text.data(), text.size()) ==
                   static_cast<ssize_t>(text.size()) &&
               mailstream_flush(imap_->imap_stream) != -1;
    };
    int r = mailimap_send_current_tag(imap_);
    bool sent = r == MAILIMAP_NO_ERROR && write(command);
    bool given = inline_;
    bool challenged = false;
    while (sent) {
        const char* line = mailimap_read_line(imap_);
        if (line == nullptr) {
            sent = false;
            break;
        }
        if (line[0] != '+') break;
        if (!given) {
            sent = write(response);
            given = true;
        } else {
            challenged = true;
            sent = write(std::string(BearerSasl::AbortResponse(mechanism)) + "\r\n");
        }
    }
    ::explicit_bzero(command.data(), command.size());
    ::explicit_bzero(response.data(), response.size());
    if (!sent) return CommandFailed(MAILIMAP_ERROR_STREAM, "the login with a token", error_r);
    mailimap_response* answer = nullptr;
    r = mailimap_parse_response(imap_, &answer);
    if (r != MAILIMAP_NO_ERROR) return CommandFailed(r, "the login with a token", error_r);
    const int state = answer->rsp_resp_done->rsp_data.rsp_tagged->rsp_cond_state->rsp_type;
    mailimap_response_free(answer);
    if (state != MAILIMAP_RESP_COND_STATE_OK) {
        const std::string reply = NetworkStream::ReplyText(imap_->imap_response, password_);
        return Fail(error_r,
                    std::string("the login with a token was refused") +
                        (challenged ? " (" + std::string(BearerSasl::Name(mechanism)) + ")" : "") +
                        (reply.empty() ? "" : ": " + reply));
    }
    imap_->imap_state = MAILIMAP_STATE_AUTHENTICATED;
    return true;
}

bool ImapStore::HasCapability(const char* name) const {
    // A CAPABILITY answer that names none leaves a null list.
    if (imap_ == nullptr || imap_->imap_connection_info == nullptr ||
        imap_->imap_connection_info->imap_capability == nullptr ||
        imap_->imap_connection_info->imap_capability->cap_list == nullptr) {
        return false;
    }
    clist* list = imap_->imap_connection_info->imap_capability->cap_list;
    for (clistiter* it = clist_begin(list); it != nullptr; it = clist_next(it)) {
        auto* cap = static_cast<struct mailimap_capability*>(clist_content(it));
        if (cap->cap_type == MAILIMAP_CAPABILITY_NAME && cap->cap_data.cap_name != nullptr &&
            ::strcasecmp(cap->cap_data.cap_name, name) == 0) {
            return true;
        }
    }
    return false;
}

bool ImapStore::ReadCapabilities(pylo::Chaine& error_r) {
    BeginStep(kMaxShortAnswer);
    const int r = Capability(imap_);
    if (r != MAILIMAP_NO_ERROR) return CommandFailed(r, "CAPABILITY", error_r);
    return true;
}

bool ImapStore::Open(const MapiManager& provider, const MailCredentials& who,
                     const pylo::Chaine& /*mailbox*/, const std::string& privateDirectory,
                     pylo::Chaine& error_r) {
    SigpipeGuard guard;
    Close();
    password_ = who.password;
    if (OpenSession(provider, who, privateDirectory, error_r)) return true;
    Drop();
    password_ = {};
    return false;
}

bool ImapStore::OpenSession(const MapiManager& provider, const MailCredentials& who,
                            const std::string& privateDirectory, pylo::Chaine& error_r) {
    const MailUrl& url = provider.Store();
    endpoint_ = NetworkStream::Endpoint(url);
    login_.assign(who.login.Text(), who.login.Length());
    timeout_ = provider.Timeout();
    privateDirectory_ = privateDirectory;
    const bool implicitTls = url.GetScheme() == MailUrl::Scheme::Imaps;
    if (!implicitTls && url.GetScheme() != MailUrl::Scheme::Imap) {
        return Fail(error_r, "the store is not an imap:// or imaps:// one");
    }
    // A quoted string of LOGIN cannot hold them: refused before connecting.
    const std::string problem = LoginDataProblem(who);
    if (!problem.empty()) return Fail(error_r, problem);
    const std::string host = NetworkStream::BareHost(url);

    std::string why;
    mailstream* stream = NetworkStream::Open(host, url.EffectivePort(), implicitTls,
                                             provider.CaFile(), timeout_, why);
    if (stream == nullptr) return Fail(error_r, why);
    if (GreetingHasListCode(stream)) {
        mailstream_close(stream);
        return Fail(
            error_r,
            "the greeting cannot be understood: it has a PERMANENTFLAGS or BADCHARSET code");
    }

    imap_ = mailimap_new(0, nullptr);
    if (imap_ == nullptr) {
        mailstream_close(stream);
        return Fail(error_r, "out of memory");
    }
    mailimap_set_timeout(imap_, static_cast<time_t>(timeout_));
    NetworkStream::BeginStep(stream, timeout_, {kMaxLine, kMaxShortAnswer});
    int r = mailimap_connect(imap_, stream);  // the session owns the stream from here on
    if (r != MAILIMAP_NO_ERROR_AUTHENTICATED && r != MAILIMAP_NO_ERROR_NON_AUTHENTICATED) {
        if (r == MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION) {
            return Fail(error_r, "the server does not accept the connection");
        }
        return CommandFailed(r == MAILIMAP_NO_ERROR ? MAILIMAP_ERROR_PARSE : r, "the greeting",
                             error_r);
    }
    const bool preauthenticated = r == MAILIMAP_NO_ERROR_AUTHENTICATED;

    if (!implicitTls) {
        if (!ReadCapabilities(error_r)) return false;
        if (!preauthenticated && HasCapability("STARTTLS")) {
            BeginStep(kMaxShortAnswer);  // the command and the handshake
            r = mailimap_starttls(imap_);
            if (r != MAILIMAP_NO_ERROR && imap_->imap_stream != nullptr &&
                imap_->imap_stream->read_buffer_len != 0) {
                // Debian's libetpan refuses this itself (MAILIMAP_ERROR_SSL);
                // NetworkStream::StartTls checks it for any other build.
                return Fail(error_r, "the server sent unprotected data after accepting STARTTLS");
            }
            if (r != MAILIMAP_NO_ERROR) return CommandFailed(r, "STARTTLS", error_r);
            if (!NetworkStream::StartTls(imap_->imap_stream, host, provider.CaFile(), why)) {
                return Fail(error_r, why);
            }
            // What the server said before TLS counts for nothing.
            if (!ReadCapabilities(error_r)) return false;
        } else if (provider.StartTlsMode() == MapiManager::StartTls::Required) {
            return Fail(error_r,
                        "the server does not offer STARTTLS, which this provider requires; "
                        "nothing was sent in clear");
        } else if (!preauthenticated && !who.password.empty()) {
            // Optional STARTTLS still never lets a password go out in clear.
            return Fail(error_r,
                        "the server does not offer STARTTLS, and a password is never sent "
                        "in clear; nothing was sent");
        }
    }

    if (!preauthenticated) {
        if (who.login.IsEmpty()) {
            return Fail(error_r, "the server needs a login, and none was given");
        }
        if (who.bearer) {
            if (implicitTls && !ReadCapabilities(error_r)) return false;
            if (!AuthenticateWithToken(who, error_r)) return false;
        } else if (HasCapability("LOGINDISABLED")) {
            return Fail(error_r, "the server refuses logins on this connection (LOGINDISABLED)");
        } else {
            std::string password(who.password);
            BeginStep(kMaxShortAnswer);
            r = mailimap_login(imap_, who.login.Text(), password.c_str());
            ::explicit_bzero(password.data(), password.size());
            if (r != MAILIMAP_NO_ERROR) {
                std::string reply;
                if (imap_ != nullptr)
                    reply = NetworkStream::ReplyText(imap_->imap_response, password_);
                if (r == MAILIMAP_ERROR_STREAM || r == MAILIMAP_ERROR_PARSE) {
                    return CommandFailed(r, "the login", error_r);
                }
                return Fail(error_r, "the login was refused" + (reply.empty() ? "" : ": " + reply));
            }
        }
    }

    BeginStep(kMaxAnswer);
    r = mailimap_select(imap_, "INBOX");
    if (r != MAILIMAP_NO_ERROR) return CommandFailed(r, "SELECT INBOX", error_r);
    uidValidity_ =
        imap_->imap_selection_info != nullptr ? imap_->imap_selection_info->sel_uidvalidity : 0;
    if (uidValidity_ == 0) return Fail(error_r, "the server gave no UIDVALIDITY for INBOX");
    // Logging in may change the capabilities (UIDPLUS among them).
    return ReadCapabilities(error_r);
}

std::string ImapStore::CacheScope() const {
    if (imap_ == nullptr || uidValidity_ == 0) return {};
    return "imap " + endpoint_ + " " + login_ + " INBOX";
}

void ImapStore::Close() {
    if (imap_ != nullptr) {
        SigpipeGuard guard;
        EndWatch();
        if (imap_ == nullptr) return Close();
        BeginStep(kMaxShortAnswer);
        mailimap_logout(imap_);
        Drop();
    }
    password_ = {};
}

bool ImapStore::Refresh(pylo::Chaine& error_r) {
    if (!CheckOpen(error_r)) return false;
    SigpipeGuard guard;
    BeginStep(kMaxAnswer);
    const int r = mailimap_noop(imap_);
    if (r != MAILIMAP_NO_ERROR) return CommandFailed(r, "NOOP", error_r);
    return true;
}

bool ImapStore::List(std::vector<StoreEntry>& entries_r, bool withHeaders, pylo::Chaine& error_r) {
    entries_r.clear();
    if (!CheckOpen(error_r)) return false;
    if (imap_->imap_selection_info == nullptr || imap_->imap_selection_info->sel_exists == 0) {
        NoteListed(0);
        return true;  // UID FETCH 1:* on an empty mailbox is an error to some servers
    }
    SigpipeGuard guard;
    // The listing reader bounds its lines itself, literals left out.
    BeginStep(kMaxListing, withHeaders ? NetworkStream::kUnlimited : kMaxLine);
    if (withHeaders) return ListWithHeaders(entries_r, error_r);
    mailimap_fetch_type* type =
        NewFetchType({mailimap_fetch_att_new_uid(), mailimap_fetch_att_new_flags(),
                      mailimap_fetch_att_new_rfc822_size()});
    mailimap_set* set = mailimap_set_new_interval(1, 0);  // 1:*
    FetchList result;
    const int r = result.Fetch(imap_, set, type);
    mailimap_set_free(set);
    mailimap_fetch_type_free(type);
    if (r != MAILIMAP_NO_ERROR) return CommandFailed(r, "UID FETCH 1:*", error_r);

    std::map<std::uint32_t, StoreEntry> byUid;
    const std::string prefix = std::to_string(uidValidity_) + ".";
    for (clistiter* it = clist_begin(result.list); it != nullptr; it = clist_next(it)) {
        Fetched one = Decode(static_cast<mailimap_msg_att*>(clist_content(it)));
        if (one.uid == 0) continue;  // an unsolicited flag update without UID
        StoreEntry& entry = byUid[one.uid];
        const std::string id = prefix + std::to_string(one.uid);
        entry.id = pylo::Chaine(id.c_str(), static_cast<std::uint32_t>(id.size()));
        if (one.hasSize) entry.size = one.size;
        entry.seen = entry.seen || one.seen;
    }
    entries_r.reserve(byUid.size());
    for (auto& [uid, entry] : byUid) entries_r.push_back(std::move(entry));
    NoteListed(byUid.empty() ? 0 : byUid.rbegin()->first);
    return true;
}

// The walk's listing, read by ImapListingReader off libetpan's stream: the
// command goes out and its whole answer comes in between two of libetpan's
// own commands, so libetpan's state is the same before and after.
bool ImapStore::ListWithHeaders(std::vector<StoreEntry>& entries_r, pylo::Chaine& error_r) {
    // The walk does without the sizes: a Maildir-backed Dovecot works
    // RFC822.SIZE out from each file when its name does not carry it, which
    // took 0.45 s more for 10,000 mails than the headers themselves.
    const std::string tag = "pylo" + std::to_string(++listings_);
    const std::string command =
        tag +
        " UID FETCH 1:* (UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE MESSAGE-ID)])\r\n";
    mailstream* stream = imap_->imap_stream;
    if (mailstream_write(stream, command.data(), command.size()) !=
            static_cast<ssize_t>(command.size()) ||
        mailstream_flush(stream) != 0) {
        const std::string refusal = NetworkStream::Refusal(stream);
        Drop();
        return Fail(error_r, refusal.empty()
                                 ? "the connection was lost while asking for the listing"
                                 : "UID FETCH 1:*: " + refusal);
    }
    // Each read takes what the stream holds, or what one read of the
    // connection gives (mailstream_read would wait for all it was asked for
    // when that is more than its own buffer), and leaves the stream's buffer
    // empty, so that what the reader reads beyond the answer fits back in.
    // The end of the connection fails a read of the stream; to the reader
    // it is the end of its input.
    ImapListingReader reader([stream](char* buffer, std::size_t size) -> ssize_t {
        const ssize_t held = mailstream_feed_read_buffer(stream);
        if (held < 0) {
            return NetworkStream::Refusal(stream).empty() && NetworkStream::PeerClosed(stream)
                       ? 0
                       : held;
        }
        if (held == 0) return 0;
        return mailstream_read(stream, buffer, std::min(size, static_cast<std::size_t>(held)));
    });
    reader.SetHeaderReducer(Reducer());
    std::vector<ImapListingReader::Entry> listed;
    std::string why;
    std::uint32_t exists = imap_->imap_selection_info->sel_exists;
    const bool read = reader.Read(tag, listed, exists, why);
    imap_->imap_selection_info->sel_exists = exists;
    // A server may send an untagged answer at any time: what came after the
    // tagged line goes back to libetpan, which reads it next.
    if (reader.ReachedTag() && !PutBack(stream, reader.Unread())) {
        Drop();
        return Fail(error_r, "UID FETCH 1:*: the server sent more than can be kept");
    }
    if (!read) {
        // A bound of the stream's names the real reason of a read that failed.
        const std::string refusal = NetworkStream::Refusal(stream);
        if (!refusal.empty()) why = refusal;
        // Unless the answer was read to its end, what is left of it cannot
        // be told from what follows.
        if (!reader.ReachedTag()) Drop();
        return Fail(error_r, "UID FETCH 1:*: " + why);
    }
    std::sort(listed.begin(), listed.end(),
              [](const ImapListingReader::Entry& a, const ImapListingReader::Entry& b) {
                  return a.uid < b.uid;
              });
    NoteListed(listed.empty() ? 0 : listed.back().uid);
    entries_r.reserve(listed.size());
    const std::string prefix = std::to_string(uidValidity_) + ".";
    std::string id;
    for (ImapListingReader::Entry& one : listed) {
        id = prefix;
        id += std::to_string(one.uid);
        StoreEntry& entry = entries_r.emplace_back();
        entry.id = pylo::Chaine(id.c_str(), static_cast<std::uint32_t>(id.size()));
        entry.seen = one.seen;
        entry.hasHeader = one.hasHeader;
        entry.header = std::move(one.header);
        entry.kept = std::move(one.kept);
    }
    return true;
}

bool ImapStore::FetchHeader(const pylo::Chaine& id, std::string& header_r, pylo::Chaine& error_r) {
    header_r.clear();
    std::uint32_t uid = 0;
    if (!CheckOpen(error_r) || !ParseId(id, uid, error_r)) return false;
    SigpipeGuard guard;
    BeginStep(kMaxAnswer, NetworkStream::kUnlimited);
    mailimap_fetch_type* type =
        NewFetchType({mailimap_fetch_att_new_uid(),
                      mailimap_fetch_att_new_body_peek_section(mailimap_section_new_header())});
    mailimap_set* set = mailimap_set_new_single(uid);
    FetchList result;
    const int r = result.Fetch(imap_, set, type);
    mailimap_set_free(set);
    mailimap_fetch_type_free(type);
    if (r != MAILIMAP_NO_ERROR) return CommandFailed(r, "UID FETCH of the header", error_r);
    Fetched one;
    if (!FindUid(result.list, uid, one) || !one.hasBody) {
        return Fail(error_r, std::string("there is no mail ") + id.Text());
    }
    header_r = std::move(one.body);
    return true;
}

bool ImapStore::FetchMessage(const pylo::Chaine& id, MessageFile& file_r, pylo::Chaine& error_r) {
    file_r.Reset();
    std::uint32_t uid = 0;
    if (!CheckOpen(error_r) || !ParseId(id, uid, error_r)) return false;
    if (!file_r.CreateTemporary(privateDirectory_, error_r)) return false;
    SigpipeGuard guard;
    if (!FetchRest(uid, id, 0, file_r, error_r)) return false;
    if (!file_r.FinishWriting()) {
        file_r.Reset();
        return Fail(error_r, "cannot write the mail to its temporary file");
    }
    return true;
}

bool ImapStore::FetchRest(std::uint32_t uid, const pylo::Chaine& id, std::uint32_t offset,
                          MessageFile& file_r, pylo::Chaine& error_r) {
    // One step for the whole mail; each part is an answer of its own.
    BeginStep(kChunkSize + kMaxAnswer, NetworkStream::kUnlimited);
    for (;;) {
        mailimap_section* section = mailimap_section_new(nullptr);  // BODY.PEEK[]
        mailimap_fetch_type* type = NewFetchType(
            {mailimap_fetch_att_new_uid(),
             mailimap_fetch_att_new_body_peek_section_partial(section, offset, kChunkSize)});
        mailimap_set* set = mailimap_set_new_single(uid);
        FetchList result;
        const int r = result.Fetch(imap_, set, type);
        mailimap_set_free(set);
        mailimap_fetch_type_free(type);
        if (r != MAILIMAP_NO_ERROR) {
            file_r.Reset();
            return CommandFailed(r, "UID FETCH of the mail", error_r);
        }
        Fetched one;
        if (!FindUid(result.list, uid, one) || !one.hasBody) {
            file_r.Reset();
            return Fail(error_r, offset == 0 ? std::string("there is no mail ") + id.Text()
                                             : std::string("mail ") + id.Text() +
                                                   " went away while it was fetched");
        }
        if (!pylo::WriteAll(file_r.Fd(), one.body.data(), one.body.size())) {
            const std::string reason = std::strerror(errno);
            file_r.Reset();
            return Fail(error_r, "cannot write the mail to its temporary file: " + reason);
        }
        if (one.body.size() < kChunkSize) return true;
        offset += kChunkSize;
    }
}

bool ImapStore::FetchMessages(const std::vector<pylo::Chaine>& ids,
                              std::vector<MessageFile>& files_r, pylo::Chaine& error_r) {
    files_r.clear();
    files_r.resize(ids.size());
    if (!CheckOpen(error_r) || ids.empty()) return false;
    std::vector<std::uint32_t> uids(ids.size(), 0);
    mailimap_set* set = mailimap_set_new_empty();
    std::size_t asked = 0;
    for (std::size_t i = 0; i < ids.size() && asked < kMaxAhead; ++i) {
        pylo::Chaine ignored;
        if (!ParseId(ids[i], uids[i], ignored)) continue;
        mailimap_set_add_single(set, uids[i]);
        ++asked;
    }
    if (asked == 0) {
        mailimap_set_free(set);
        return Fail(error_r, "none of the mails is of this mailbox");
    }
    SigpipeGuard guard;
    BeginStep(asked * kAheadChunk + kMaxAnswer, NetworkStream::kUnlimited);
    mailimap_section* section = mailimap_section_new(nullptr);  // BODY.PEEK[]
    mailimap_fetch_type* type =
        NewFetchType({mailimap_fetch_att_new_uid(),
                      mailimap_fetch_att_new_body_peek_section_partial(section, 0, kAheadChunk)});
    FetchList result;
    const int r = result.Fetch(imap_, set, type);
    mailimap_set_free(set);
    mailimap_fetch_type_free(type);
    if (r != MAILIMAP_NO_ERROR) return CommandFailed(r, "UID FETCH of the mails", error_r);

    // The first parts, by UID: the server answers in its own order.
    std::vector<Fetched> parts;
    if (result.list != nullptr) {
        for (clistiter* it = clist_begin(result.list); it != nullptr; it = clist_next(it)) {
            Fetched one = Decode(static_cast<mailimap_msg_att*>(clist_content(it)));
            if (one.hasBody) parts.push_back(std::move(one));
        }
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (uids[i] == 0) continue;
        auto part = std::find_if(parts.begin(), parts.end(),
                                 [&](const Fetched& one) { return one.uid == uids[i]; });
        if (part == parts.end()) continue;  // not there (any more)
        MessageFile& file = files_r[i];
        // A mail that came whole stays in memory: its file would cost more
        // than the transfer did.
        if (part->body.size() < kAheadChunk) {
            file.Hold(std::move(part->body));
            continue;
        }
        if (!file.CreateTemporary(privateDirectory_, error_r)) return false;
        if (!pylo::WriteAll(file.Fd(), part->body.data(), part->body.size())) {
            const std::string reason = std::strerror(errno);
            file.Reset();
            return Fail(error_r, "cannot write a mail to its temporary file: " + reason);
        }
        std::string().swap(part->body);
        // A mail longer than its first part: the rest as FetchMessage reads
        // it. One that went away meanwhile is left out.
        if (!FetchRest(uids[i], ids[i], kAheadChunk, file, error_r)) {
            if (!IsOpen()) return false;
            continue;
        }
        if (!file.FinishWriting()) {
            file.Reset();
            return Fail(error_r, "cannot write a mail to its temporary file");
        }
    }
    return true;
}

bool ImapStore::UidExists(std::uint32_t uid, const pylo::Chaine& id, pylo::Chaine& error_r) {
    mailimap_fetch_type* type = NewFetchType({mailimap_fetch_att_new_uid()});
    mailimap_set* set = mailimap_set_new_single(uid);
    FetchList result;
    const int r = result.Fetch(imap_, set, type);
    mailimap_set_free(set);
    mailimap_fetch_type_free(type);
    if (r != MAILIMAP_NO_ERROR) return CommandFailed(r, "UID FETCH", error_r);
    Fetched one;
    if (!FindUid(result.list, uid, one)) {
        return Fail(error_r, std::string("there is no mail ") + id.Text());
    }
    return true;
}

bool ImapStore::StoreFlag(std::uint32_t uid, bool deleted, pylo::Chaine& error_r) {
    mailimap_flag_list* flags = mailimap_flag_list_new_empty();
    mailimap_flag_list_add(flags, deleted ? mailimap_flag_new_deleted() : mailimap_flag_new_seen());
    mailimap_store_att_flags* store = mailimap_store_att_flags_new_add_flags_silent(flags);
    mailimap_set* set = mailimap_set_new_single(uid);
    const int r = mailimap_uid_store(imap_, set, store);
    mailimap_set_free(set);
    mailimap_store_att_flags_free(store);
    if (r != MAILIMAP_NO_ERROR) {
        return CommandFailed(r, deleted ? "UID STORE \\Deleted" : "UID STORE \\Seen", error_r);
    }
    return true;
}

bool ImapStore::MarkRead(const pylo::Chaine& id, pylo::Chaine& error_r) {
    std::uint32_t uid = 0;
    if (!CheckOpen(error_r) || !ParseId(id, uid, error_r)) return false;
    SigpipeGuard guard;
    BeginStep(kMaxAnswer);
    return UidExists(uid, id, error_r) && StoreFlag(uid, false, error_r);
}

bool ImapStore::Delete(const pylo::Chaine& id, pylo::Chaine& error_r) {
    std::uint32_t uid = 0;
    if (!CheckOpen(error_r) || !ParseId(id, uid, error_r)) return false;
    if (!HasCapability("UIDPLUS")) {
        return Fail(error_r,
                    "the server lacks UIDPLUS, so one mail cannot be removed alone "
                    "(EXPUNGE would remove every mail marked deleted); nothing was changed");
    }
    SigpipeGuard guard;
    BeginStep(kMaxAnswer);
    if (!UidExists(uid, id, error_r) || !StoreFlag(uid, true, error_r)) return false;
    mailimap_set* set = mailimap_set_new_single(uid);
    const int r = mailimap_uid_expunge(imap_, set);
    mailimap_set_free(set);
    if (r != MAILIMAP_NO_ERROR) return CommandFailed(r, "UID EXPUNGE", error_r);
    return true;
}

// Watching for new mail.

std::string ImapStore::ListingMark() const {
    if (imap_ == nullptr || !listed_) return {};
    return std::to_string(uidValidity_) + "." + std::to_string(highestListed_);
}

bool ImapStore::CanWatch() const {
    return imap_ != nullptr && HasCapability("IDLE");
}

bool ImapStore::CameSince(const std::string& since, bool& arrived_r, pylo::Chaine& error_r) {
    arrived_r = true;
    const std::size_t dot = since.find('.');
    std::uint32_t validity = 0;
    std::uint32_t highest = 0;
    if (dot == std::string::npos || !ParseDecimal(since.data(), dot, validity) ||
        validity != uidValidity_) {
        return true;  // no mark of this mailbox: mail may be there
    }
    // A highest UID of 0 (an empty mailbox listed) does not parse as one.
    if (since.compare(dot + 1, std::string::npos, "0") != 0 &&
        !ParseDecimal(since.data() + dot + 1, since.size() - dot - 1, highest)) {
        return true;
    }
    if (imap_->imap_selection_info == nullptr || imap_->imap_selection_info->sel_exists == 0) {
        arrived_r = false;  // UID FETCH on an empty mailbox is an error to some servers
        return true;
    }
    if (highest == UINT32_MAX) {
        arrived_r = false;  // no UID can come after it under this UIDVALIDITY
        return true;
    }
    BeginStep(kMaxAnswer);
    mailimap_fetch_type* type = NewFetchType({mailimap_fetch_att_new_uid()});
    // "n:*" holds the last mail even when its UID is below n.
    mailimap_set* set = mailimap_set_new_interval(highest + 1, 0);
    FetchList result;
    const int r = result.Fetch(imap_, set, type);
    mailimap_set_free(set);
    mailimap_fetch_type_free(type);
    if (r != MAILIMAP_NO_ERROR) return CommandFailed(r, "UID FETCH of the new mail", error_r);
    arrived_r = false;
    for (clistiter* it = clist_begin(result.list); it != nullptr; it = clist_next(it)) {
        if (Decode(static_cast<mailimap_msg_att*>(clist_content(it))).uid > highest) {
            arrived_r = true;
        }
    }
    return true;
}

bool ImapStore::StartIdle(const pylo::ETimeStamp& now, pylo::Chaine& error_r) {
    BeginStep(kMaxAnswer);
    const int r = mailimap_idle(imap_);
    if (r != MAILIMAP_NO_ERROR) return CommandFailed(r, "IDLE", error_r);
    idling_ = true;
    idleSince_ = now;
    return true;
}

bool ImapStore::EndIdle(pylo::Chaine& error_r) {
    if (!idling_) return true;
    idling_ = false;
    BeginStep(kMaxAnswer);
    const int r = mailimap_idle_done(imap_);
    if (r != MAILIMAP_NO_ERROR) return CommandFailed(r, "DONE", error_r);
    return true;
}

bool ImapStore::Watch(const std::string& since, const pylo::ETimeStamp& now,
                      std::chrono::milliseconds slice, bool& arrived_r, pylo::Chaine& error_r) {
    arrived_r = false;
    if (!CheckOpen(error_r)) return false;
    if (!HasCapability("IDLE")) return Fail(error_r, "the server does not offer IDLE");
    SigpipeGuard guard;
    if (idling_) {
        const std::int64_t idle = now - idleSince_;
        // A clock set back counts as time gone by, as with polling.
        if (idle < 0 || idle >= kIdleRenewalSeconds * 10'000'000) {
            if (!EndIdle(error_r) || !CameSince(since, arrived_r, error_r)) return false;
            if (arrived_r) return true;
        }
    } else {
        if (!CameSince(since, arrived_r, error_r)) return false;
        if (arrived_r) return true;
    }
    if (!idling_ && !StartIdle(now, error_r)) return false;
    if (!NetworkStream::WaitReadable(imap_->imap_stream, slice)) return true;
    // Whatever the server said (new mail, flags, expunges, a note that it is
    // still there), the mailbox is asked again outside the IDLE.
    if (!EndIdle(error_r) || !CameSince(since, arrived_r, error_r)) return false;
    return true;
}

void ImapStore::EndWatch() {
    if (imap_ == nullptr || !idling_) return;
    SigpipeGuard guard;
    pylo::Chaine ignored;
    EndIdle(ignored);  // a connection that cannot end it is dropped
}

}  // namespace EMapi
