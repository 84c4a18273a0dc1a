// AttachmentSource: the file of an attachment to send, and the name it goes
// out under.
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

namespace EMapi {

class AttachmentSource {
public:
    // The name the attachment is sent under, UTF-8.
    static std::string Name(const EAttachedFile& attachment);
};

}  // namespace EMapi
