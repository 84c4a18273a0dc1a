// StateDirectory: where the manager keeps what it writes for itself, the
// published status and the memory of mailboxes: <data dir>/pylo/<name>, the
// data directory being $XDG_DATA_HOME, else ~/.local/share (DataHome).
//
// Internal to libpylo. Nothing read from a mail or a server takes part in a
// path; callers name their files with FileName.
#pragma once

#include <string>

#include "foundation/Chaine.h"

class StateDirectory {
public:
    // <data dir>/pylo/<name>; empty when there is no data directory.
    static pylo::Chaine Path(const char* name);
    // Makes the directory of the file at path and its missing parents, mode
    // 0700 (existing ones keep theirs); true when it is a directory then.
    static bool MakeFor(const pylo::Chaine& path);
    // text as a file name: folded to lower case, every byte but a letter, a
    // digit, "-" and "_" written as "%XX"; "%" alone for an empty text.
    static std::string FileName(const pylo::Chaine& text);
};
