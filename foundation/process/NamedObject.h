// NamedObject: this module's hold on one process-wide object.
//
// One NamedObject per module and per name, a constant-initialised global of
// the module: it must have static storage duration, since the module's exit
// reaches every NamedObject that was ever asked for. Get() returns the object that every module of
// the process shares under that name, creating and registering it in ProcessStorage when this is
// the first module to ask. The held pointer is checked once without the lock and once under it, so
// two threads of one module asking together create or reference the object once.
//
// Module exit. The module's holds are released when the module is unloaded or
// the process ends, in the reverse order of their first Get (objects marked
// to exit last, after all others), and after every other static object of the
// module has been destroyed (so a static Chaine
// still gives its slot back to a live pool). The module that drops the last
// reference destroys the object.
//
// When the process storage cannot be had at all (the system gives no shared
// memory, every choice of names is refused: see ProcessStorage.h), Get falls
// back to an object private to this module rather than to nothing: the
// module then works alone, and nothing is shared. The object is made by the
// `alone` function when one is given (the string pool's takes no slot back
// from another module), else by the create function.
#pragma once

#include <atomic>

#include "foundation/process/ProcessStorage.h"

namespace pylo {

class NamedObject {
public:
    using CreateFn = void* (*)();
    using DestroyFn = void (*)(void* object);

    // An object that others are made of (the string pool) exits last, after
    // every object that may still hold some of it.
    constexpr NamedObject(const char* name, CreateFn create, DestroyFn destroy,
                          bool exitsLast = false, CreateFn alone = nullptr)
        : name_(name),
          create_(create),
          destroy_(destroy),
          alone_(alone != nullptr ? alone : create),
          exitsLast_(exitsLast) {}
    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

    // The shared object; never null unless creation itself failed. The create
    // function runs with the process storage locked: it must not ask for a
    // named object itself (no Chaine allocation, no dictionary lookup).
    void* Get() {
        void* held = object_.load(std::memory_order_acquire);
        return held != nullptr ? held : Acquire();
    }
    // The object if this module already holds it, else null.
    void* Held() const { return object_.load(std::memory_order_acquire); }
    const char* Name() const { return name_; }

    // Releases this module's hold now (what module exit does); a later Get
    // takes a new one. For tests and for hosts that unload by hand.
    void Exit();

private:
    friend void ExitNamedObjects();
    void* Acquire();

    const char* name_;
    CreateFn create_;
    DestroyFn destroy_;
    CreateFn alone_;
    bool exitsLast_;
    ProcessStorage::Handle* storage_ = nullptr;
    std::atomic<void*> object_{nullptr};
    bool private_ = false;         // the fallback object of this module alone
    NamedObject* next_ = nullptr;  // the module's list of holds, newest first
    bool listed_ = false;
};

// Releases every hold of this module, newest first. Runs by itself at module
// exit; tests call it to play a module that unloads.
void ExitNamedObjects();

}  // namespace pylo
