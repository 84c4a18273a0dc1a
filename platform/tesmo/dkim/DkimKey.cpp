#include "platform/tesmo/dkim/DkimKey.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

namespace EMapi {

using pylo::Chaine;

struct DkimKey::Secret {
    std::string pem;
    ~Secret() {
        if (!pem.empty()) OPENSSL_cleanse(pem.data(), pem.size());
    }
};

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Chaine OpensslError(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    Chaine text(what);
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    return text;
}

std::string Base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// The p= value of key's public half; empty when it cannot be had.
std::string PublicValue(EVP_PKEY* key, DkimKey::Kind kind) {
    if (kind == DkimKey::Kind::Ed25519) {
        unsigned char raw[32];
        std::size_t size = sizeof raw;
        if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw) return {};
        return Base64(raw, size);
    }
    const int size = i2d_PUBKEY(key, nullptr);
    if (size <= 0) return {};
    std::vector<unsigned char> der(static_cast<std::size_t>(size));
    unsigned char* p = der.data();
    if (i2d_PUBKEY(key, &p) != size) return {};
    return Base64(der.data(), der.size());
}

}  // namespace

DkimKey::DkimKey() : kind_(Kind::None) {}

const char* DkimKey::KindName() const {
    switch (kind_) {
        case Kind::Ed25519:
            return "ed25519";
        case Kind::Rsa:
            return "rsa";
        default:
            return "";
    }
}

std::string_view DkimKey::Pem() const {
    return secret_ ? std::string_view(secret_->pem) : std::string_view();
}

bool DkimKey::Generate(Kind kind, DkimKey& key_r, Chaine& error_r) {
    Pkey key;
    if (kind == Kind::Ed25519) {
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    } else if (kind == Kind::Rsa) {
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(kRsaBits)));
    } else {
        error_r = "no kind of key is given";
        return false;
    }
    if (!key) {
        error_r = OpensslError("a new signing key cannot be made");
        return false;
    }
    Bio out(BIO_new(BIO_s_secmem()));
    if (!out || PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                              nullptr) != 1) {
        error_r = OpensslError("the new signing key cannot be written out");
        return false;
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return FromPem(std::string_view(data, size > 0 ? static_cast<std::size_t>(size) : 0), key_r,
                   error_r);
}

bool DkimKey::FromPem(std::string_view pem, DkimKey& key_r, Chaine& error_r) {
    Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Pkey key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        error_r = OpensslError("the text is not a private key in PEM form");
        return false;
    }
    Kind kind = Kind::None;
    if (EVP_PKEY_is_a(key.get(), "ED25519")) {
        kind = Kind::Ed25519;
    } else if (EVP_PKEY_is_a(key.get(), "RSA")) {
        if (EVP_PKEY_get_bits(key.get()) < kMinRsaBits) {
            error_r = "the RSA key is shorter than 1024 bits";
            return false;
        }
        kind = Kind::Rsa;
    } else {
        error_r = "the key is neither an Ed25519 nor an RSA key";
        return false;
    }
    std::string publicKey = PublicValue(key.get(), kind);
    // Kept in the one form libopendkim and the seal both take.
    Bio out(BIO_new(BIO_s_secmem()));
    if (publicKey.empty() || !out ||
        PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                      nullptr) != 1) {
        error_r = OpensslError("the signing key cannot be written out");
        return false;
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    auto secret = std::make_shared<Secret>();
    secret->pem.assign(data, size > 0 ? static_cast<std::size_t>(size) : 0);
    key_r.kind_ = kind;
    key_r.secret_ = std::move(secret);
    key_r.publicKey_ = std::move(publicKey);
    return true;
}

bool DkimKey::IsDnsName(const Chaine& text) {
    const std::size_t length = text.Length();
    if (length == 0 || length > 253) return false;
    const char* p = text.Text();
    bool labelStart = true;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = p[i];
        if (c == '.') {
            if (labelStart) return false;
            labelStart = true;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
        labelStart = false;
    }
    return !labelStart;
}

std::string DkimKey::Record() const {
    if (IsEmpty()) return {};
    return std::string("v=DKIM1; k=") + KindName() + "; p=" + publicKey_;
}

std::string DkimKey::TxtRecord(const Chaine& selector, const Chaine& domain) const {
    if (IsEmpty() || !IsDnsName(selector) || !IsDnsName(domain)) return {};
    const std::string record = Record();
    std::string line = std::string(selector.Text()) + "._domainkey." + domain.Text() + ". IN TXT (";
    constexpr std::size_t kPiece = 250;
    for (std::size_t at = 0; at < record.size(); at += kPiece) {
        line += " \"" + record.substr(at, kPiece) + "\"";
    }
    return line + " )";
}

std::string DkimKey::PartnersLine(const Chaine& selector, const Chaine& domain) const {
    if (IsEmpty() || !IsDnsName(selector) || !IsDnsName(domain)) return {};
    return std::string(selector.Text()) + "._domainkey." + domain.Text() + " " + Record();
}

}  // namespace EMapi
