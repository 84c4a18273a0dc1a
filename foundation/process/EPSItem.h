// EPSItem: what the registry of process-wide objects holds under a name.
#pragma once

#include <cstdint>

namespace pylo {

struct EPSItem {
    std::uint32_t refs = 0;  // modules holding the object
    void* object = nullptr;  // the shared object
};

}  // namespace pylo
