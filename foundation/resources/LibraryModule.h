// LibraryModule: a resource module loaded on first need.
//
// It holds a path and, once asked, the resource table read from that file
// (ResourceModule::Open). The file is read as data and validated; it is never
// loaded or executed as code. The load is attempted at most once: a failed
// load gives a null handle for the life of the holder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/Chaine.h"
#include "foundation/ResourceModule.h"

namespace pylo {

class LibraryModule {
public:
    explicit LibraryModule(const Chaine& path = Chaine()) : path_(path) {}
    LibraryModule(const LibraryModule&) = delete;
    LibraryModule& operator=(const LibraryModule&) = delete;

    // Sets the path; ignored once a load has been attempted.
    void SetPath(const Chaine& path);
    Chaine Path() const;

    // The module, loading it on the first call; null when that load failed.
    const ResourceModule* Handle();

    // True once a load has been attempted.
    bool Attempted() const;

private:
    static constexpr std::uint8_t kAttempted = 1;

    mutable std::mutex lock_;
    Chaine path_;
    std::unique_ptr<ResourceModule> handle_;
    std::uint8_t flags_ = 0;
};

}  // namespace pylo
