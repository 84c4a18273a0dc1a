/*
 * Gives MimeWriter the two things it needs of each attachment: a bounded stream over its file and
 * its name. Open judges the descriptor it has opened, not the path, so a path changed meanwhile
 * cannot slip another file past the check. Each failure sets error_r and returns null, with the
 * descriptor closed if there was one.
 */
#include "platform/tesmo/mime/write/AttachmentSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/ChaineFile.h"
#include "platform/tesmo/mime/Windows1252.h"

namespace EMapi {

namespace {

// What a file that is not a regular file is, for its error.
const char* Kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    return "something else";
}

pylo::Chaine NotRegular(const pylo::Chaine& path, mode_t mode) {
    return pylo::Chaine("the attached file ") + Windows1252::NameToText(path) +
           pylo::Chaine(" is ") + pylo::Chaine(Kind(mode)) + pylo::Chaine(", not a regular file");
}

pylo::Chaine CannotRead(const pylo::Chaine& path, int error) {
    return pylo::Chaine("cannot read the attached file ") + Windows1252::NameToText(path) +
           pylo::Chaine(": ") + pylo::Chaine(std::strerror(error));
}

}  // namespace

GRef<GMimeStream> AttachmentSource::Open(const pylo::Chaine& path, pylo::Chaine& error_r) {
    const int fd = ::open(path.Text(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, since the stat below may change errno.
        const int error = errno;
        // A socket cannot be opened at all: say what it is.
        struct stat info {};
        // The stat only chooses the wording of the error; the open has failed either way.
        if (error == ENXIO && ::stat(path.Text(), &info) == 0 && !S_ISREG(info.st_mode)) {
            error_r = NotRegular(path, info.st_mode);
        } else {
            error_r = CannotRead(path, error);
        }
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // The message is built before the close, which may change errno.
        error_r = CannotRead(path, errno);
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        error_r = NotRegular(path, info.st_mode);
        ::close(fd);
        return nullptr;
    }
    // The flag was for the open; reads of the file are ordinary reads.
    const int flags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the whole set of status flags, so the others are read first and passed
    // back.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error_r = CannotRead(path, errno);
        ::close(fd);
        return nullptr;
    }
    // The stream takes over the descriptor, hence no close from here on. A file of 1000 bytes is
    // bounded to bytes 0 to 999.
    GRef<GMimeStream> stream(g_mime_stream_fs_new_with_bounds(fd, 0, info.st_size));
    return stream;
}

std::string AttachmentSource::Name(const EAttachedFile& attachment) {
    if (!attachment.DisplayName().IsEmpty()) return Windows1252::ToUtf8(attachment.DisplayName());
    return Windows1252::NameToUtf8(pylo::FileNamePart(attachment.PathName()));
}

}  // namespace EMapi
