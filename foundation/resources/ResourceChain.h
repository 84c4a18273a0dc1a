// ResourceChain: the resource tables a module searches, newest first.
//
// Every module (executable or shared library) links its own copy of the
// foundation and so has its own chain. The .cpp that pylo-rc generates from a
// resource script holds a Registrar, which registers the embedded table when
// the module is loaded (static initialisation) and unregisters it when the
// module is unloaded; a skin read with ResourceModule::Open may be registered
// on top so that its resources hide the built-in ones.
//
// Registration and lookup may happen from any thread; the chain keeps its own
// lock. It stores pointers only: a module must stay alive, at the same
// address, until it is unregistered, and a pointer returned by FindModuleFor
// is only good while its module stays registered. Everything the chain holds
// lives in constant-initialised storage that is never destroyed, so it may be
// used during static initialisation and destruction, in any order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/ResourceModule.h"

namespace pylo {

class ResourceChain {
public:
    // Puts module on top of the chain. An invalid module is not registered;
    // false also when memory runs out. The same module may be registered more
    // than once and then needs as many Unregister calls.
    static bool Register(const ResourceModule* module);
    // Removes the most recent registration of module; nothing happens when it
    // is not registered.
    static void Unregister(const ResourceModule* module);

    // The most recently registered module that holds resource (type, name) in
    // any language, or null.
    static const ResourceModule* FindModuleFor(std::uint16_t type, std::uint16_t name);

    // The static object of generated resource code: an embedded table,
    // registered for the lifetime of the object.
    class Registrar {
    public:
        Registrar(const unsigned char* table, std::size_t size) noexcept;
        ~Registrar();
        Registrar(const Registrar&) = delete;
        Registrar& operator=(const Registrar&) = delete;

        const ResourceModule& Module() const { return module_; }

    private:
        ResourceModule module_;
        bool registered_;
    };
};

}  // namespace pylo
