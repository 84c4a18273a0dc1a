// EMessage: one mail, as read from a mailbox or as built to be sent.
//
// Members, each readable and writable through its accessor pair:
//   Identifier()  the mail's identifier in its mailbox, empty before sending:
//                 "<UIDVALIDITY>.<UID>" over IMAP, the UIDL over POP3, the
//                 unique part of the file name in a Maildir. Stable: the same
//                 mail keeps it for as long as it is in the mailbox.
//   Subject()     decoded to Windows-1252 (RFC 2047 encoded words included)
//   Body()        the text of the mail (its first text part), Windows-1252
//   Originator()  who the mail came from (From)
//   Attachments() the attached files (EAttachedFile.h)
//   MessageId()   the Message-ID header as it stands, angle brackets included;
//                 empty when the mail has none. Sending generates one.
//   Date()        the Date header in UTC; null when absent or unreadable
//   Unread()      whether the mailbox had the mail as not yet read
//   Size()        the size of the whole mail in the mailbox, 0 when unknown
//   Omitted()     what reading the mail left out of it, past the bounds a
//                 received mail is read within (MimeReader.h): one sentence
//                 per thing left out ("the text was cut after 4 MiB: 196 MiB
//                 were left out."); empty when the mail was read in full
//   Signer()      of a received mail, the domain of its valid DKIM signature
//                 (DkimVerifier.h, with the keys of the user's partners
//                 file), in small letters; empty when it carries none
//   SignatureProblem()  of a received mail, why it must be refused: it is
//                 from a partner's domain and has no valid signature of that
//                 domain, or the partners file is refused; empty otherwise
//
// Equality: two mails are the same mailbox mail when both carry a
// Message-ID and those are equal; when either lacks one, when both have the
// same non-empty identifier. Two mails with neither are equal only if they
// are the same unsent mail (both identifiers and Message-IDs empty, and the
// same subject, body, originator and attachments).
//
// A value type; copies share the attachment list until one of them changes
// it (PTableau), and share each attachment's file (EAttachedFile).
#pragma once

#include <cstdint>

#include "foundation/Chaine.h"
#include "foundation/ETimeStamp.h"
#include "foundation/PTableau.h"
#include "platform/tesmo/EAttachedFile.h"
#include "platform/tesmo/ERecipient.h"
#include "platform/tesmo/TesmoExport.h"

namespace EMapi {

class TESMO_EXPORT EMessage {
public:
    // Empty identifier, subject and body, an originator of two empty texts, no
    // attachment, no Message-ID, no date, read, size 0, nothing omitted, no
    // signer and no signature problem.
    EMessage();

    pylo::Chaine& Identifier() { return identifier_; }
    const pylo::Chaine& Identifier() const { return identifier_; }
    pylo::Chaine& Subject() { return subject_; }
    const pylo::Chaine& Subject() const { return subject_; }
    pylo::Chaine& Body() { return body_; }
    const pylo::Chaine& Body() const { return body_; }
    ERecipient& Originator() { return originator_; }
    const ERecipient& Originator() const { return originator_; }
    pylo::PTableau<EAttachedFile>& Attachments() { return attachments_; }
    const pylo::PTableau<EAttachedFile>& Attachments() const { return attachments_; }
    pylo::Chaine& MessageId() { return messageId_; }
    const pylo::Chaine& MessageId() const { return messageId_; }
    pylo::ETimeStamp& Date() { return date_; }
    const pylo::ETimeStamp& Date() const { return date_; }
    bool& Unread() { return unread_; }
    bool Unread() const { return unread_; }
    std::uint64_t& Size() { return size_; }
    std::uint64_t Size() const { return size_; }
    pylo::Chaine& Omitted() { return omitted_; }
    const pylo::Chaine& Omitted() const { return omitted_; }
    pylo::Chaine& Signer() { return signer_; }
    const pylo::Chaine& Signer() const { return signer_; }
    pylo::Chaine& SignatureProblem() { return signatureProblem_; }
    const pylo::Chaine& SignatureProblem() const { return signatureProblem_; }

    bool operator==(const EMessage& other) const;
    bool operator!=(const EMessage& other) const { return !(*this == other); }

    // Removes the fetched copies of the attachments that the library owns
    // (EAttachedFile::DropFile); the attachments stay listed, without a file.
    // True when every such file is gone.
    bool DropFiles();

    // Back to the state of a new EMessage.
    void Clear();

private:
    pylo::Chaine identifier_;
    pylo::Chaine subject_;
    pylo::Chaine body_;
    ERecipient originator_;
    pylo::PTableau<EAttachedFile> attachments_;
    pylo::Chaine messageId_;
    pylo::ETimeStamp date_;
    pylo::Chaine omitted_;
    pylo::Chaine signer_;
    pylo::Chaine signatureProblem_;
    std::uint64_t size_;
    bool unread_;
};

}  // namespace EMapi
