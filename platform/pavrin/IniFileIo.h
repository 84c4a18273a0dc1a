// Reading an INI file whole and replacing one in a single step. The
// library's INI files use them, and so do the manager's state files (any
// file the caller writes whole), which is why the two functions are exported.
//
// Paths are full paths chosen by the caller; nothing read from a file ever
// takes part in one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/Chaine.h"
#include "platform/pavrin/PavrinExport.h"

namespace pylo::ini {

enum class ReadStatus {
    kRead,     // out holds the whole file
    kMissing,  // no file of that name
    kFailed,   // not a regular file, larger than the limit, or unreadable
};

// Reads the regular file at path into out, refusing one larger than limit
// bytes (checked on the bytes actually read, so a file that grows meanwhile is
// refused too). Opening never waits: a FIFO or device is refused, not read.
PAVRIN_EXPORT ReadStatus ReadWholeFile(const Chaine& path, std::size_t limit, std::string& out);

// True when ReplaceFile(path, ...) can be expected to work: path is not a
// directory and its directory accepts a new file (tried by creating and
// removing one).
bool CanReplace(const Chaine& path);

// Writes bytes to a new file in path's directory, flushes it to the disk and
// renames it over path, so that path holds either its old content or the new
// one, never a part. The new file takes the permission bits of the regular
// file it replaces, or 0600. On failure the new file is removed. Its name,
// ".ini-<tag>-XXXXXX", names this run (Leftovers.h): the first write of a
// process into a directory removes the ones that killed runs left there.
PAVRIN_EXPORT bool ReplaceFile(const Chaine& path, std::string_view bytes);

}  // namespace pylo::ini
