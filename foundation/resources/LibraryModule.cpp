/*
 * Opens a resource file on first demand and remembers the outcome, with one mutex guarding the
 * path, the flag and the handle.
 */
#include "foundation/resources/LibraryModule.h"

namespace pylo {

void LibraryModule::SetPath(const Chaine& path) {
    std::lock_guard<std::mutex> guard(lock_);
    if ((flags_ & kAttempted) == 0) path_ = path;
}

Chaine LibraryModule::Path() const {
    std::lock_guard<std::mutex> guard(lock_);
    return path_;
}

const ResourceModule* LibraryModule::Handle() {
    std::lock_guard<std::mutex> guard(lock_);
    if ((flags_ & kAttempted) == 0) {
        // Set before the path is looked at, so an empty path also uses up the single attempt.
        flags_ |= kAttempted;
        if (!path_.IsEmpty()) handle_ = ResourceModule::Open(path_);
    }
    return handle_.get();
}

bool LibraryModule::Attempted() const {
    std::lock_guard<std::mutex> guard(lock_);
    return (flags_ & kAttempted) != 0;
}

}  // namespace pylo
