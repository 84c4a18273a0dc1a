// PlainHeaderReader: reads the Subject, From, Date and Message-ID of a plain
// header block without a MIME parser, for the inbox walk, which reads the
// header of every mail in the mailbox.
//
// Plain means what most mails carry: every field name printable ASCII (no
// blank, control or 8-bit byte), the four fields in printable ASCII (tabs
// allowed), each at most once, no encoded word ("=?") in Subject or From,
// From a single "address" or "Display Name <address>" (atoms and single
// blanks in the name, no quotes, comments or groups, no fold inside the
// name, no "xn--" label in the domain, at most the bytes the full read keeps
// of an address field: MimeScan::kMaxAddressBytes), and a Date of the RFC 5322 form
// "[Day, ]DD Mon YYYY HH:MM[:SS] +hhmm" (or GMT/UT, an optional comment
// after it) whose offset is under 24 hours. Every other field's value may
// hold anything; the block ends at its first empty line. What is left out
// is what GMime reads otherwise than the letter of the header: a mail whose
// first field name is not one has no header to it, an "xn--" domain is
// decoded, a fold inside a display name stays in the name, an offset of 24
// hours or more is UTC.
//
// Read fills the subject, originator, Message-ID and date of mail_r exactly
// as MimeReader::ReadHeaderFully would, and so as the full read of the mail
// (MimeReader::ReadMessage) does (a unit test and the header_differential
// fuzz program compare them), and returns true; for anything else it returns
// false and leaves mail_r alone, and the caller goes the full way. It never
// fails otherwise and allocates only the texts it returns.
#pragma once

#include <string_view>

#include "platform/tesmo/EMessage.h"

namespace EMapi {

class PlainHeaderReader {
public:
    static bool Read(std::string_view header, EMessage& mail_r);
};

}  // namespace EMapi
