// SettingsStore: the settings directory and the file in it, read and written
// safely by any number of processes at once.
//
// The directory. Directory() chooses, in this order:
//   1. the directory set with SetDirectory (ERegKey::SetApplicationRoot);
//   2. $PYLO_SETTINGS_DIR, when it is an absolute path;
//   3. $XDG_CONFIG_HOME/pylo, when XDG_CONFIG_HOME is an absolute path;
//   4. <home>/.config/pylo, home being $HOME when it is an absolute path, else
//      the user's home in the password database.
// Empty when none applies. The environment is read at each call.
//
// The files in it:
//   settings.conf      the settings (format: SettingsFile.h), mode 0600
//   settings.lock      the writers' lock, mode 0600; never removed
//   settings.conf.new  a write in progress; one left by a writer that died is
//                      removed by the first Read of a later process (when it
//                      can take the lock at once, no writer is at work), or
//                      replaced by the next write
// No other path is ever derived from the directory: key, section and value
// names never take part in a file name.
//
// Reading takes no lock: since every write replaces the file by a rename, a
// reader sees one whole version of it. (The first Read of a directory in a
// process tries the lock without waiting, only to sweep as above.) A file that is not a regular
// file, cannot be read, or is larger than SettingsFile::kMaxSize is refused.
//
// Writing (Update) makes one change, never losing another writer's: it
// creates the directory with its missing parents (mode 0700; existing
// directories keep theirs), takes an exclusive flock on settings.lock (which
// also orders the threads of one process, each write opening the lock file
// anew), reads the current file, applies the change and, when something
// changed, writes settings.conf.new with mode 0600, fsyncs it, renames it
// over settings.conf and fsyncs the directory; then the lock is released. A
// settings file that exists but is refused on reading is never overwritten:
// the write fails and the file stays as it is.
#pragma once

#include <functional>
#include <string>

#include "foundation/Chaine.h"
#include "platform/tesmo/registry/SettingsFile.h"

namespace pylo {

class SettingsStore {
public:
    enum class ReadStatus { Read, Missing, Refused };

    // A store in directory, which must be an absolute path (or empty: a store
    // that cannot be used).
    explicit SettingsStore(const Chaine& directory);

    static Chaine Directory();
    // An absolute path, or empty for the default choice; false (and no
    // change) for a relative path. Thread-safe.
    static bool SetDirectory(const Chaine& directory);

    bool Usable() const { return !directory_.IsEmpty(); }
    Chaine FilePath() const;

    // The current file; Missing leaves file empty, Refused too.
    ReadStatus Read(SettingsFile& file) const;

    // Applies change to the current file under the lock; change returns true
    // when it changed the file, and may run more than once (it is first tried
    // on the file read without the lock: a change that finds nothing to do
    // there is done, and takes neither the lock nor the directory; so a
    // removal from a missing file creates nothing). True when the change is
    // on disk or there was nothing to change.
    bool Update(const std::function<bool(SettingsFile&)>& change) const;

    // True when an Update would be allowed now (see ERegKey::CanWrite).
    bool CanWrite() const;

private:
    Chaine Path(const char* name) const;
    bool WriteFile(const std::string& text) const;

    Chaine directory_;
};

}  // namespace pylo
