#include "platform/tesmo/tls/TlsVerifier.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace EMapi {

namespace {

// The first reason found, most fundamental first.
const char* Reason(unsigned int status) {
    struct Entry {
        unsigned int flag;
        const char* text;
    };
    static const Entry kReasons[] = {
        {GNUTLS_CERT_SIGNER_NOT_FOUND, "is not signed by a trusted authority"},
        {GNUTLS_CERT_SIGNER_NOT_CA, "is signed by a certificate that is no authority"},
        {GNUTLS_CERT_REVOKED, "has been revoked"},
        {GNUTLS_CERT_SIGNATURE_FAILURE, "has a bad signature"},
        {GNUTLS_CERT_INSECURE_ALGORITHM, "is signed with an insecure algorithm"},
        {GNUTLS_CERT_EXPIRED, "has expired"},
        {GNUTLS_CERT_NOT_ACTIVATED, "is not valid yet"},
        {GNUTLS_CERT_UNEXPECTED_OWNER, "is not for that host name"},
        {GNUTLS_CERT_PURPOSE_MISMATCH, "is not meant for a TLS server"},
        {GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE, "breaks the constraints of its authority"},
    };
    for (const Entry& entry : kReasons) {
        if ((status & entry.flag) != 0) return entry.text;
    }
    return nullptr;
}

class Certificates {
public:
    ~Certificates() {
        for (gnutls_x509_crt_t crt : list_) gnutls_x509_crt_deinit(crt);
    }
    bool Add(const std::string& der) {
        gnutls_x509_crt_t crt;
        if (gnutls_x509_crt_init(&crt) < 0) return false;
        gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                             static_cast<unsigned int>(der.size())};
        if (gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER) < 0) {
            gnutls_x509_crt_deinit(crt);
            return false;
        }
        list_.push_back(crt);
        return true;
    }
    gnutls_x509_crt_t* Data() { return list_.data(); }
    unsigned int Size() const { return static_cast<unsigned int>(list_.size()); }

private:
    std::vector<gnutls_x509_crt_t> list_;
};

class TrustList {
public:
    TrustList() {
        if (gnutls_x509_trust_list_init(&list_, 0) < 0) list_ = nullptr;
    }
    ~TrustList() {
        if (list_ != nullptr) gnutls_x509_trust_list_deinit(list_, 1);
    }
    gnutls_x509_trust_list_t Get() const { return list_; }

private:
    gnutls_x509_trust_list_t list_ = nullptr;
};

}  // namespace

bool TlsVerifier::VerifyChain(const std::vector<std::string>& derChain, const std::string& host,
                              const pylo::Chaine& caFile, std::string& why_r) {
    const std::string subject = "the certificate of " + host + " ";
    const std::string bare = host.size() >= 2 && host.front() == '[' && host.back() == ']'
                                 ? host.substr(1, host.size() - 2)
                                 : host;
    if (derChain.empty()) {
        why_r = "the server " + host + " presented no certificate";
        return false;
    }
    Certificates chain;
    for (const std::string& der : derChain) {
        if (!chain.Add(der)) {
            why_r = subject + "cannot be read";
            return false;
        }
    }
    TrustList trust;
    if (trust.Get() == nullptr) {
        why_r = "out of memory";
        return false;
    }
    if (caFile.IsEmpty()) {
        if (gnutls_x509_trust_list_add_system_trust(trust.Get(), 0, 0) <= 0) {
            why_r = "the system's certificate authorities cannot be loaded";
            return false;
        }
    } else if (gnutls_x509_trust_list_add_trust_file(trust.Get(), caFile.Text(), nullptr,
                                                     GNUTLS_X509_FMT_PEM, 0, 0) <= 0) {
        why_r = std::string("the CA file ") + caFile.Text() + " holds no certificate";
        return false;
    }

    unsigned char address[16];
    gnutls_typed_vdata_st data[2] = {};
    if (::inet_pton(AF_INET, bare.c_str(), address) == 1) {
        data[0] = {GNUTLS_DT_IP_ADDRESS, address, 4};
    } else if (::inet_pton(AF_INET6, bare.c_str(), address) == 1) {
        data[0] = {GNUTLS_DT_IP_ADDRESS, address, 16};
    } else {
        data[0] = {GNUTLS_DT_DNS_HOSTNAME,
                   reinterpret_cast<unsigned char*>(const_cast<char*>(host.c_str())), 0};
    }
    data[1] = {GNUTLS_DT_KEY_PURPOSE_OID,
               reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};

    unsigned int status = 0;
    const int r = gnutls_x509_trust_list_verify_crt2(trust.Get(), chain.Data(), chain.Size(), data,
                                                     2, 0, &status, nullptr);
    if (r < 0) {
        why_r = subject + "cannot be checked: " + gnutls_strerror(r);
        return false;
    }
    if (status == 0) return true;
    if (const char* reason = Reason(status)) {
        why_r = subject + reason;
        return false;
    }
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
        why_r = subject + "is refused: " + reinterpret_cast<const char*>(text.data);
        gnutls_free(text.data);
    } else {
        why_r = subject + "is refused";
    }
    return false;
}

bool TlsVerifier::DerFromPem(const std::string& pem, std::string& der_r) {
    der_r.clear();
    gnutls_datum_t text{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                        static_cast<unsigned int>(pem.size())};
    gnutls_datum_t der{};
    if (gnutls_pem_base64_decode2("CERTIFICATE", &text, &der) < 0) return false;
    der_r.assign(reinterpret_cast<const char*>(der.data), der.size);
    gnutls_free(der.data);
    return !der_r.empty();
}

}  // namespace EMapi
