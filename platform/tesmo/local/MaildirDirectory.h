// MaildirDirectory: the Maildir of one address in a maildir:// store, opened
// as four directory descriptors (the Maildir itself, new/, cur/ and tmp/).
//
// The directory is provider.MailboxDirectory(address): "<root>/<address>/"
// in lower case. An address that MapiManager does not accept there (not an
// address, holding a "/", starting with ".") is refused, so no address can
// name a directory outside the store root. When the Maildir or any directory
// above it is missing (the root included), it is created with mode 0700
// whatever the umask, and so are missing cur/, new/ and tmp/; existing
// directories are used as they are. Every later access goes through the
// descriptors (openat, renameat, unlinkat), so a path is resolved once.
//
// The first Open of a Maildir in a process removes what deliveries that died
// left in its tmp/: by the Maildir rule, the regular files (of this user,
// never a link) neither read nor written for 36 hours (access and
// modification times). A file younger than that may be a delivery under way
// and stays.
//
// Errors name the directory and the system's reason. Movable, not copyable;
// one object is used by one thread at a time, distinct objects (even of the
// same Maildir) by any number of threads.
#pragma once

#include <string>

#include "foundation/Chaine.h"
#include "platform/tesmo/providers/MapiManager.h"

namespace EMapi {

class MaildirDirectory {
public:
    MaildirDirectory() = default;
    ~MaildirDirectory();
    MaildirDirectory(MaildirDirectory&& other) noexcept;
    MaildirDirectory& operator=(MaildirDirectory&& other) noexcept;
    MaildirDirectory(const MaildirDirectory&) = delete;
    MaildirDirectory& operator=(const MaildirDirectory&) = delete;

    // The Maildir path of address (ending in "/"), nothing created; false with
    // error_r set when the store is not a maildir:// one or the address is
    // refused.
    static bool PathOf(const MapiManager& provider, const pylo::Chaine& address,
                       std::string& path_r, pylo::Chaine& error_r);

    // Opens (creating what is missing, as above) the Maildir of address.
    bool Open(const MapiManager& provider, const pylo::Chaine& address, pylo::Chaine& error_r);
    void Close();
    bool IsOpen() const { return dirFd_ >= 0; }

    // The Maildir's path, ending in "/"; empty when not open.
    const std::string& Path() const { return path_; }
    int NewFd() const { return newFd_; }
    int CurFd() const { return curFd_; }
    int TmpFd() const { return tmpFd_; }

    // Renames the file from in the folder fromFd to to in the folder toFd,
    // never replacing a file there: false with errno EEXIST when to exists,
    // the file staying where it was (renameat2 with RENAME_NOREPLACE, else
    // link and unlink on a file system without it).
    static bool MoveWithoutReplacing(int fromFd, const std::string& from, int toFd,
                                     const std::string& to);

private:
    std::string path_;
    int dirFd_ = -1;
    int newFd_ = -1;
    int curFd_ = -1;
    int tmpFd_ = -1;
};

}  // namespace EMapi
