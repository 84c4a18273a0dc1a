// ERegKey: a key of the settings store, the library's stand-in for a registry
// key.
//
// Keys live under a root. The one supported root is the application root,
// kApplicationRoot (0x80000010): the per-user settings file of Pylo, kept in
// the settings directory (see SettingsStore.h for how it is chosen and
// written, SettingsFile.h for the file format). Every key of that root is a
// section of that one file; a key of any other root cannot be read or written.
//
// The sub key names the section. Its components are separated by "\" or "/"
// (both accepted, so "Pylo\Site2" and "Pylo/Site2" are one key); empty
// components are dropped, and names are compared without regard to case. The
// sub key is only ever a section name: "..", "/" or anything else in it never
// changes which file is used. A key and its sub keys are separate sections:
// "Pylo" does not hold the values of "Pylo\Site2".
//
// An ERegKey is a name, resolved to its settings directory when it is
// constructed; it holds no open file. Reads see the file as it is at that
// moment; each change is applied under the store's lock to the current file.
#pragma once

#include <cstdint>

#include "foundation/Chaine.h"
#include "platform/tesmo/TesmoExport.h"
#include "platform/tesmo/registry/ERegValue.h"

class TESMO_EXPORT ERegKey {
public:
    static constexpr std::uint32_t kApplicationRoot = 0x80000010u;

    ERegKey(const pylo::Chaine& subKey, std::uint32_t root);

    // Chooses the settings directory for keys constructed afterwards: an
    // absolute path, or empty to go back to the default (PYLO_SETTINGS_DIR,
    // else $XDG_CONFIG_HOME/pylo, else ~/.config/pylo). A relative path is
    // refused (false) and nothing changes. Thread-safe.
    static bool SetApplicationRoot(const pylo::Chaine& directory);
    // The settings directory keys constructed now would use; empty when none
    // can be found.
    static pylo::Chaine ApplicationRoot();

    // The section this key names, its components joined with "/".
    pylo::Chaine Name() const { return section_; }
    // The settings file of this key; empty when the key cannot be used.
    pylo::Chaine SettingsPath() const;

    // Creates the key (its section, even when it holds no value) and the
    // settings directory and file as needed; true when the key exists
    // afterwards.
    bool Create();

    // True when the settings file can be read and holds this key.
    bool CanRead() const;
    // True when a change to this key would be accepted now: the settings
    // directory exists or can be created, and the directory, its lock file
    // and an existing settings file allow what a write does. Changes nothing
    // on disk.
    bool CanWrite() const;

    // True when a value of this name is stored in the key.
    bool ValueExist(const pylo::Chaine& name) const;

    // Removes every value of the key; the key itself and its sub keys stay.
    // True when the key holds no value afterwards.
    bool Clean();

    // The value of this name in the key (present or not).
    ERegValue operator[](const pylo::Chaine& name) const;

private:
    friend class ERegBatch;

    pylo::Chaine directory_;  // empty: the key cannot be used
    pylo::Chaine section_;
};
