#include "platform/tesmo/dkim/OpenDkim.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <resolv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace EMapi {

namespace {

// The header fields every signature covers, also once more than the mail
// holds them.
const char* kSigned[] = {"from", "to", "subject", "date", "message-id", nullptr};

// The resolver of a DNS keys handle: a resolver state of its own, asked by
// one thread at a time (a handle verifies one mail), synchronously. The
// libopendkim of Debian has the same stub, but it cannot be pointed at a
// server with a port and keeps the waits of resolv.conf.
struct Resolver {
    struct __res_state state {};
};

// A query's outcome, until libopendkim has taken it.
struct Reply {
    std::size_t length = 0;
};

// The service is set up before the first query (Resolver); nothing to start.
int KeepService(void** service) {
    return *service != nullptr ? 0 : -1;
}

void CloseService(void* service) {
    auto* resolver = static_cast<Resolver*>(service);
    if (resolver == nullptr) return;
    res_nclose(&resolver->state);
    delete resolver;
}

// Asks the question and returns the whole answer, whatever its code: a name
// that does not exist comes back as NXDOMAIN, which libopendkim tells from a
// failed query ("no key" rather than "key query failed").
int StartQuery(void* service, int type, unsigned char* name, unsigned char* answer,
               std::size_t size, void** query_r) {
    auto* resolver = static_cast<Resolver*>(service);
    unsigned char question[NS_PACKETSZ];
    const int asked = res_nmkquery(&resolver->state, ns_o_query, reinterpret_cast<char*>(name),
                                   ns_c_in, type, nullptr, 0, nullptr, question, sizeof question);
    if (asked < 0) return DKIM_DNS_ERROR;
    const int got = res_nsend(&resolver->state, question, asked, answer, static_cast<int>(size));
    if (got < HFIXEDSZ) return DKIM_DNS_ERROR;
    auto reply = std::make_unique<Reply>();
    reply->length = static_cast<std::size_t>(got);
    *query_r = reply.release();
    return DKIM_DNS_SUCCESS;
}

int CancelQuery(void*, void* query) {
    delete static_cast<Reply*>(query);
    return 0;
}

// The answer is there when StartQuery returns.
int WaitReply(void*, void* query, struct timeval*, std::size_t* length_r, int* error_r,
              int* dnssec_r) {
    if (length_r != nullptr) *length_r = static_cast<Reply*>(query)->length;
    if (error_r != nullptr) *error_r = 0;
    // Not checked here: a key from DNS is never taken as authenticated.
    if (dnssec_r != nullptr) *dnssec_r = DKIM_DNSSEC_UNKNOWN;
    return DKIM_DNS_SUCCESS;
}

// The IPv4 address and port of text ("a.b.c.d" or "a.b.c.d:port").
bool ServerAddress(const std::string& text, sockaddr_in& address_r) {
    const std::size_t colon = text.find(':');
    const std::string host = text.substr(0, colon);
    unsigned long port = NS_DEFAULTPORT;
    if (colon != std::string::npos) {
        const std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        port = std::stoul(digits);
        if (port == 0 || port > 65535) return false;
    }
    address_r = sockaddr_in{};
    address_r.sin_family = AF_INET;
    address_r.sin_port = htons(static_cast<std::uint16_t>(port));
    return inet_pton(AF_INET, host.c_str(), &address_r.sin_addr) == 1;
}

}  // namespace

DKIM_LIB* OpenDkim::SigningLibrary() {
    static std::once_flag once;
    static DKIM_LIB* library = nullptr;
    std::call_once(once, [] {
        DKIM_LIB* made = dkim_init(nullptr, nullptr);
        if (made == nullptr) return;
        // libopendkim takes a list as the pointer to its array (the size
        // given is that of the pointer) and copies it.
        if (dkim_options(made, DKIM_OP_SETOPT, DKIM_OPTS_SIGNHDRS, kSigned, sizeof(char**)) !=
                DKIM_STAT_OK ||
            dkim_options(made, DKIM_OP_SETOPT, DKIM_OPTS_OVERSIGNHDRS, kSigned, sizeof(char**)) !=
                DKIM_STAT_OK) {
            dkim_close(made);
            return;
        }
        library = made;
    });
    return library;
}

DKIM_LIB* OpenDkim::FileKeysLibrary(const std::string& keysPath) {
    DKIM_LIB* library = dkim_init(nullptr, nullptr);
    if (library == nullptr) return nullptr;
    dkim_query_t method = DKIM_QUERY_FILE;
    if (dkim_options(library, DKIM_OP_SETOPT, DKIM_OPTS_QUERYMETHOD, &method, sizeof method) !=
            DKIM_STAT_OK ||
        dkim_options(library, DKIM_OP_SETOPT, DKIM_OPTS_QUERYINFO,
                     const_cast<char*>(keysPath.c_str()), keysPath.size()) != DKIM_STAT_OK) {
        dkim_close(library);
        return nullptr;
    }
    return library;
}

bool OpenDkim::IsDnsServer(const std::string& text) {
    sockaddr_in address{};
    return ServerAddress(text, address);
}

DKIM_LIB* OpenDkim::DnsKeysLibrary(const std::string& server, int timeoutSeconds,
                                   pylo::Chaine& error_r) {
    sockaddr_in address{};
    if (!server.empty() && !ServerAddress(server, address)) {
        error_r = "the DNS server is not an IPv4 address with an optional port";
        return nullptr;
    }
    auto resolver = std::make_unique<Resolver>();
    if (res_ninit(&resolver->state) != 0) {
        res_nclose(&resolver->state);
        error_r = "the resolver cannot start";
        return nullptr;
    }
    if (!server.empty()) {
        resolver->state.nscount = 1;
        resolver->state.nsaddr_list[0] = address;
    }
    // One try of each server, the whole wait shared among them; a truncated
    // answer is not asked again over TCP, whose connection would wait on its
    // own (libopendkim refuses the truncated answer: "reply truncated").
    const int servers = std::max(1, resolver->state.nscount);
    resolver->state.retrans = std::max(1, timeoutSeconds / servers);
    resolver->state.retry = 1;
    resolver->state.options |= RES_IGNTC;
    resolver->state.options &= ~static_cast<unsigned long>(RES_ROTATE);
    DKIM_LIB* library = dkim_init(nullptr, nullptr);
    if (library == nullptr) {
        res_nclose(&resolver->state);
        error_r = "the DKIM library cannot start";
        return nullptr;
    }
    dkim_query_t method = DKIM_QUERY_DNS;
    if (dkim_options(library, DKIM_OP_SETOPT, DKIM_OPTS_QUERYMETHOD, &method, sizeof method) !=
        DKIM_STAT_OK) {
        dkim_close(library);
        res_nclose(&resolver->state);
        error_r = "the DKIM library cannot start";
        return nullptr;
    }
    dkim_dns_set_init(library, KeepService);
    dkim_dns_set_close(library, CloseService);
    dkim_dns_set_query_start(library, StartQuery);
    dkim_dns_set_query_cancel(library, CancelQuery);
    dkim_dns_set_query_waitreply(library, WaitReply);
    dkim_dns_set_query_service(library, resolver.release());
    return library;
}

DKIM_STAT OpenDkim::Feed(DKIM* job, const std::string& path, pylo::Chaine& error_r) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_r =
            pylo::Chaine(("cannot read the mail: " + std::string(std::strerror(errno))).c_str());
        return DKIM_STAT_INTERNAL;
    }
    DKIM_STAT status = DKIM_STAT_OK;
    unsigned char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_r = pylo::Chaine("cannot read the mail");
            status = DKIM_STAT_INTERNAL;
            break;
        }
        if (n == 0) {
            status = dkim_chunk(job, nullptr, 0);
            break;
        }
        status = dkim_chunk(job, buffer, static_cast<std::size_t>(n));
        if (status != DKIM_STAT_OK) break;
    }
    ::close(fd);
    return status;
}

DKIM_STAT OpenDkim::FeedBytes(DKIM* job, std::string_view mail) {
    constexpr std::size_t kChunk = 65536;
    for (std::size_t at = 0; at < mail.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, mail.size() - at);
        const DKIM_STAT status = dkim_chunk(
            job, reinterpret_cast<unsigned char*>(const_cast<char*>(mail.data() + at)), n);
        if (status != DKIM_STAT_OK) return status;
    }
    return dkim_chunk(job, nullptr, 0);
}

}  // namespace EMapi
