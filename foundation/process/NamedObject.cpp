/*
 * Counts one reference per module on each object shared through ProcessStorage. Acquire joins or
 * creates the object, publishes it in object_ for Get's lock-free path and links the hold into
 * g_holds, which ExitNamedObjects walks to give the references back. Where both locks are held,
 * g_listLock is taken before the storage lock.
 */
#include "foundation/process/NamedObject.h"

#include <mutex>

namespace pylo {

namespace {

constinit std::mutex g_listLock;
constinit NamedObject* g_holds = nullptr;

// Constructed before any other static object of the module, so destroyed
// after all of them: the module's holds go last.
struct ModuleExit {
    ModuleExit() = default;
    ~ModuleExit() { ExitNamedObjects(); }
};
__attribute__((init_priority(101))) ModuleExit g_moduleExit;

}  // namespace

void* NamedObject::Acquire() {
    std::lock_guard<std::mutex> list(g_listLock);
    void* held = object_.load(std::memory_order_acquire);
    if (held != nullptr) return held;

    if (storage_ != nullptr && !ProcessStorage::Owned(storage_)) {
        // Inherited through fork(): the block is the parent's, not ours.
        ProcessStorage::Close(storage_);
        storage_ = nullptr;
    }
    if (storage_ == nullptr && !private_) storage_ = ProcessStorage::Open();
    // Lock also refuses a null handle, so a failed Open ends in the private fallback.
    if (ProcessStorage::Lock(storage_)) {
        held = ProcessStorage::Contains(storage_, name_)
                   ? ProcessStorage::AddRef(storage_, name_)
                   : ProcessStorage::Register(storage_, name_, create_());
        ProcessStorage::Unlock(storage_);
    } else {
        ProcessStorage::Close(storage_);
        storage_ = nullptr;
        private_ = true;
        held = alone_();
    }
    // A hold stays listed after Exit; linking it twice would make the list circular.
    if (!listed_) {
        next_ = g_holds;
        g_holds = this;
        listed_ = true;
    }
    object_.store(held, std::memory_order_release);
    return held;
}

void NamedObject::Exit() {
    void* held = object_.exchange(nullptr, std::memory_order_acq_rel);
    if (private_) {
        if (held != nullptr) destroy_(held);
        private_ = false;
        return;
    }
    if (storage_ == nullptr) return;
    if (held != nullptr && ProcessStorage::Lock(storage_)) {
        // Non-null only for the last reference: of two modules holding the object, the first gets
        // null and the second destroys it.
        void* last = ProcessStorage::Release(storage_, name_);
        if (last != nullptr) destroy_(last);
        ProcessStorage::Unlock(storage_);
    }
    // In a forked child Lock fails, so the parent's count stays untouched and only the mapping
    // goes.
    ProcessStorage::Close(storage_);
    storage_ = nullptr;
}

void ExitNamedObjects() {
    std::lock_guard<std::mutex> list(g_listLock);
    for (bool last : {false, true}) {
        for (NamedObject* hold = g_holds; hold != nullptr; hold = hold->next_) {
            if (hold->exitsLast_ == last) hold->Exit();
        }
    }
}

}  // namespace pylo
