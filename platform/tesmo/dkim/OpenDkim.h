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

    // Feeds the mail of path to job in chunks, then its end (dkim_chunk),
    // and returns the status of the last call. A file that cannot be read
    // gives DKIM_STAT_INTERNAL with error_r set.
    static DKIM_STAT Feed(DKIM* job, const std::string& path, pylo::Chaine& error_r);
    // The same for a mail held in memory.
    static DKIM_STAT FeedBytes(DKIM* job, std::string_view mail);
};

}  // namespace EMapi
