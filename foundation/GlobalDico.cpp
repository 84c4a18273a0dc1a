#include "foundation/GlobalDico.h"

#include <new>

#include "foundation/process/NamedObject.h"

namespace pylo {

class GlobalDico::Guard {
public:
    explicit Guard(GlobalDico& d) : lock_(d.lock_) { pthread_mutex_lock(&lock_); }
    ~Guard() { pthread_mutex_unlock(&lock_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    pthread_mutex_t& lock_;
};

namespace {

void* CreateDico() { return new (std::nothrow) GlobalDico(); }

// Destroyed by this module's code, whichever module created it.
void DestroyDico(void* object) {
    auto* dico = static_cast<GlobalDico*>(object);
    dico->GlobalDico::~GlobalDico();
    ::operator delete(dico);
}

constinit NamedObject g_processDico("ProcessDico", &CreateDico, &DestroyDico);

}  // namespace

GlobalDico& GlobalDico::Process() { return *static_cast<GlobalDico*>(g_processDico.Get()); }

bool GlobalDico::Contains(const Chaine& key) {
    Guard guard(*this);
    return Map::Find(key, kExact) >= 0;
}

Chaine GlobalDico::Get(const Chaine& key, const Chaine& fallback) {
    Guard guard(*this);
    const int i = Map::Find(key, kExact);
    return i < 0 ? fallback : ValueAt(static_cast<std::uint32_t>(i));
}

bool GlobalDico::Fetch(const Chaine& key, Chaine& value_r) {
    Guard guard(*this);
    const int i = Map::Find(key, kExact);
    if (i < 0) return false;
    value_r = ValueAt(static_cast<std::uint32_t>(i));
    return true;
}

void GlobalDico::Set(const Chaine& key, const Chaine& value) {
    Guard guard(*this);
    ValueAt(static_cast<std::uint32_t>(Map::Find(key, kFindOrInsert))) = value;
}

bool GlobalDico::Remove(const Chaine& key) {
    Guard guard(*this);
    const int i = Map::Find(key, kExact);
    if (i < 0) return false;
    RemoveAt(static_cast<std::uint32_t>(i));
    return true;
}

}  // namespace pylo
