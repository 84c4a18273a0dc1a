#include "platform/tesmo/dkim/DkimSigner.h"
#include "foundation/WriteAll.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/tesmo/dkim/OpenDkim.h"

namespace EMapi {

using pylo::Chaine;

namespace {

Chaine Failure(const char* what, DKIM* job, DKIM_STAT status) {
    Chaine text(what);
    text += ": ";
    const char* detail = job != nullptr ? dkim_geterror(job) : nullptr;
    text += detail != nullptr && *detail != '\0' ? detail : dkim_getresultstr(status);
    return text;
}

}  // namespace

bool DkimSigner::Sign(const DkimKey& key, const Chaine& domain, const Chaine& selector,
                      const std::string& mailPath, std::string& header_r, Chaine& error_r) {
    if (key.IsEmpty()) {
        error_r = "there is no signing key";
        return false;
    }
    if (!DkimKey::IsDnsName(domain) || !DkimKey::IsDnsName(selector)) {
        error_r = "the signing domain or selector is not a DNS name";
        return false;
    }
    DKIM_LIB* library = OpenDkim::SigningLibrary();
    if (library == nullptr) {
        error_r = "the DKIM library cannot start";
        return false;
    }
    const dkim_alg_t algorithm =
        key.GetKind() == DkimKey::Kind::Ed25519 ? DKIM_SIGN_ED25519SHA256 : DKIM_SIGN_RSASHA256;
    DKIM_STAT status = DKIM_STAT_OK;
    // The PEM text ends with a NUL: it is a std::string's.
    DKIM* job = dkim_sign(library, reinterpret_cast<const unsigned char*>("pylo"), nullptr,
                          reinterpret_cast<dkim_sigkey_t>(const_cast<char*>(key.Pem().data())),
                          reinterpret_cast<const unsigned char*>(selector.Text()),
                          reinterpret_cast<const unsigned char*>(domain.Text()), DKIM_CANON_RELAXED,
                          DKIM_CANON_RELAXED, algorithm, -1, &status);
    if (job == nullptr) {
        error_r = Failure("the mail cannot be signed", nullptr, status);
        return false;
    }
    bool ok = false;
    status = OpenDkim::Feed(job, mailPath, error_r);
    if (status == DKIM_STAT_OK) status = dkim_eom(job, nullptr);
    unsigned char* folded = nullptr;
    std::size_t length = 0;
    const std::string name = DKIM_SIGNHEADER ": ";
    if (status == DKIM_STAT_OK) status = dkim_getsighdr_d(job, name.size(), &folded, &length);
    if (status == DKIM_STAT_OK && folded != nullptr) {
        // libopendkim folds with LF alone in some places and CR LF in
        // others; the mail's lines end in CR LF.
        header_r = name;
        for (std::size_t i = 0; i < length; ++i) {
            if (folded[i] == '\n' && (i == 0 || folded[i - 1] != '\r')) header_r += '\r';
            header_r += static_cast<char>(folded[i]);
        }
        header_r += "\r\n";
        ok = true;
    } else if (error_r.IsEmpty()) {
        error_r = Failure("the mail cannot be signed", job, status);
    }
    dkim_free(job);
    return ok;
}

bool DkimSigner::Prepend(const std::string& header, const std::string& mailPath, int fd,
                         Chaine& error_r) {
    const int in = ::open(mailPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error_r = "cannot read the mail to sign";
        return false;
    }
    bool ok = pylo::WriteAll(fd, header.data(), header.size());
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = pylo::WriteAll(fd, buffer, static_cast<std::size_t>(n));
    }
    ::close(in);
    if (!ok) error_r = "the signed mail cannot be written";
    return ok;
}

}  // namespace EMapi
