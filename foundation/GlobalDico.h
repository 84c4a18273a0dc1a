// GlobalDico: the process dictionary, "ProcessDico".
//
// A case-insensitive dictionary of Chaine values followed by its own lock,
// shared by every module of the process (NamedObject). The host publishes its
// identity values in it ("App.ShortName", "Site.Name", ...); the library reads
// them. Every operation takes the dictionary's lock, so any thread of any
// module may use it. Keys are compared without regard to case
// (CompareNoCase), values are kept as given.
//
// The dictionary may have been created by another module: its code is never
// reached through another module's operations table, so the module that
// created it may be unloaded first.
#pragma once

#include <pthread.h>

#include "foundation/Chaine.h"
#include "foundation/FDictionnaryNoCase.h"

namespace pylo {

class GlobalDico : public FDictionnaryNoCase<Chaine> {
    using Map = FDictionnaryNoCase<Chaine>;

public:
    GlobalDico() { pthread_mutex_init(&lock_, nullptr); }
    ~GlobalDico() override { pthread_mutex_destroy(&lock_); }
    GlobalDico(const GlobalDico&) = delete;
    GlobalDico& operator=(const GlobalDico&) = delete;

    // The process's dictionary, created empty by the first module that asks.
    static GlobalDico& Process();

    // True when key is present, whatever its value.
    bool Contains(const Chaine& key);
    // The value of key, or a copy of fallback when it is absent.
    Chaine Get(const Chaine& key, const Chaine& fallback = Chaine());
    // True when key is present, its value then in value_r (untouched otherwise).
    bool Fetch(const Chaine& key, Chaine& value_r);
    // Stores value under key (replacing any value of that key in any case).
    void Set(const Chaine& key, const Chaine& value);
    // Removes key; false when it was absent.
    bool Remove(const Chaine& key);

private:
    class Guard;
    pthread_mutex_t lock_;
};

}  // namespace pylo
