// DataProtection: sealing a secret of this user, such as the stored mail
// password, so that only this user's installation can read it back.
//
// A seal is made with a random key of the user, kept in a key file of its own
// outside the settings; the settings hold only the sealed bytes. The key file
// is $PYLO_KEY_DIR/key, else $XDG_DATA_HOME/pylo/key, else
// $HOME/.local/share/pylo/key, taken from the environment at each call (see
// KeyFile.h for the exact rules). It is created on the first Protect, with mode
// 0600 in a directory of mode 0700, and never replaced afterwards: a key file
// of the wrong size or type, of another owner, or open to group or others is
// refused (both functions fail) and left as it is, since replacing it would
// make every secret sealed with it unreadable.
//
// Layout of a seal (libsodium's crypto_secretbox: XSalsa20 and Poly1305):
//   offset  0   1 byte    format version, kVersion
//   offset  1  24 bytes   nonce, random for every seal
//   offset 25  16 bytes   authentication tag of the encrypted bytes
//   offset 41   n bytes   the encrypted clear text, n = its length in bytes
// The clear text is the Chaine's bytes (Windows-1252) without the terminator,
// so a seal is exactly kOverhead bytes longer than its clear text, and two
// seals of one text differ.
//
// Both functions may be called from any thread. They never log or print the
// key or a clear text; the key is read into locked memory for the call and
// wiped afterwards, as is the clear text that Unprotect decrypts before it
// becomes the result. The Chaine values themselves, the caller's clear text and
// Unprotect's result, are ordinary strings: their memory is the caller's care.
#pragma once

#include <cstddef>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/TesmoExport.h"

class TESMO_EXPORT DataProtection {
public:
    static constexpr unsigned char kVersion = 1;
    static constexpr std::size_t kNonceSize = 24;
    static constexpr std::size_t kTagSize = 16;
    static constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;

    // Seals clear into sealed_r (replacing its content), creating the user's
    // key file first when there is none. False, with sealed_r empty, when
    // there is no key location, the key file is refused or cannot be created,
    // or libsodium cannot start.
    static bool Protect(const pylo::Chaine& clear, std::vector<unsigned char>& sealed_r);

    // Opens a seal made by Protect with the current user's key into clear_r.
    // False, with clear_r empty, for data sealed with another key, truncated,
    // lengthened or altered in any byte, of an unknown version, or when the key
    // file is missing or refused. Never creates a key file or a directory.
    static bool Unprotect(const unsigned char* data, std::size_t size, pylo::Chaine& clear_r);
};
