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

// What one job said of each signature of a mail.
struct Signature {
    std::string domain;
    bool valid = false;
    std::string reason;  // why it did not verify
};
struct Pass {
    std::vector<Signature> signatures;
    Chaine error;      // the mail could not be read
    bool ran = false;  // false: no job could start (status says why)
    DKIM_STAT status = DKIM_STAT_OK;
};

using Feeder = std::function<DKIM_STAT(DKIM*, Chaine&)>;

// Sets aside, before any key is looked up, the signatures of the domains a
// job's user context lists (the partners', in the DNS pass), and those past
// the first kMostDnsSignatures others, so a mail cannot make a scan wait for
// many queries.
constexpr int kMostDnsSignatures = 3;
DKIM_CBSTAT SetPartnersAside(DKIM* job, DKIM_SIGINFO** sigs, int count) {
    const auto* partners = static_cast<const std::vector<std::string>*>(dkim_get_user_context(job));
    int asked = 0;
    for (int i = 0; i < count; ++i) {
        const std::string domain =
            Lower(reinterpret_cast<const char*>(dkim_sig_getdomain(sigs[i])));
        if (std::find(partners->begin(), partners->end(), domain) != partners->end() ||
            ++asked > kMostDnsSignatures) {
            dkim_sig_ignore(sigs[i]);
        }
    }
    return DKIM_CBSTAT_CONTINUE;
}

// Runs one verifying job of library on the mail feed gives, and closes the
// library. With partners, the DNS pass: their signatures are set aside.
Pass Run(DKIM_LIB* library, const Feeder& feed, const std::vector<std::string>* partners) {
    Pass pass;
    if (partners != nullptr) dkim_set_prescreen(library, SetPartnersAside);
    DKIM* job =
        dkim_verify(library, reinterpret_cast<const unsigned char*>("pylo"), nullptr, &pass.status);
    if (job != nullptr) {
        pass.ran = true;
        if (partners != nullptr)
            dkim_set_user_context(job, const_cast<std::vector<std::string>*>(partners));
        DKIM_STAT status = feed(job, pass.error);
        if (status == DKIM_STAT_OK) status = dkim_eom(job, nullptr);
        DKIM_SIGINFO** sigs = nullptr;
        int count = 0;
        if (pass.error.IsEmpty() && dkim_getsiglist(job, &sigs, &count) == DKIM_STAT_OK) {
            for (int i = 0; i < count; ++i) {
                if (partners != nullptr &&
                    (dkim_sig_getflags(sigs[i]) & DKIM_SIGFLAG_IGNORE) != 0) {
                    continue;
                }
                Signature sig;
                sig.domain = Lower(reinterpret_cast<const char*>(dkim_sig_getdomain(sigs[i])));
                sig.valid = Valid(job, sigs[i]);
                if (!sig.valid) sig.reason = Reason(job, sigs[i]);
                pass.signatures.push_back(std::move(sig));
            }
        }
        dkim_free(job);
    }
    dkim_close(library);
    return pass;
}

const Signature* Find(const Pass& pass, const std::string& domain, bool valid) {
    for (const Signature& sig : pass.signatures) {
        if ((domain.empty() || sig.domain == domain) && sig.valid == valid) return &sig;
    }
    return nullptr;
}

// The verdict of the mail that feed gives to a job (OpenDkim::Feed).
DkimVerdict Check(const Feeder& feed, const Chaine& from, const std::string& partnersPath,
                  const DkimDnsKeys& dns) {
    DkimVerdict verdict;
    std::vector<std::string> partners;
    Chaine error;
    if (!partnersPath.empty() && !PartnersFile::Read(partnersPath, partners, error)) {
        verdict.problem = Chaine("the partners file is refused: ") + error;
        return verdict;
    }
    if (partners.empty() && !dns.on) return verdict;
    const std::string fromDomain = DomainOf(from);
    const bool partner = std::find(partners.begin(), partners.end(), fromDomain) != partners.end();
    const auto refuse = [&](const std::string& reason) {
        verdict.problem = Chaine(
            ("the mail from " + fromDomain + " has no valid signature of that domain: " + reason)
                .c_str());
    };

    Pass file;
    if (!partners.empty()) {
        DKIM_LIB* library = OpenDkim::FileKeysLibrary(partnersPath);
        if (library == nullptr) {
            if (partner) verdict.problem = "the DKIM library cannot start";
            return verdict;
        }
        file = Run(library, feed, nullptr);
        if (!file.ran) {
            if (partner) {
                verdict.problem =
                    Chaine("the mail cannot be verified: ") + dkim_getresultstr(file.status);
            }
            return verdict;
        }
        if (!file.error.IsEmpty()) {
            if (partner) verdict.problem = file.error;
            return verdict;
        }
    }
    const bool aligned = !fromDomain.empty() && Find(file, fromDomain, true) != nullptr;
    // A partner's mail is judged by the partners file alone.
    if (partner) {
        if (aligned) {
            verdict.signer = Chaine(fromDomain.c_str());
            return verdict;
        }
        const Signature* first = Find(file, std::string(), true);
        if (first != nullptr) verdict.signer = Chaine(first->domain.c_str());
        const Signature* failed = Find(file, fromDomain, false);
        refuse(failed != nullptr  ? failed->reason
               : first != nullptr ? "signed by " + first->domain + " only"
                                  : std::string("not signed"));
        return verdict;
    }
    Pass fromDns;
    if (dns.on && !aligned) {
        DKIM_LIB* library = OpenDkim::DnsKeysLibrary(dns.server, dns.timeoutSeconds, error);
        if (library != nullptr) fromDns = Run(library, feed, &partners);
    }
    const bool alignedByDns = !fromDomain.empty() && Find(fromDns, fromDomain, true) != nullptr;
    const Signature* first = Find(file, std::string(), true);
    if (aligned) {
        verdict.signer = Chaine(fromDomain.c_str());
    } else if (alignedByDns) {
        verdict.signer = Chaine(fromDomain.c_str());
        verdict.keyFromDns = true;
    } else if (first != nullptr) {
        verdict.signer = Chaine(first->domain.c_str());
    } else if ((first = Find(fromDns, std::string(), true)) != nullptr) {
        verdict.signer = Chaine(first->domain.c_str());
        verdict.keyFromDns = true;
    }
    return verdict;
}

}  // namespace

bool DkimVerifier::IsDnsServer(const Chaine& text) {
    return text.IsEmpty() || OpenDkim::IsDnsServer(std::string(text.Text(), text.Length()));
}

DkimVerdict DkimVerifier::Verify(const std::string& mailPath, const Chaine& from,
                                 const std::string& partnersPath, const DkimDnsKeys& dns) {
    return Check([&](DKIM* job, Chaine& error_r) { return OpenDkim::Feed(job, mailPath, error_r); },
                 from, partnersPath, dns);
}

DkimVerdict DkimVerifier::VerifyBytes(std::string_view mail, const Chaine& from,
                                      const std::string& partnersPath, const DkimDnsKeys& dns) {
    return Check([&](DKIM* job, Chaine&) { return OpenDkim::FeedBytes(job, mail); }, from,
                 partnersPath, dns);
}

}  // namespace EMapi
