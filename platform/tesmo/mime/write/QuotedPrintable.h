// QuotedPrintable: the quoted-printable form (RFC 2045) of a mail body that
// decodes back to exactly the same bytes.
//
// CR LF pairs of the text become the hard line breaks; a CR or an LF on its
// own is encoded (=0D, =0A), so a decoder restores every line end as it was.
// Lines of the output are at most 76 characters and end in a bare LF (the
// writer's newline filter turns them into CR LF). A line never starts with
// "From " or "." in clear (they are encoded), so no mailbox format or SMTP
// relay can alter them; white space before a line break is encoded. A text
// that does not end with CR LF ends with a soft line break, so the line end
// a mail writer puts after the last line decodes to nothing.
// A pure function: thread-safe, never fails.
#pragma once

#include <string>
#include <string_view>

namespace EMapi {

class QuotedPrintable {
public:
    static std::string Encode(std::string_view text);
};

}  // namespace EMapi
