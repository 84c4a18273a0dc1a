// MessageFile: a whole mail, as the mailbox holds it, in a file the session
// can parse and extract attachments from.
//
// Either a reference to a file that stays where it is (a Maildir message,
// read in place), or a private temporary file (mode 0600) that a network
// store wrote and that is removed when the MessageFile is reset or destroyed.
// Movable, not copyable.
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

    bool IsSet() const { return !path_.empty(); }
    bool IsTemporary() const { return temporary_; }
    const std::string& Path() const { return path_; }
    // The descriptor of a temporary file, -1 otherwise; the MessageFile owns it.
    int Fd() const { return fd_; }
    // Closes the descriptor of a temporary file (the file stays); true when
    // the data reached the file (close reported no error).
    bool FinishWriting();

    // Removes a temporary file, forgets a referred one.
    void Reset();

private:
    std::string path_;
    int fd_ = -1;
    bool temporary_ = false;
};

}  // namespace EMapi
