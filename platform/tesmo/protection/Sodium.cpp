#include "platform/tesmo/protection/Sodium.h"

#include <sodium.h>

namespace pylo {

bool SodiumReady() {
    // sodium_init() returns 1 when an earlier call (from another module of the
    // process, say) has already done the work: that is success too.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace pylo
