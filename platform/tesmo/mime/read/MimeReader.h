// MimeReader: reads a received mail with GMime into an EMessage.
//
// Text. Everything the EMessage holds is Windows-1252: header texts are
// decoded from RFC 2047 encoded words and RFC 2231 parameters, then
// converted; a body is converted from its declared charset. A character that
// Windows-1252 lacks becomes "?", and so do a byte sequence invalid in its
// charset and a NUL; an unknown or missing charset takes the bytes as they
// are (Windows-1252 for 8-bit bytes, ASCII being a subset), and so does
// undeclared 8-bit header text that is not UTF-8. The five bytes
// Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) come back as
// sent, from windows-1252 encoded words and undeclared 8-bit header text too,
// although GMime's iconv refuses them (HeaderText.h). The body keeps its line
// ends as the mail carries them once decoded (CR LF stays CR LF).
// Nothing here ever fails on a malformed mail: a mail with no MIME structure
// is one text body, broken base64 decodes as far as it goes, an overlong
// header line is read as it is; what can be read is read, within the bounds
// below (only a mail of too many parts is not read).
//
// Body and attachments. A text part is a body candidate when it is not
// marked as an attachment and has no file name. When the body is a
// multipart/alternative or multipart/related (the mail's top part, or the
// first one reached through the first part of each multipart above it, as
// mail programs send a text with an HTML alternative and its inline images),
// the body is its first text/plain candidate, else its first text candidate
// of any kind, else empty; its other parts are not attachments (the
// alternatives of a text are not files, RFC 2046 5.1.4), except a part
// marked as an attachment and a named one whose multipart is neither
// alternative nor related. Otherwise the body is the first text/plain
// candidate of the mail (or, failing that, the first text/html one), and
// every other leaf part is an attachment.
// An attachment's display name is its Content-Disposition filename, else its
// Content-Type name, decoded and kept as received (it may hold "/", "..",
// anything); an attachment without any name gets "attachment". The file
// ExtractAttachments writes is named after that name in UTF-8, and its path
// is the file system's bytes, not Windows-1252 text. A
// message/rfc822 part is one attachment: the message it holds, written out
// again by GMime. Attachments
// are listed in the order of the parts, depth first; each keeps its place
// in that order as its part index (EAttachedFile::PartIndex), which is how
// ExtractAttachments finds it again in the same mail.
//
// Bounds. Anyone may send a mail to the mailbox, so whatever it holds a
// mail is read within these:
//   text       the body's text is kept up to kMaxBodyBytes once decoded
//              (4 MiB: a text is for people, the data travel as files): a
//              longer one is cut after its last line end within them.
//   addresses  GMime reads the address fields of each header into objects
//              as it parses the header (a Cc of 10 MiB, half a million
//              addresses, cost 150 MiB), so they are cut before it reads
//              them (MimeScan.h): of each field of the mail's header, the
//              first kMaxAddresses addresses and 128 KiB are read (To's
//              first among them), and 4,000 addresses in all the headers of
//              its parts and enclosed messages. The rest of the mail reads
//              as it is.
//   parts      a mail of more than kMaxParts MIME parts (multiparts and
//              enclosed messages count) is not read at all: ReadMessage and
//              ExtractAttachments fail and say so. Leaving parts out would
//              hand the host a message without some of its files as if it
//              were whole. They are counted by a pass over the file before
//              GMime builds its tree of them (80,000 empty parts cost it
//              145 MiB), and that pass stops at the first one too many.
// A text or address fields cut are said in EMessage::Omitted: one sentence
// each, with what was left out.
//
// Memory. The mail file is parsed through a GMime file stream with the
// content left in the file, so a large attachment is decoded from the file
// into its own file and never held whole in memory; ReadAttachment holds
// one attachment in memory only up to the bound it is given. With the
// bounds above, reading a mail costs about three times kMaxBodyBytes at
// most, besides GMime's own share of a header (a header of 50 MB is read
// whole).
//
// Threads: every function may run on several threads at once; they share
// nothing but GMime's process-wide state, set up once (GMimeLibrary).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/Chaine.h"
#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/mime/PrivateDirectory.h"
#include "platform/tesmo/mime/read/MimeScan.h"

namespace EMapi {

class ParsedMail;

class MimeReader {
public:
    // The bounds above.
    static constexpr std::size_t kMaxBodyBytes = std::size_t{4} << 20;
    static constexpr std::size_t kMaxParts = MimeScan::kMaxParts;
    static constexpr std::size_t kMaxAddresses = MimeScan::kMaxAddresses;

    // Fills the subject, originator, Message-ID and date of mail_r from raw
    // header lines, with or without the blank line that ends them (the rest
    // of mail_r is left alone; a field the header lacks becomes empty).
    // Only the header is parsed, so an inbox walk stays cheap. Never fails.
    // The header of a mail file, cut before its empty line (or the whole
    // file when it has none), gives the fields ReadMessage gives for the
    // file. Plain headers (PlainHeaderReader.h) are read without GMime,
    // which the inbox walk needs to be fast; the result is the same as
    // ReadHeaderFully.
    static void ReadHeader(std::string_view header, EMessage& mail_r);
    // The same, always through GMime.
    static void ReadHeaderFully(std::string_view header, EMessage& mail_r);

    // Fills To and Cc of list_r (emptied first) from raw header lines, names
    // decoded as ReadHeader decodes them, each cut as the full read cuts it
    // (Bounds, above). Never fails.
    static void ReadHeaderRecipients(std::string_view header, EListRecipients& list_r);

    // Reads the mail in the file at path: the header fields of ReadHeader,
    // the body, To and Cc into list_r when it is not null (its lists are
    // emptied first), what the bounds left out into Omitted, and, when
    // listAttachments, the attachment list of mail_r (replaced): one
    // EAttachedFile per attachment, with display name, declared size and
    // part index, no file. False, with error_r set, only when the file
    // cannot be read at all, has more than kMaxParts parts, or is one part
    // of a mail sent in parts (message/partial, RFC 2046), which is never
    // taken for a mail of its own.
    static bool ReadMessage(const std::string& path, EMessage& mail_r, EListRecipients* list_r,
                            bool listAttachments, pylo::Chaine& error_r);
    // The same from a mail parsed before (ParsedMail.h), which the file or
    // bytes it was parsed from gave; never fails (a ParsedMail not parsed
    // leaves mail_r alone).
    static void ReadMessage(const ParsedMail& mail, EMessage& mail_r, EListRecipients* list_r,
                            bool listAttachments);

    // Writes each attachment of mail_r that has a part index into a new file
    // of directory (PrivateDirectory::CreateFileFor), decoded from its
    // transfer encoding, and names that file in the attachment
    // (EAttachedFile::SetReceivedFile with autoDelete). The file is named
    // after the attachment's name in UTF-8, as the mail gave it, so that
    // characters its Windows-1252 display name lacks are kept; its path is
    // those bytes. Attachments that
    // already have a file are left alone. False, with error_r set, when a file
    // cannot be written (a full disk, say); the files written up to then stay
    // with their attachments, and a file that failed is removed. Also false
    // when a part index is not an attachment of this mail, and for a mail of
    // more than kMaxParts parts.
    static bool ExtractAttachments(const std::string& path, EMessage& mail_r,
                                   PrivateDirectory& directory, bool autoDelete,
                                   pylo::Chaine& error_r);
    // The same from a mail parsed before: the part indexes are those
    // ReadMessage gave from the same ParsedMail.
    static bool ExtractAttachments(const ParsedMail& mail, EMessage& mail_r,
                                   PrivateDirectory& directory, bool autoDelete,
                                   pylo::Chaine& error_r);

    // The bytes ExtractAttachments would write for the attachment of part
    // index partIndex (ReadMessage's, from the same ParsedMail), into bytes_r
    // when there are at most most of them; a larger attachment gives true
    // with tooLarge_r set and bytes_r empty, having decoded no more than
    // most bytes and one chunk of it. No file is written. False, with
    // error_r set, when the mail was not read or has no such attachment
    // part.
    static bool ReadAttachment(const ParsedMail& mail, int partIndex, std::size_t most,
                               std::string& bytes_r, bool& tooLarge_r, pylo::Chaine& error_r);
};

}  // namespace EMapi
