// DkimVerifier: whether a received mail carries a valid DKIM signature
// (RFC 6376; Ed25519, RFC 8463, or RSA), checked by libopendkim with the
// keys of a partners file (PartnersFile.h, libopendkim's key lookup from a
// file).
//
// The verdict of a mail:
//   signer   the domain (d=, in small letters) of a valid signature: one
//            whose header and body hashes verify with the partners' key of
//            its selector and domain, and that covers the whole body (a
//            signature with an l= tag, which leaves room for appended text,
//            does not count). Of several, the one of the From address's
//            domain, else the first. Empty when none is valid.
//   problem  why the mail must be refused, or empty: the From address is of
//            a partner's domain and no valid signature of that domain is
//            there ("not signed", or libopendkim's reason for the one that
//            failed, such as "body hash mismatch"); or the partners file is
//            refused (PartnersFile::Read), which refuses every mail, since
//            no one can tell then whose mail must be signed.
// Without a partners file, and keys from DNS off, nothing is checked: the
// signer is empty and there is no problem.
//
// Keys from DNS (DkimDnsKeys, off by default). The partners file stays the
// authority: a mail whose From domain is a partner's is judged with the
// partners' keys alone, and a signature of a partner's domain is never
// checked with a key from DNS, also for a selector the file does not list
// (it does not verify). For any other mail, when no signature of its From
// domain verified with the partners' keys, libopendkim looks the keys of its
// other signatures up in DNS (OpenDkim::DnsKeysLibrary; at most three
// queries a mail, each waiting a bounded time): a signature that verifies
// so makes a signer too, and keyFromDns says so. A key from DNS is only as
// good as the DNS answer, which nothing authenticates without DNSSEC (not
// checked here): whoever can answer for the domain, or forge an answer on
// the way, can sign as that domain. A key that cannot be had (no record, no
// answer in time) only leaves the signature unverified.
//
// The mail is read from its file in chunks, never whole (or, for a mail
// already in memory, VerifyBytes reads it there).
//
// Threads: Verify may run on several threads at once. Exported from
// libtesmo.so for the manager's settings (IsDnsServer).
#pragma once

#include <string>
#include <string_view>

#include "foundation/Chaine.h"
#include "platform/tesmo/TesmoExport.h"

namespace EMapi {

struct DkimVerdict {
    pylo::Chaine signer;
    pylo::Chaine problem;
    // The signer's key came from DNS, not from the partners file.
    bool keyFromDns = false;
};

// Whether and where keys are looked up in DNS (above).
struct DkimDnsKeys {
    bool on = false;
    // The name server, "a.b.c.d" or "a.b.c.d:port"; empty: the system
    // resolver's (resolv.conf). A server that is not such an address gives
    // no key.
    std::string server;
    // How long one query may wait, in seconds.
    int timeoutSeconds = 3;
};

class TESMO_EXPORT DkimVerifier {
public:
    // Whether text may be DkimDnsKeys::server: empty, or an IPv4 address
    // with an optional port ("192.0.2.53", "127.0.0.1:5353").
    static bool IsDnsServer(const pylo::Chaine& text);

    // The verdict of the mail in mailPath whose From address is from, with
    // the keys of partnersPath, and of DNS as dns says.
    static DkimVerdict Verify(const std::string& mailPath, const pylo::Chaine& from,
                              const std::string& partnersPath, const DkimDnsKeys& dns = {});
    // The same for a mail held in memory.
    static DkimVerdict VerifyBytes(std::string_view mail, const pylo::Chaine& from,
                                   const std::string& partnersPath, const DkimDnsKeys& dns = {});
};

}  // namespace EMapi
