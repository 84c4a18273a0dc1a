#include "platform/tesmo/AttachmentSource.h"

#include "foundation/ChaineFile.h"
#include "platform/tesmo/Windows1252.h"

namespace EMapi {

std::string AttachmentSource::Name(const EAttachedFile& attachment) {
    if (!attachment.DisplayName().IsEmpty()) return Windows1252::ToUtf8(attachment.DisplayName());
    return Windows1252::NameToUtf8(pylo::FileNamePart(attachment.PathName()));
}

}  // namespace EMapi
