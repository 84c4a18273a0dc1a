// KeyFile: the per-user key behind DataProtection.
//
// Location. The key is the file "key" of a directory chosen from the
// environment at the time of each call, the first of these that applies:
//   $PYLO_KEY_DIR                   when set and not empty; it must be an
//                                   absolute path, else there is no location
//   $XDG_DATA_HOME/pylo             when XDG_DATA_HOME is an absolute path (a
//                                   relative one is ignored, as the XDG base
//                                   directory rules ask)
//   $HOME/.local/share/pylo         when HOME is an absolute path
// With none of them there is no key. Each call reads the environment afresh,
// so a process that changes HOME or PYLO_KEY_DIR uses the key of the new place.
//
// Content. Exactly kKeySize random bytes, nothing else.
//
// Creation. Only Load(create = true) creates anything. Missing directories of
// the location are made with mode 0700. A new key is written to a temporary
// file of the key directory (created exclusively, mode 0600), flushed to disk,
// then hard-linked to "key": the link either creates the name or fails because
// the name exists, so two processes or threads creating the key at once end
// with one key file, and the one that lost the link reads and uses the winner's
// key. The temporary name is removed in every case. The key directory must be
// on a file system with hard links.
//
// Refusal. A key file is used only when it is a regular file (a symbolic link
// is not followed), owned by the effective user, without any permission for
// group or others, and exactly kKeySize bytes long. The key directory must be
// owned by the effective user and not writable by group or others (anyone who
// can write there could take the name "key"). A refused key file is never
// replaced or repaired: a new key would make every secret sealed with the old
// one unreadable for good, whereas a refused key can still be fixed by hand
// (chmod 600, say) and the sealed secrets come back. Until then every call fails.
//
// Nothing here logs or prints; the key bytes only ever go to the key file and
// to the caller's SecretBuffer.
#pragma once

#include <cstddef>
#include <string>

#include "platform/tesmo/protection/SecretBuffer.h"

namespace pylo {

class KeyFile {
public:
    static constexpr std::size_t kKeySize = 32;

    // The key directory from the current environment, as described above.
    // False, with directory_r empty, when there is no location.
    static bool Directory(std::string& directory_r);

    // Reads the key into key_r, a buffer of kKeySize bytes. With create, a
    // missing key file (and missing directories) is created first; without it,
    // nothing is ever written and a missing key gives false. False on any
    // refusal or system failure; key_r then holds nothing of use.
    static bool Load(bool create, SecretBuffer& key_r);
};

}  // namespace pylo
