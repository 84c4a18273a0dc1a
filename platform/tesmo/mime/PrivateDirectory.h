// PrivateDirectory: the directory (mode 0700) where a session puts the mails
// it fetched and the attachments it extracted.
//
// Create makes a new directory "pylo-mail-<uid>-<tag>-XXXXXX" under the
// temporary directory (ChaineFile's TempDirectory), so no other user can see
// or replace what is in it; the user id and the run's tag (Leftovers.h) let a
// later run of the same user remove it, when this run was killed before it
// could. The first Create of the process sweeps the temporary directory so
// (SweepTemporaryDirectoryOnce). CreateFileFor opens a new file for an attachment
// under a name derived from the name it came with. That name is text in
// UTF-8 bytes (a name that is not valid UTF-8 is taken as Windows-1252 and
// converted), and so is the file's name, since Linux names files in UTF-8:
// the path made is the bytes the file system holds, and it opens the file.
//   - only the last component counts: everything up to the last "/" or "\"
//     goes;
//   - control characters (below 0x20, 0x7F, the C1 controls U+0080 to
//     U+009F) and the characters that reorder text (U+200E, U+200F, U+202A
//     to U+202E, U+2066 to U+2069) become "_", and so do ":" and every
//     character that makes a shell run, redirect, expand or quote something
//     ( ` $ ; & | < > ' " \ ! * ? [ ] { } ~ # ); blanks and parentheses
//     stay (a script quotes a file name, as it must any);
//   - leading dots and blanks, and trailing dots and blanks, are dropped, so
//     no name is hidden, "." or "..";
//   - a name that starts with "-" starts with "_" instead, so that no name
//     passes for an option, quoted or not;
//   - at most 120 bytes are kept, never a part of a character, the
//     extension (up to 16 bytes) kept;
//   - an empty result becomes "attachment";
//   - when the name is taken, " (2)", " (3)"… goes before the extension;
//     the directory remembers the last number given for each name, so the
//     thousandth "PYLO.ini" of a session costs one attempt, not a thousand
//     (numbers freed by removed files are not given again).
// The file is created with O_CREAT | O_EXCL | O_NOFOLLOW relative to the
// directory's descriptor, mode 0600, so it can never be a link or lie
// outside the directory, whatever the display name held.
//
// The destructor removes the directory only when it is empty: files the
// host took over (EAttachedFile::SetAutoDelete(false)) stay with it. Each
// such file is marked beside it (EAttachedFile makes the mark, Leftovers.h
// names it), so that a sweep after this run leaves it, and the directory, to
// the host.
//
// Threads: one object is used by one thread at a time; SafeName is a pure
// function.
#pragma once

#include <string>
#include <unordered_map>

#include "foundation/Chaine.h"
#include "platform/tesmo/TesmoExport.h"

namespace EMapi {

class PrivateDirectory {
public:
    PrivateDirectory() = default;
    ~PrivateDirectory();
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    // Makes the directory once; true when it exists (also on a second call).
    bool Create(pylo::Chaine& error_r);
    bool IsCreated() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }

    // The sanitised file name, UTF-8, for the bytes of a name (rules above),
    // before the uniqueness suffix. Exported: the pylo command names the
    // files it saves for the user by the same rules.
    TESMO_EXPORT static std::string SafeName(const pylo::Chaine& bytes);

    // Creates a new file for name (its bytes, as for SafeName); returns its
    // descriptor (open for writing, close-on-exec) and sets path_r to its
    // full path; -1 with error_r set when no file can be made.
    int CreateFileFor(const pylo::Chaine& name, std::string& path_r, pylo::Chaine& error_r);

private:
    std::string path_;
    int fd_ = -1;
    // The number to try first for each sanitised name.
    std::unordered_map<std::string, int> nextSuffix_;
};

}  // namespace EMapi
