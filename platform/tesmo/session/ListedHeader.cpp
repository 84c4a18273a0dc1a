#include "platform/tesmo/session/ListedHeader.h"

#include <sodium.h>

#include "platform/tesmo/mime/read/MimeReader.h"
#include "platform/tesmo/protection/Sodium.h"

namespace EMapi {

ListedHeader::ListedHeader(std::string_view lines, bool withDigest) {
    EMessage fields;
    MimeReader::ReadHeader(lines, fields);
    const std::size_t bytes = fields.Subject().Length() + fields.Originator().Name().Length() +
                              fields.Originator().Address().Length() + fields.MessageId().Length();
    if (bytes <= kMaxFieldBytes) {
        hasFields_ = true;
        subject_ = fields.Subject();
        originator_ = fields.Originator();
        messageId_ = fields.MessageId();
        date_ = fields.Date();
    }
    if (withDigest && pylo::SodiumReady()) {
        unsigned char digest[crypto_generichash_BYTES];
        crypto_generichash(digest, sizeof digest,
                           reinterpret_cast<const unsigned char*>(lines.data()), lines.size(),
                           nullptr, 0);
        digest_.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
}

bool ListedHeader::Fill(EMessage& mail_r) const {
    if (!hasFields_) return false;
    mail_r.Subject() = subject_;
    mail_r.Originator() = originator_;
    mail_r.MessageId() = messageId_;
    mail_r.Date() = date_;
    return true;
}

}  // namespace EMapi
