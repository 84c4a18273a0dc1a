// MessageFile: a whole mail, as the mailbox holds it, in a file the session
// can parse and extract attachments from.
//
// Either a reference to a file that stays where it is (a Maildir message,
// read in place), or a private copy: a temporary file (mode 0600) that a
// network store wrote and that is removed when the MessageFile is reset or
// destroyed, or the bytes of a small mail held in memory (Hold), which a
// read-ahead fetched whole and so need not go to disk. Movable, not copyable.
#pragma once

#include <string>

#include "foundation/Chaine.h"

namespace EMapi {

class MessageFile {
public:
    MessageFile() = default;
    ~MessageFile();
    MessageFile(MessageFile&& other) noexcept;
    MessageFile& operator=(MessageFile&& other) noexcept;
    MessageFile(const MessageFile&) = delete;
    MessageFile& operator=(const MessageFile&) = delete;

    // Refers to a file that is not ours to remove.
    void Refer(std::string path);
    // Creates a new, empty temporary file in directory (which should be
    // private), named ".mail-XXXXXX", open for reading and writing. False,
    // with error_r set, when it cannot be made.
    bool CreateTemporary(const std::string& directory, pylo::Chaine& error_r);

    // Holds the mail's bytes in memory, with no file.
    void Hold(std::string bytes);
    // Writes held bytes into a new temporary file of directory (as
    // CreateTemporary) and lets them go; true at once when nothing is held.
    // False, with error_r set and the bytes still held, when the file
    // cannot be written.
    bool WriteOut(const std::string& directory, pylo::Chaine& error_r);

    bool IsSet() const { return !path_.empty() || held_; }
    // A private copy (a temporary file or held bytes), which stays valid
    // whatever happens to the mail in the mailbox.
    bool IsTemporary() const { return temporary_ || held_; }
    bool IsHeld() const { return held_; }
    // The held bytes; empty when the mail is in a file.
    const std::string& Bytes() const { return bytes_; }
    // The file; empty when the mail is held.
    const std::string& Path() const { return path_; }
    // The descriptor of a temporary file, -1 otherwise; the MessageFile owns it.
    int Fd() const { return fd_; }
    // Closes the descriptor of a temporary file (the file stays); true when
    // the data reached the file (close reported no error).
    bool FinishWriting();

    // Removes a temporary file, forgets a referred one, lets held bytes go.
    void Reset();

private:
    std::string path_;
    int fd_ = -1;
    bool temporary_ = false;
    bool held_ = false;
    std::string bytes_;
};

}  // namespace EMapi
