// ERegBatch: changes to the values of one settings key (ERegKey) that reach
// the settings file together.
//
// Set, SetBinary, SetBool and Delete only record a change, which means what
// the ERegValue call of the same name means (ERegValue.h). Commit applies the
// recorded changes, in order, to the settings file as it is then, in one
// locked, atomic rewrite (SettingsStore.h), and creates the key when it is
// missing. So a reader, or a writer killed at any moment, sees every change or
// none, and the values other writers stored meanwhile stay.
//
// Commit returns true when the changes are on disk or changed nothing; false,
// with nothing written, when the store cannot be written or the file would
// pass its size limit. The changes stay recorded after Commit. A batch of a key
// that cannot be used (an unsupported root, no settings directory) fails.
//
// Threads: one batch is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/TesmoExport.h"
#include "platform/tesmo/registry/ERegKey.h"
#include "platform/tesmo/registry/ERegValue.h"

class TESMO_EXPORT ERegBatch {
public:
    explicit ERegBatch(const ERegKey& key);

    void Set(const pylo::Chaine& name, const pylo::Chaine& text);
    void Set(const pylo::Chaine& name, std::uint32_t number);
    void SetBinary(const pylo::Chaine& name, const void* data, std::size_t size);
    void SetBool(const pylo::Chaine& name, bool on);
    void Delete(const pylo::Chaine& name);

    bool Commit() const;

private:
    enum class Action : std::uint8_t { Store, SetFlag, Remove };
    struct Change {
        pylo::Chaine name;
        Action action;
        ERegValue::Kind kind;  // of a stored value
        std::string bytes;
        std::uint32_t number;
    };

    pylo::Chaine directory_;  // empty: the key cannot be used
    pylo::Chaine section_;
    std::vector<Change> changes_;
    bool tooLarge_ = false;
};
