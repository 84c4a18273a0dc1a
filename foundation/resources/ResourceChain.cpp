#include "foundation/resources/ResourceChain.h"

#include <cstdlib>
#include <mutex>

namespace pylo {

namespace {

// The registered modules, oldest first, in a heap array that is grown with
// realloc and freed when the last module is unregistered: a shared library
// that is unloaded takes its copy of these variables with it, and must not
// leave the array behind. Only trivially destructible objects are used here,
// so that a Registrar destroyed after this file's statics (the order of static
// destruction across files is not fixed) still finds a working chain.
constinit std::mutex g_mutex;
constinit const ResourceModule** g_modules = nullptr;
constinit std::size_t g_count = 0;
constinit std::size_t g_capacity = 0;

}  // namespace

bool ResourceChain::Register(const ResourceModule* module) {
    if (module == nullptr || !module->IsValid()) return false;
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (g_count == g_capacity) {
        const std::size_t capacity = g_capacity == 0 ? 8 : 2 * g_capacity;
        void* grown =
            std::realloc(static_cast<void*>(g_modules), capacity * sizeof(const ResourceModule*));
        if (grown == nullptr) return false;
        g_modules = static_cast<const ResourceModule**>(grown);
        g_capacity = capacity;
    }
    g_modules[g_count++] = module;
    return true;
}

void ResourceChain::Unregister(const ResourceModule* module) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    for (std::size_t i = g_count; i-- > 0;) {
        if (g_modules[i] != module) continue;
        for (std::size_t j = i + 1; j < g_count; ++j) g_modules[j - 1] = g_modules[j];
        if (--g_count == 0) {
            std::free(static_cast<void*>(g_modules));
            g_modules = nullptr;
            g_capacity = 0;
        }
        return;
    }
}

const ResourceModule* ResourceChain::FindModuleFor(std::uint16_t type, std::uint16_t name) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    for (std::size_t i = g_count; i-- > 0;) {
        if (g_modules[i]->Find(type, name)) return g_modules[i];
    }
    return nullptr;
}

ResourceChain::Registrar::Registrar(const unsigned char* table, std::size_t size) noexcept
    : module_(table, size), registered_(Register(&module_)) {}

ResourceChain::Registrar::~Registrar() {
    if (registered_) Unregister(&module_);
}

}  // namespace pylo
