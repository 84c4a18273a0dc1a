// AttachmentSource: the file of an attachment to send, read so that no path
// can hang the writer or feed it without end, and the name it goes out under.
//
// Open takes only a regular file. It opens the path with O_NONBLOCK (and
// O_NOCTTY), so that a FIFO without a writer or a device cannot block the
// open, then refuses, by what the opened file is, a FIFO, a device (such as
// /dev/zero, which never ends), a directory or a socket, each with its own
// reason; a symbolic link counts as what it points to. The stream it gives
// reads no more than the size the file had when it was opened: a file that
// grows while the mail is written is sent cut at that size.
//
// Name is the attachment's name for the mail, as UTF-8 text: its display
// name (Windows-1252) when it has one, else the file name of its path, whose
// bytes are taken as UTF-8 when they are valid UTF-8 and as Windows-1252
// otherwise (Windows1252::NameToUtf8).
//
// Thread-safe: nothing is shared.
#pragma once

#include <string>

#include "foundation/Chaine.h"
#include "platform/tesmo/EAttachedFile.h"
#include "platform/tesmo/mime/GMimeLibrary.h"

namespace EMapi {

class AttachmentSource {
public:
    // A stream over the file at path (the stream owns its descriptor); null
    // with error_r set when the file cannot be opened or is not a regular
    // file. error_r shows the path as text (Windows1252::NameToText).
    static GRef<GMimeStream> Open(const pylo::Chaine& path, pylo::Chaine& error_r);

    // The name the attachment is sent under, UTF-8.
    static std::string Name(const EAttachedFile& attachment);
};

}  // namespace EMapi
