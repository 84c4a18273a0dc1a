// File names, environment variables and temporary files, on Chaine values.
//
// Paths are POSIX paths: the separator this code inserts and recognises is
// "/", and the only root is a leading "/". There are no drive letters or
// network names. A path is "a root alone" when it is exactly "/".
#pragma once

#include "foundation/Chaine.h"

namespace pylo {

// The directory of the executable of the current process (not of the library
// that asks), read once from /proc/self/exe. Empty when it cannot be read.
Chaine ExeDirectory();

// The directory part of path: empty for the root alone and for a bare file
// name; "/" for a file directly under the root; otherwise everything before
// the last "/", without it ("/opt/app/prog" gives "/opt/app").
Chaine DirectoryPart(const Chaine& path);

// The characters after the last "/", or the whole path when there is none;
// empty for the root alone.
Chaine FileNamePart(const Chaine& path);

// path taken relative to directory and normalised: an absolute path stands for
// itself, a relative one is appended to directory with one "/" between.
// Components "." are dropped and ".." climbs one level, except at the root
// (where it stays the root) and after a leading "..". An empty path gives
// directory unchanged, not normalised.
Chaine CombinePath(const Chaine& directory, const Chaine& path);

// The value of an environment variable; empty when absent or empty.
Chaine GetEnv(const Chaine& name);

// Sets an environment variable, or deletes it when value is empty. False when
// the system refuses (a name that is empty or holds "=").
bool SetEnv(const Chaine& name, const Chaine& value);

// Creates a new, empty file in the temporary directory ($TMPDIR when it names
// a directory, else /tmp; fixed on first use) and returns its full path. The
// name is the first three characters of prefix, a hexadecimal number and
// ".TMP"; the file is created exclusively with mode 0600, another number being
// tried on a collision. The number's 32 digits are the run's tag and a counter
// (Leftovers.h), so that a file a killed run left is recognised as its own and
// removed by a later run of the same user; the first call sweeps the
// temporary directory so (SweepTemporaryDirectoryOnce). Returns an empty
// string on failure, and for a prefix holding "/" (a prefix never chooses the
// directory). Removing the file is the caller's task.
Chaine TempFileName(const Chaine& prefix);

// The temporary directory TempFileName uses, ending with "/".
Chaine TempDirectory();

}  // namespace pylo
