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
// Editing. Set and Remove rewrite the file whole: the new text goes into a
// new 0600 file beside it, which then replaces it (rename), so a reader sees
// the old file or the new one, never a part. A file Read refuses (a link, one
// open to others) is left alone. Other lines, comments included, stay as
// they are.
//
// Threads: the functions hold no state; concurrent edits of one file are
// not serialised (the last rename wins). Exported from libtesmo.so for the pylo command.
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

    // One key of the file.
    struct Entry {
        std::string selector;  // in small letters
        std::string domain;    // in small letters
        std::string record;    // as written
    };

    // The partners line of a key given as text: a partners line itself, a
    // DNS zone line of its TXT record as DkimKey::TxtRecord gives it
    // ("<selector>._domainkey.<domain>. [TTL] [IN] TXT [(] "..." ["..."] [)]",
    // its strings joined), or the bare key record ("v=DKIM1; k=ed25519;
    // p=..."), which then needs selector and domain; given, they must match a
    // name the text holds. False, with error_r, for text that is none of
    // these, or whose line Set would refuse.
    static bool LineOf(std::string_view text, const std::string& selector,
                       const std::string& domain, std::string& line_r, pylo::Chaine& error_r);

    // The keys of the file at path, in its order (no key for a missing file).
    // False, with error_r, as Read.
    static bool List(const std::string& path, std::vector<Entry>& entries_r, pylo::Chaine& error_r);

    // Puts line into the file at path (made with mode 0600 when missing): in
    // the place of the line of the same key name, else at the end. The line
    // must be one the file's reader counts as a key (see above) and that
    // holds a key record: a p= tag of base64, k= rsa or ed25519 when there,
    // v=DKIM1 when there, no control character. replaced_r says whether a
    // line gave way. False, nothing changed, with error_r otherwise.
    static bool Set(const std::string& path, const std::string& line, bool& replaced_r,
                    pylo::Chaine& error_r);

    // Removes the keys of domain from the file at path: the one of selector,
    // or, for an empty selector, all of them. removed_r counts them; a file
    // with none is not rewritten. False, with error_r, as Read, or when the
    // file cannot be rewritten.
    static bool Remove(const std::string& path, const std::string& domain,
                       const std::string& selector, int& removed_r, pylo::Chaine& error_r);

    // What stands for the file at path as it is now, without reading it: its
    // device, inode, size and time of last change; "" when there is none.
    // Any change of the file (rewritten, replaced, edited) gives another
    // stamp, so a verdict kept with the stamp is known to be stale.
    static std::string Stamp(const std::string& path);
};

}  // namespace EMapi
