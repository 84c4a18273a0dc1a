#include "platform/tesmo/dkim/OpenDkim.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace EMapi {

namespace {

// The header fields every signature covers, also once more than the mail
// holds them.
const char* kSigned[] = {"from", "to", "subject", "date", "message-id", nullptr};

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
