#include "platform/tesmo/dkim/DkimVerifier.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/tesmo/dkim/OpenDkim.h"
#include "platform/tesmo/dkim/PartnersFile.h"

namespace EMapi {

using pylo::Chaine;

namespace {

std::string Lower(const char* text) {
    std::string out(text != nullptr ? text : "");
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string DomainOf(const Chaine& address) {
    const std::string text(address.Text(), address.Length());
    const std::size_t at = text.rfind('@');
    return at == std::string::npos ? std::string() : Lower(text.c_str() + at + 1);
}

// Whether sig verified, over the whole body.
bool Valid(DKIM* job, DKIM_SIGINFO* sig) {
    if ((dkim_sig_getflags(sig) & DKIM_SIGFLAG_IGNORE) != 0 || !DKIM_SIG_CHECK(sig)) return false;
    ssize_t signedLength = -1;
    if (dkim_sig_getcanonlen(job, sig, nullptr, nullptr, &signedLength) != DKIM_STAT_OK) {
        return false;
    }
    return signedLength == -1;
}

// Why sig did not verify.
std::string Reason(DKIM* job, DKIM_SIGINFO* sig) {
    if ((dkim_sig_getflags(sig) & DKIM_SIGFLAG_PASSED) != 0) {
        if (dkim_sig_getbh(sig) == DKIM_SIGBH_MISMATCH) return "body hash mismatch";
        return "the signature covers only part of the body";
    }
    const int error = dkim_sig_geterror(sig);
    if (error != DKIM_SIGERROR_OK && error != DKIM_SIGERROR_UNKNOWN) {
        return dkim_sig_geterrorstr(error);
    }
    (void)job;
    return "signature verification failed";
}

// The verdict of the mail that feed gives to a job (OpenDkim::Feed).
DkimVerdict Check(const std::function<DKIM_STAT(DKIM*, Chaine&)>& feed, const Chaine& from,
                  const std::string& partnersPath) {
    DkimVerdict verdict;
    std::vector<std::string> partners;
    Chaine error;
    if (partnersPath.empty()) return verdict;
    if (!PartnersFile::Read(partnersPath, partners, error)) {
        verdict.problem = Chaine("the partners file is refused: ") + error;
        return verdict;
    }
    if (partners.empty()) return verdict;
    const std::string fromDomain = DomainOf(from);
    const bool partner = std::find(partners.begin(), partners.end(), fromDomain) != partners.end();

    DKIM_LIB* library = OpenDkim::FileKeysLibrary(partnersPath);
    if (library == nullptr) {
        if (partner) verdict.problem = "the DKIM library cannot start";
        return verdict;
    }
    DKIM_STAT status = DKIM_STAT_OK;
    DKIM* job =
        dkim_verify(library, reinterpret_cast<const unsigned char*>("pylo"), nullptr, &status);
    std::string reason = "not signed";
    if (job != nullptr) {
        status = feed(job, error);
        if (status == DKIM_STAT_OK) status = dkim_eom(job, nullptr);
        DKIM_SIGINFO** sigs = nullptr;
        int count = 0;
        if (error.IsEmpty() && dkim_getsiglist(job, &sigs, &count) == DKIM_STAT_OK) {
            std::string first;
            bool aligned = false;
            bool tried = false;
            for (int i = 0; i < count; ++i) {
                const std::string domain =
                    Lower(reinterpret_cast<const char*>(dkim_sig_getdomain(sigs[i])));
                const bool ofFrom = !fromDomain.empty() && domain == fromDomain;
                if (Valid(job, sigs[i])) {
                    if (first.empty()) first = domain;
                    if (ofFrom) aligned = true;
                } else if (ofFrom && !tried) {
                    reason = Reason(job, sigs[i]);
                    tried = true;
                }
            }
            const std::string signer = aligned ? fromDomain : first;
            verdict.signer = Chaine(signer.c_str());
            if (partner && !aligned && !tried && !first.empty()) {
                reason = "signed by " + first + " only";
            }
            if (partner && !aligned) {
                verdict.problem = Chaine(("the mail from " + fromDomain +
                                          " has no valid signature of that domain: " + reason)
                                             .c_str());
            }
        } else if (partner) {
            verdict.problem = error.IsEmpty()
                                  ? Chaine(("the mail from " + fromDomain +
                                            " has no valid signature of that domain: " + reason)
                                               .c_str())
                                  : error;
        }
        dkim_free(job);
    } else if (partner) {
        verdict.problem = Chaine("the mail cannot be verified: ") + dkim_getresultstr(status);
    }
    dkim_close(library);
    return verdict;
}

}  // namespace

DkimVerdict DkimVerifier::Verify(const std::string& mailPath, const Chaine& from,
                                 const std::string& partnersPath) {
    return Check([&](DKIM* job, Chaine& error_r) { return OpenDkim::Feed(job, mailPath, error_r); },
                 from, partnersPath);
}

DkimVerdict DkimVerifier::VerifyBytes(std::string_view mail, const Chaine& from,
                                      const std::string& partnersPath) {
    return Check([&](DKIM* job, Chaine&) { return OpenDkim::FeedBytes(job, mail); }, from,
                 partnersPath);
}

}  // namespace EMapi
