// The functions of the test module, looked up with dlsym.
#pragma once

#include <dlfcn.h>

#include <cstdint>

// Opens the test module with dlopen and keeps a typed pointer to each of its C functions, so that
// a test can run the module's code beside its own. Load comes first and has to return true before
// the pointers are used; Unload ends their use. Chaine objects cross the boundary as untyped
// memory: the make, copy and get functions construct one in storage the caller provides, and
// release runs the destructor without freeing that storage.
struct TestModule {
    void* handle = nullptr;
    void* (*pool)() = nullptr;
    std::uint32_t (*freeSlots)() = nullptr;
    void (*make)(void* out, const char* text) = nullptr;
    void (*release)(void* chaine) = nullptr;
    void (*copy)(void* out, const void* chaine) = nullptr;
    void (*makeEmpty)(void* out) = nullptr;
    void (*dicoGet)(void* out, const char* key) = nullptr;
    void (*appShortName)(void* out) = nullptr;
    std::uint32_t (*references)(const char* name) = nullptr;
    void (*dicoSet)(const char* key, const char* value) = nullptr;
    bool (*storageNames)(unsigned choice, char* semaphore, char* memory) = nullptr;
    void (*sweepTemporaryDirectory)() = nullptr;

    bool Load(const char* path) {
        // RTLD_NOW resolves the module's undefined functions here, so a missing one fails the load
        // and not a later call. RTLD_LOCAL keeps its symbols out of the lookup for libraries
        // loaded afterwards.
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return false;
        pool = reinterpret_cast<void* (*)()>(dlsym(handle, "pylo_test_pool"));
        freeSlots = reinterpret_cast<std::uint32_t (*)()>(dlsym(handle, "pylo_test_free_slots"));
        make = reinterpret_cast<void (*)(void*, const char*)>(dlsym(handle, "pylo_test_make"));
        release = reinterpret_cast<void (*)(void*)>(dlsym(handle, "pylo_test_release"));
        copy = reinterpret_cast<void (*)(void*, const void*)>(dlsym(handle, "pylo_test_copy"));
        makeEmpty = reinterpret_cast<void (*)(void*)>(dlsym(handle, "pylo_test_make_empty"));
        dicoGet =
            reinterpret_cast<void (*)(void*, const char*)>(dlsym(handle, "pylo_test_dico_get"));
        appShortName = reinterpret_cast<void (*)(void*)>(dlsym(handle, "pylo_test_app_short_name"));
        references =
            reinterpret_cast<std::uint32_t (*)(const char*)>(dlsym(handle, "pylo_test_references"));
        dicoSet = reinterpret_cast<void (*)(const char*, const char*)>(
            dlsym(handle, "pylo_test_dico_set"));
        storageNames = reinterpret_cast<bool (*)(unsigned, char*, char*)>(
            dlsym(handle, "pylo_test_storage_names"));
        sweepTemporaryDirectory =
            reinterpret_cast<void (*)()>(dlsym(handle, "pylo_test_sweep_temporary_directory"));
        // dlsym gives null for a name the module does not export, so one misspelt or removed
        // function makes the whole load fail.
        return pool && freeSlots && make && release && copy && makeEmpty && dicoGet &&
               appShortName && references && dicoSet && storageNames && sweepTemporaryDirectory;
    }
    // Needs a handle from a successful dlopen. The function pointers keep their old values, so
    // none may be called after this, and Chaine objects that still need the module's code must be
    // released before.
    bool Unload() {
        const bool ok = dlclose(handle) == 0;
        handle = nullptr;
        return ok;
    }
};
