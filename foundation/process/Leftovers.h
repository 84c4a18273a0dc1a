// Leftovers: what a process of Pylo leaves in a shared directory when it ends
// before cleaning up (a kill, a crash, _exit), and how a later process of the
// same user sweeps it.
//
// Names. Each entry that a process makes for itself in such a directory
// carries its ProcessTag (ProcessInstance.h), so that it names its run:
//   <stem><tag><8 hex digits>.TMP   a temporary file (TempFileName,
//                                   ChaineFile.h); stem is at most three
//                                   characters, the rest one hexadecimal number
//   .ini-<tag>-XXXXXX               the INI writer's new file, beside the file
//                                   it replaces (IniFileIo.h)
//   pylo-mail-<uid>-<tag>-XXXXXX    a session's private mail directory
//                                   (PrivateDirectory.h); uid in decimal
// where XXXXXX is what mkostemp or mkdtemp chose. LeftoverName gives the part
// before it. In a private mail directory, a file that the host took over is
// marked by an empty file beside it, ".kept-<its name>" (TakenOverMark).
//
// Sweeping. SweepLeftovers(directory, kinds) removes each entry of directory
// whose name is one of those kinds, and only when
//   - lstat (never following a link) shows it owned by the effective user and
//     of its kind's type (a regular file; a directory for pylo-mail-, whose
//     name must also carry the effective user's id);
//   - its tag names a run that has certainly ended (ProcessTagEnded): the
//     entries of a living process, and every entry that cannot be judged,
//     stay.
// A file is unlinked. A private mail directory loses every entry but the
// files taken over and their marks (a mark whose file is gone goes too), and
// is removed when that leaves it empty; what the host took over stays the
// host's, as it would after a normal end. Inside it nothing is followed:
// links are removed as links, directories (there should be none) are emptied
// and removed by the same rules, no entry of another user and nothing on
// another file system is touched. Every access is relative to a directory
// descriptor, so a name swapped meanwhile cannot lead the sweep elsewhere.
// Errors are not reported: what cannot be removed stays for a later sweep.
//
// SweepTemporaryDirectoryOnce sweeps TempDirectory() for every kind the first
// time it is called in the process, by any module's copy of the foundation
// (a process-wide flag, NamedObject "TempSwept"; a module that cannot reach
// the process storage sweeps once by itself): the first temporary file and
// the first private mail directory call it, so a run that sends or receives
// clears what runs killed before it left.
//
// Threads: any thread; concurrent sweeps, also of several processes, only
// ever remove what one of them would.
#pragma once

#include <string>
#include <string_view>

#include "foundation/Chaine.h"

namespace pylo {

enum LeftoverKind : unsigned {
    kLeftoverTempFile = 1,
    kLeftoverIniFile = 2,
    kLeftoverMailDirectory = 4,
    kEveryLeftover = 7,
};

// The start of a name of that kind for the calling process, to which
// mkostemp or mkdtemp adds "XXXXXX" (".ini-<tag>-", "pylo-mail-<uid>-<tag>-");
// for a temporary file, the tag, which the stem precedes and the counter and
// ".TMP" follow.
std::string LeftoverName(LeftoverKind kind);

// The name of the mark of a file taken over: ".kept-" and the file's name.
std::string TakenOverMark(std::string_view fileName);

// Removes the leftovers of ended runs of the kinds given (a mask) from
// directory, by the rules above.
void SweepLeftovers(const Chaine& directory, unsigned kinds);

// SweepLeftovers(TempDirectory(), kEveryLeftover), once per process.
void SweepTemporaryDirectoryOnce();

}  // namespace pylo
