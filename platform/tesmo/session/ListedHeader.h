// ListedHeader: what the inbox walk keeps of a listed mail's header in place
// of its lines (EMapiSession.h), so that a listing of many mails with large
// headers holds little of each.
//
// Kept: the fields MimeReader::ReadHeader reads from the lines (subject,
// originator, Message-ID, date), when their texts come to at most
// kMaxFieldBytes together; a header whose fields are longer keeps none of
// them, and the walk reads the header again from the store when it is asked
// for them. With a digest asked for, the BLAKE2b digest (32 bytes) of the
// lines, which tells whether a later listing gives the same lines
// (ReadMailCache.h) without keeping them.
//
// Immutable once made; copies and threads may share one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/Chaine.h"
#include "foundation/ETimeStamp.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/ERecipient.h"

namespace EMapi {

class ListedHeader {
public:
    static constexpr std::size_t kMaxFieldBytes = 2048;

    ListedHeader(std::string_view lines, bool withDigest);

    bool HasFields() const { return hasFields_; }
    // Sets the subject, originator, Message-ID and date of mail_r as
    // MimeReader::ReadHeader reads them from the lines, and returns true;
    // false, and mail_r is left alone, when they were not kept.
    bool Fill(EMessage& mail_r) const;
    // The subject Fill would set; empty when the fields were not kept.
    const pylo::Chaine& Subject() const { return subject_; }
    // The digest of the lines; empty when none was asked for or libsodium
    // cannot be used.
    const std::string& Digest() const { return digest_; }

private:
    bool hasFields_ = false;
    pylo::Chaine subject_;
    ERecipient originator_;
    pylo::Chaine messageId_;
    pylo::ETimeStamp date_;
    std::string digest_;
};

}  // namespace EMapi
