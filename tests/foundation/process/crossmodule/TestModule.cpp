// A module with its own copy of the foundation, loaded with dlopen by the
// cross-module tests. Only these C functions are visible from outside.
#include <cstring>
#include <new>

#include "foundation/AppIdentity.h"
#include "foundation/Chaine.h"
#include "foundation/GlobalDico.h"
#include "foundation/process/BlockStorage.h"
#include "foundation/process/Leftovers.h"
#include "foundation/process/ProcessStorage.h"

using namespace pylo;

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void* pylo_test_pool() {
    return &BlockStorage::Current();
}

EXPORT std::uint32_t pylo_test_free_slots() {
    return BlockStorage::Current().FreeSlots();
}

// Builds a Chaine in the caller's memory, with this module's code.
EXPORT void pylo_test_make(void* out, const char* text) {
    new (out) Chaine(Chaine(text) + "");
}

// An empty Chaine, as a default-constructed field of this module's is.
EXPORT void pylo_test_make_empty(void* out) {
    new (out) Chaine();
}

// Copies a Chaine with this module's code.
EXPORT void pylo_test_copy(void* out, const void* chaine) {
    new (out) Chaine(*static_cast<const Chaine*>(chaine));
}

// Releases a Chaine with this module's code.
EXPORT void pylo_test_release(void* chaine) {
    static_cast<Chaine*>(chaine)->~Chaine();
}

EXPORT void pylo_test_dico_get(void* out, const char* key) {
    new (out) Chaine(GlobalDico::Process().Get(key));
}

EXPORT void pylo_test_app_short_name(void* out) {
    new (out) Chaine(AppShortName());
}

EXPORT std::uint32_t pylo_test_references(const char* name) {
    ProcessStorage::Handle* storage = ProcessStorage::Open();
    std::uint32_t refs = 0;
    if (ProcessStorage::Lock(storage)) {
        refs = ProcessStorage::References(storage, name);
        ProcessStorage::Unlock(storage);
    }
    ProcessStorage::Close(storage);
    return refs;
}

EXPORT void pylo_test_dico_set(const char* key, const char* value) {
    GlobalDico::Process().Set(key, value);
}

// The names of the process storage's choice `choice` (0 first), into buffers
// of 64 bytes; false past the last choice.
EXPORT bool pylo_test_storage_names(unsigned choice, char* semaphore, char* memory) {
    char s[64], m[64];
    if (!ProcessStorage::Names(choice, s, m)) return false;
    std::memcpy(semaphore, s, sizeof s);
    std::memcpy(memory, m, sizeof m);
    return true;
}

// The module's sweep of the temporary directory.
EXPORT void pylo_test_sweep_temporary_directory() {
    SweepTemporaryDirectoryOnce();
}
