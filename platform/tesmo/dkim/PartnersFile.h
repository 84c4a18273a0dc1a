// PartnersFile: the keys of known senders, "partners.conf" in the settings
// directory beside the user's providers.conf (EMapiSetting::UserPartnersFile).
//
// One key a line, in the form libopendkim's key lookup from a file reads:
//   <selector>._domainkey.<domain> <DKIM key record>
// for example
//   pylo._domainkey.lyon.example v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQH...
// The name starts the line and ends at the first blank; the record is the
// rest of the line (DkimKey::Record gives it). Any other line, an empty one,
// one starting with "#" or with a blank, or one whose domain is not a plain
// DNS name (DkimKey::IsDnsName), names no partner: comments are lines of
// their own. Names are compared without regard to case.
//
// A partner is a domain that names at least one key here. A mail whose From
// address is of a partner's domain must carry a valid signature of that
// domain (DkimVerifier.h).
//
// Trust. The file decides whose mail must be signed and with what key, so it
// is used only when it is a regular file of the effective user with no
// permission for group or others (0600), as the key file of the stored
// password is; any other file is refused, and Read says why. A missing file
// is no partner at all. Append creates it with mode 0600.
//
// Threads: the functions hold no state; concurrent Appends to one file are
// not serialised. Exported from libtesmo.so for the pylo command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/TesmoExport.h"

namespace EMapi {

class TESMO_EXPORT PartnersFile {
public:
    // The partners' domains of the text of a partners file, in small
    // letters, each once, in the order first named.
    static std::vector<std::string> Domains(std::string_view text);

    // Reads the domains of the file at path into domains_r. True for a file
    // that does not exist (no domain). False, with error_r saying why and
    // domains_r empty, for a file refused (see above) or unreadable.
    static bool Read(const std::string& path, std::vector<std::string>& domains_r,
                     pylo::Chaine& error_r);

    // Appends line (one partners line, as DkimKey::PartnersLine gives it) to
    // the file at path, creating it with mode 0600 when missing. A line
    // holding a control character, or whose name is not "<selector>._domainkey.
    // <domain>" of DNS names, is refused, as is a file Read refuses.
    static bool Append(const std::string& path, const std::string& line, pylo::Chaine& error_r);

    // What stands for the file at path as it is now, without reading it: its
    // device, inode, size and time of last change; "" when there is none.
    // Any change of the file (rewritten, replaced, edited) gives another
    // stamp, so a verdict kept with the stamp is known to be stale.
    static std::string Stamp(const std::string& path);
};

}  // namespace EMapi
