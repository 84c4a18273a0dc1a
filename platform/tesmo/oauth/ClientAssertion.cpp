#include "platform/tesmo/oauth/ClientAssertion.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <nlohmann/json.hpp>

namespace EMapi {

namespace {

gnutls_datum_t Datum(std::string_view bytes) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
            static_cast<unsigned int>(bytes.size())};
}

class PrivateKey {
public:
    PrivateKey() { gnutls_privkey_init(&key_); }
    ~PrivateKey() {
        if (key_ != nullptr) gnutls_privkey_deinit(key_);
    }
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;
    gnutls_privkey_t get() const { return key_; }

private:
    gnutls_privkey_t key_ = nullptr;
};

class Certificate {
public:
    Certificate() { gnutls_x509_crt_init(&crt_); }
    ~Certificate() {
        if (crt_ != nullptr) gnutls_x509_crt_deinit(crt_);
    }
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
    gnutls_x509_crt_t get() const { return crt_; }

private:
    gnutls_x509_crt_t crt_ = nullptr;
};

bool Thumbprint(gnutls_x509_crt_t crt, gnutls_digest_algorithm_t digest, std::string& out) {
    unsigned char bytes[64];
    std::size_t size = sizeof bytes;
    if (gnutls_x509_crt_get_fingerprint(crt, digest, bytes, &size) != 0) return false;
    out = ClientAssertion::Base64Url(std::string_view(reinterpret_cast<char*>(bytes), size));
    return true;
}

// Whether crt holds the public half of key.
bool SameKey(gnutls_x509_crt_t crt, gnutls_privkey_t key) {
    gnutls_pubkey_t fromCrt = nullptr;
    gnutls_pubkey_t fromKey = nullptr;
    bool same = false;
    if (gnutls_pubkey_init(&fromCrt) == 0 && gnutls_pubkey_init(&fromKey) == 0 &&
        gnutls_pubkey_import_x509(fromCrt, crt, 0) == 0 &&
        gnutls_pubkey_import_privkey(fromKey, key, 0, 0) == 0) {
        unsigned char a[64], b[64];
        std::size_t aSize = sizeof a, bSize = sizeof b;
        same = gnutls_pubkey_get_key_id(fromCrt, GNUTLS_KEYID_USE_SHA256, a, &aSize) == 0 &&
               gnutls_pubkey_get_key_id(fromKey, GNUTLS_KEYID_USE_SHA256, b, &bSize) == 0 &&
               aSize == bSize &&
               std::string_view(reinterpret_cast<char*>(a), aSize) ==
                   std::string_view(reinterpret_cast<char*>(b), bSize);
    }
    if (fromCrt != nullptr) gnutls_pubkey_deinit(fromCrt);
    if (fromKey != nullptr) gnutls_pubkey_deinit(fromKey);
    return same;
}

}  // namespace

std::string ClientAssertion::Base64Url(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        const unsigned v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

bool ClientAssertion::Make(std::string_view clientId, std::string_view audience,
                           std::string_view keyPem, std::string_view certificatePem,
                           std::int64_t now, std::string& assertion_r, std::string& error_r) {
    assertion_r.clear();
    auto fail = [&](const char* why) {
        error_r = why;
        return false;
    };
    if (clientId.empty()) return fail("the client assertion needs a client id");
    if (audience.empty()) return fail("the client assertion needs the token endpoint");

    PrivateKey key;
    const gnutls_datum_t keyData = Datum(keyPem);
    if (key.get() == nullptr ||
        gnutls_privkey_import_x509_raw(key.get(), &keyData, GNUTLS_X509_FMT_PEM, nullptr, 0) != 0 ||
        gnutls_privkey_get_pk_algorithm(key.get(), nullptr) != GNUTLS_PK_RSA) {
        return fail("the assertion key is not an RSA private key in PEM form");
    }

    nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    if (!certificatePem.empty()) {
        Certificate crt;
        const gnutls_datum_t crtData = Datum(certificatePem);
        std::string sha1, sha256;
        if (crt.get() == nullptr ||
            gnutls_x509_crt_import(crt.get(), &crtData, GNUTLS_X509_FMT_PEM) != 0 ||
            !Thumbprint(crt.get(), GNUTLS_DIG_SHA1, sha1) ||
            !Thumbprint(crt.get(), GNUTLS_DIG_SHA256, sha256)) {
            return fail("the assertion certificate is not a certificate in PEM form");
        }
        if (!SameKey(crt.get(), key.get()))
            return fail("the assertion certificate is not the certificate of the assertion key");
        header["x5t"] = sha1;
        header["x5t#S256"] = sha256;
    }

    unsigned char nonce[16];
    if (gnutls_rnd(GNUTLS_RND_NONCE, nonce, sizeof nonce) != 0)
        return fail("no random bytes for the client assertion");
    const nlohmann::json claims = {
        {"iss", clientId},
        {"sub", clientId},
        {"aud", audience},
        {"iat", now},
        {"nbf", now},
        {"exp", now + kLifetimeSeconds},
        {"jti", Base64Url(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce))},
    };
    // Texts that are not UTF-8 (a client id from a settings file) are
    // replaced rather than thrown at.
    const auto replace = nlohmann::json::error_handler_t::replace;
    const std::string signingInput = Base64Url(header.dump(-1, ' ', false, replace)) + "." +
                                     Base64Url(claims.dump(-1, ' ', false, replace));

    gnutls_datum_t signature{nullptr, 0};
    const gnutls_datum_t input = Datum(signingInput);
    if (gnutls_privkey_sign_data(key.get(), GNUTLS_DIG_SHA256, 0, &input, &signature) != 0)
        return fail("the client assertion could not be signed");
    assertion_r =
        signingInput + "." +
        Base64Url(std::string_view(reinterpret_cast<char*>(signature.data), signature.size));
    gnutls_free(signature.data);
    return true;
}

}  // namespace EMapi
