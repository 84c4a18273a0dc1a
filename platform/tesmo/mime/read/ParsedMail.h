// ParsedMail: a received mail as GMime parsed it, so that reading it
// (MimeReader::ReadMessage) and writing its attachments
// (MimeReader::ExtractAttachments) take one parse between them.
//
// Parse reads a mail file or the bytes of a mail held in memory, within the
// bounds of MimeReader.h: MimeScan's pass first, its cuts left out of what
// GMime reads, and a mail of more than MimeScan::kMaxParts parts refused.
// The parts' contents stay where the mail is (the file, which stays open
// while the ParsedMail lives, or a copy of the bytes), so that a large
// attachment is never held whole in memory.
//
// Not thread-safe: one thread at a time uses one ParsedMail (reading a part
// moves its stream). Movable, not copyable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/mime/GMimeLibrary.h"
#include "platform/tesmo/mime/read/MimeScan.h"

namespace EMapi {

class ParsedMail {
public:
    // Parses the mail in the file at path; false, with error_r set, when the
    // file cannot be read or has too many parts (nothing is kept then).
    bool ParseFile(const std::string& path, pylo::Chaine& error_r);
    // Parses the mail of these bytes (copied); false only for too many parts.
    bool ParseBytes(std::string_view mail, pylo::Chaine& error_r);

    // The message, null before a Parse succeeded.
    GMimeMessage* Message() const { return message_.get(); }
    // What the scan left out, in the order of the mail.
    const std::vector<MimeScan::Cut>& Cuts() const { return cuts_; }

    // A message parsed from stream, its parts' contents left in it; null
    // when GMime finds none.
    static GRef<GMimeMessage> Parse(GMimeStream* stream);

private:
    // Parses source (length bytes) once scan passed over it.
    bool Finish(GRef<GMimeStream> source, std::uint64_t length, const MimeScan& scan,
                pylo::Chaine& error_r);

    GRef<GMimeStream> stream_;
    GRef<GMimeMessage> message_;
    std::vector<MimeScan::Cut> cuts_;
};

}  // namespace EMapi
