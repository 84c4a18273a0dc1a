#include "platform/tesmo/EMessage.h"

namespace EMapi {

EMessage::EMessage() : size_(0), unread_(false) {}

bool EMessage::operator==(const EMessage& other) const {
    if (!messageId_.IsEmpty() && !other.messageId_.IsEmpty()) {
        return messageId_ == other.messageId_;
    }
    if (!identifier_.IsEmpty() || !other.identifier_.IsEmpty()) {
        return identifier_ == other.identifier_;
    }
    if (!messageId_.IsEmpty() || !other.messageId_.IsEmpty()) return false;
    if (subject_ != other.subject_ || body_ != other.body_ || originator_ != other.originator_) {
        return false;
    }
    if (attachments_.Size() != other.attachments_.Size()) return false;
    for (std::uint32_t i = 0; i < attachments_.Size(); ++i) {
        if (!(attachments_[i] == other.attachments_[i])) return false;
    }
    return true;
}

bool EMessage::DropFiles() {
    bool allGone = true;
    // Read through a const view first, so an unshared list is not copied for
    // nothing; the files themselves are shared by every copy anyway.
    const pylo::PTableau<EAttachedFile>& list = attachments_;
    for (const EAttachedFile& file : list) {
        if (!const_cast<EAttachedFile&>(file).DropFile()) allGone = false;
    }
    return allGone;
}

void EMessage::Clear() {
    *this = EMessage();
}

}  // namespace EMapi
