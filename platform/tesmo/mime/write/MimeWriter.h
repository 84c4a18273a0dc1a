// MimeWriter: builds the mail to send with GMime, into a file.
//
// The mail: From is the sender given (the session's identity), To and Cc the
// recipient lists (Bcc is left out of the header), Subject the mail's
// subject, Date now, a Message-ID (the mail's own when it has one, else a
// new one), MIME-Version 1.0. Subject and display names are Windows-1252
// text, written so that every byte comes back (HeaderText.h): as RFC 2047
// encoded words (declared windows-1252, or utf-8 for a text holding a byte
// that code page leaves undefined) when they are not printable ASCII, hold
// "=?", or, for the subject, start or end with a blank; else a display name
// as a quoted string and the subject as GMime folds it. A display name loses
// its blanks at either end, as every reader trims them. The body is
// text/plain; charset=windows-1252, quoted-printable. With attachments the
// mail is multipart/mixed: the body
// first, then each attachment in list order as application/octet-stream,
// base64, Content-Disposition attachment with its name (AttachmentSource:
// its display name, or the file name of its path), RFC 2231 encoded and
// declared utf-8 where it is not plain ASCII, its content streamed from its
// file, which must be a regular file.
//
// The body is quoted-printable such that it decodes to exactly its bytes:
// lone CR and LF are encoded, and lines starting "From " or "." are encoded
// too (QuotedPrintable.h). Lines end in CR LF, as SMTP wants them. Nothing
// is held whole in memory: attachment files are read through GMime streams
// as the mail is written. No text can add a header line: control
// characters of the subject, display names and file names are written as
// blanks, and an address loses blanks, controls and < > , ; : ( ) ".
// Thread-safe, as MimeReader.
#pragma once

#include "foundation/Chaine.h"
#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/ERecipient.h"

namespace EMapi {

class MimeWriter {
public:
    // A new Message-ID, "<random@domain>", the domain taken from the
    // address (after its "@"), "localhost" when it has none; 128 random bits.
    static pylo::Chaine NewMessageId(const pylo::Chaine& fromAddress);

    // Writes the mail into fd (an open, empty file, left open). messageId
    // goes into the Message-ID header. False, with error_r set, when an
    // attachment's file cannot be read or is not a regular file, or when the
    // file cannot be written.
    static bool Write(const EMessage& mail, const EListRecipients& list, const ERecipient& from,
                      const pylo::Chaine& messageId, int fd, pylo::Chaine& error_r);
};

}  // namespace EMapi
