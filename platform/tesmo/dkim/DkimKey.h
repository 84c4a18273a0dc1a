// DkimKey: an installation's DKIM signing key (RFC 6376), Ed25519 (RFC 8463)
// or RSA, and its public half as a DKIM key record.
//
// The key is kept as its PKCS#8 PEM text, the form libopendkim signs with and
// the form Pem() gives for sealing (the manager seals it with DataProtection,
// as it does the password; nothing here writes it anywhere). The bytes live
// in one block shared by the copies and wiped when the last copy goes.
//
// Generate makes a new key with OpenSSL: Ed25519, or RSA of kRsaBits bits.
// FromPem takes a key back from its PEM text and refuses anything but an
// Ed25519 key or an RSA key of kMinRsaBits bits or more (RFC 8301 asks
// verifiers to refuse shorter ones).
//
// The public key: Record() is the value of the DKIM TXT record,
// "v=DKIM1; k=ed25519; p=<base64 of the 32 raw bytes>" or
// "v=DKIM1; k=rsa; p=<base64 of the DER SubjectPublicKeyInfo>". TxtRecord()
// is the line to publish in a DNS zone, "<selector>._domainkey.<domain>. IN
// TXT" followed by the value in quoted strings of at most 250 characters
// (DNS holds at most 255 in one); PartnersLine() is the line of a partners
// file (DkimVerifier.h), "<selector>._domainkey.<domain> <record>".
//
// Selectors and domains are checked with IsDnsName before they are used in a
// record, a header or a file: letters, digits, "-", "_" and "." between
// labels, at most 253 characters; so no text can add a field or a line.
//
// A value type; thread-safe as a value (copies may be used on any threads).
// Exported from libtesmo.so: the manager and the pylo command make, seal and
// show keys with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/Chaine.h"
#include "platform/tesmo/TesmoExport.h"

namespace EMapi {

class TESMO_EXPORT DkimKey {
public:
    enum class Kind { None, Ed25519, Rsa };
    static constexpr int kRsaBits = 2048;
    static constexpr int kMinRsaBits = 1024;

    // No key.
    DkimKey();

    // A new key of kind (Ed25519 or Rsa). False, with error_r set, when
    // OpenSSL cannot make one or kind is None.
    static bool Generate(Kind kind, DkimKey& key_r, pylo::Chaine& error_r);
    // The key of a PEM text (PKCS#8 or the traditional RSA form). False, with
    // error_r set and key_r unchanged, for anything else.
    static bool FromPem(std::string_view pem, DkimKey& key_r, pylo::Chaine& error_r);

    // Whether text can be a selector or a domain (see above).
    static bool IsDnsName(const pylo::Chaine& text);

    bool IsEmpty() const { return kind_ == Kind::None; }
    Kind GetKind() const { return kind_; }
    // "ed25519", "rsa", or "" for no key.
    const char* KindName() const;
    // The private key's PEM text (PKCS#8); empty for no key.
    std::string_view Pem() const;
    // The public key record and its published forms (see above); empty for
    // no key, or for a selector or domain that IsDnsName refuses.
    std::string Record() const;
    std::string TxtRecord(const pylo::Chaine& selector, const pylo::Chaine& domain) const;
    std::string PartnersLine(const pylo::Chaine& selector, const pylo::Chaine& domain) const;

private:
    struct Secret;
    Kind kind_;
    std::shared_ptr<const Secret> secret_;
    std::string publicKey_;  // the p= value
};

}  // namespace EMapi
