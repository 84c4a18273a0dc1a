// PlainHeaderReader: reads the Subject, From, Date and Message-ID of a plain
// header block without a MIME parser, for the inbox walk, which reads the
// header of every mail in the mailbox.
//
// Plain means what most mails carry: those four fields in printable ASCII
// (tabs allowed), each at most once, no encoded word ("=?") in Subject or
// From, From a single "address" or "Display Name <address>" (atoms and
// single blanks in the name, no quotes, comments or groups), and a Date of
// the RFC 5322 form "[Day, ]DD Mon YYYY HH:MM[:SS] +hhmm" (or GMT/UT, an
// optional comment after it). Every other line may hold anything; the block
// ends at its first empty line.
//
// Read fills the subject, originator, Message-ID and date of mail_r exactly
// as MimeReader::ReadHeaderFully would (a test compares the two on many
// headers) and returns true; for anything else it returns false and leaves
// mail_r alone, and the caller goes the full way. It never fails otherwise and
// allocates only the texts it returns.
#pragma once

#include <string_view>

#include "platform/tesmo/EMessage.h"

namespace EMapi {

class PlainHeaderReader {
public:
    static bool Read(std::string_view header, EMessage& mail_r);
};

}  // namespace EMapi
