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
// Without a partners file nothing is checked: the signer is empty and there
// is no problem (the keys come from that file only).
//
// The mail is read from its file in chunks, never whole (or, for a mail
// already in memory, VerifyBytes reads it there).
//
// Threads: Verify may run on several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "foundation/Chaine.h"

namespace EMapi {

struct DkimVerdict {
    pylo::Chaine signer;
    pylo::Chaine problem;
};

class DkimVerifier {
public:
    // The verdict of the mail in mailPath whose From address is from, with
    // the keys of partnersPath.
    static DkimVerdict Verify(const std::string& mailPath, const pylo::Chaine& from,
                              const std::string& partnersPath);
    // The same for a mail held in memory.
    static DkimVerdict VerifyBytes(std::string_view mail, const pylo::Chaine& from,
                                   const std::string& partnersPath);
};

}  // namespace EMapi
