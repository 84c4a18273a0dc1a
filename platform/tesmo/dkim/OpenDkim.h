// OpenDkim: what DkimSigner and DkimVerifier share of libopendkim: the
// process-wide signing handle, and feeding a mail file to a signing or
// verifying job.
#pragma once

// dkim.h is written for C alone: it names C's _Bool, which C++ calls bool
// (the same type to the ABI).
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool

#include <string>
#include <string_view>

#include "foundation/Chaine.h"

namespace EMapi {

class OpenDkim {
public:
    // The library handle for signing, made on first use (thread-safe) with
    // the header fields to sign and over-sign (DkimSigner.h); null when
    // libopendkim cannot start.
    static DKIM_LIB* SigningLibrary();

    // A new handle whose keys come from the file at keysPath (libopendkim's
    // DKIM_QUERY_FILE, whatever the signatures' q= say); null when
    // libopendkim cannot start. The caller closes it with dkim_close.
    static DKIM_LIB* FileKeysLibrary(const std::string& keysPath);

    // A new handle whose keys come from DNS TXT records (libopendkim's
    // DKIM_QUERY_DNS), asked of server, "a.b.c.d" or "a.b.c.d:port" (IPv4),
    // or, when server is empty, of the name servers of the system resolver
    // (resolv.conf). One query is asked once of each server, over UDP only,
    // and waits about timeoutSeconds in all (at least a second a server),
    // whatever resolv.conf says. Null, with error_r set, for a server that is
    // not such an address or a resolver that cannot start. The caller closes
    // it with dkim_close, which closes its resolver too.
    // Whether text names a server as DnsKeysLibrary takes it.
    static bool IsDnsServer(const std::string& text);
    static DKIM_LIB* DnsKeysLibrary(const std::string& server, int timeoutSeconds,
                                    pylo::Chaine& error_r);

    // Feeds the mail of path to job in chunks, then its end (dkim_chunk),
    // and returns the status of the last call. A file that cannot be read
    // gives DKIM_STAT_INTERNAL with error_r set.
    static DKIM_STAT Feed(DKIM* job, const std::string& path, pylo::Chaine& error_r);
    // The same for a mail held in memory.
    static DKIM_STAT FeedBytes(DKIM* job, std::string_view mail);
};

}  // namespace EMapi
