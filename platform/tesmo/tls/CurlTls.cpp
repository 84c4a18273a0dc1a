#include "platform/tesmo/tls/CurlTls.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tesmo/tls/TlsVerifier.h"

namespace EMapi {

bool CurlTls::Ready() {
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result == CURLE_OK;
}

bool CurlTls::Apply(CURL* curl, const pylo::Chaine& caFile) {
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK;
    };
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CERTINFO, 1L);
    if (!caFile.IsEmpty()) {
        set(CURLOPT_CAINFO, caFile.Text());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    return ok;
}

std::string CurlTls::Refusal(CURL* curl, const std::string& host, const pylo::Chaine& caFile) {
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr) {
        return {};
    }
    std::vector<std::string> chain;
    for (int i = 0; i < info->num_of_certs; ++i) {
        for (const curl_slist* field = info->certinfo[i]; field != nullptr; field = field->next) {
            std::string der;
            if (std::strncmp(field->data, "Cert:", 5) != 0) continue;
            if (!TlsVerifier::DerFromPem(field->data + 5, der)) return {};
            chain.push_back(std::move(der));
        }
    }
    std::string why;
    if (chain.empty() || TlsVerifier::VerifyChain(chain, host, caFile, why)) return {};
    return why;
}

}  // namespace EMapi
