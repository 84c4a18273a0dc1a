// ERegValue: one named value of a settings key (see ERegKey).
//
// A value is a string (Windows-1252 bytes, 1-255), an unsigned 32-bit number
// or a run of binary bytes, or it is absent. An ERegValue is only a name in a
// key: every Get reads the settings file as it is now, and every change that
// changes something is one locked, atomic rewrite of that file (see
// SettingsStore.h), so values written by other processes are seen at the next
// Get and never lost by a write here.
//
// The store keeps exactly what it is given: an empty string and the number 0
// are stored values like any other, and strings are never expanded, trimmed or
// re-encoded. Treating empty strings or zero numbers as absent is a
// convention of the caller, which then calls Delete instead of Set.
//
// Names are matched without regard to case (Chaine::CompareNoCase); a value
// keeps the spelling of its name from when it was first written.
//
// Obtained from ERegKey::operator[]; a copy refers to the same value. A value
// of a key that cannot be used (an unsupported root, no settings directory)
// is always absent and every change fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/TesmoExport.h"

class ERegKey;

class TESMO_EXPORT ERegValue {
public:
    // What a stored value holds.
    enum class Kind : std::uint8_t { None, String, Number, Binary };

    // The value's name, as the caller spelled it.
    pylo::Chaine Name() const { return name_; }

    // What is stored now; None when absent or unreadable.
    Kind Type() const;
    // True when a value of any kind is stored.
    bool Exists() const { return Type() != Kind::None; }

    // A string value, unchanged. With numberAsText, a number value is
    // returned as its decimal text ("4294967295"). Anything else (absent, a
    // binary value, a number without numberAsText) gives def.
    pylo::Chaine Get(const pylo::Chaine& def, bool numberAsText = false) const;
    // A number value, or def for anything else (a string holding digits
    // included).
    std::uint32_t Get(std::uint32_t def) const;
    // The bytes of a binary value (possibly none) and true; false with data
    // emptied when the value is absent or of another kind.
    bool GetBinary(std::vector<unsigned char>& data) const;

    // Store a value of the given kind, replacing whatever was stored under
    // this name. False when the store cannot be written; then nothing
    // changed. A change that would take the file past its size limit fails.
    bool Set(const pylo::Chaine& text);
    bool Set(std::uint32_t number);
    bool SetBinary(const void* data, std::size_t size);

    // A flag is a value that exists (true) or not (false). SetBool(true)
    // stores the number 1 unless a value is already stored (which is kept);
    // SetBool(false) deletes the value.
    bool GetBool() const { return Exists(); }
    bool SetBool(bool on);

    // Removes the value; true when it is absent afterwards (it may have been
    // absent already).
    bool Delete();

private:
    friend class ERegKey;
    ERegValue(const pylo::Chaine& directory, const pylo::Chaine& section, const pylo::Chaine& name)
        : directory_(directory), section_(section), name_(name) {}

    pylo::Chaine directory_;  // empty: the key cannot be used
    pylo::Chaine section_;
    pylo::Chaine name_;
};
