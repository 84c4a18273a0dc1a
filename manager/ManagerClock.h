// ManagerClock: the time source of the mailbox manager, the instant its
// polling compares with the last periodic check.
//
// Now() is the system clock (ETimeStamp::Now, UTC) unless a fixed instant was
// set with Set; Set with the null stamp goes back to the system clock. The
// setting is process-wide and exists so that tests can place the manager's
// "now" exactly; a host has no reason to call Set. Every function is
// thread-safe (one atomic value); no operation fails.
#pragma once

#include <cstdint>

#include "foundation/ETimeStamp.h"
#include "message/PyloExport.h"

class PYLO_EXPORT ManagerClock {
public:
    // The fixed instant when one is set, else the current time.
    static pylo::ETimeStamp Now();
    // Fixes Now() at instant; the null stamp returns to the system clock.
    static void Set(const pylo::ETimeStamp& instant);
    // Moves a fixed instant by ticks (100 ns units, negative goes back). With
    // no fixed instant, fixes Now() at the current time moved by ticks.
    static void Advance(std::int64_t ticks);
    // Whether a fixed instant is set.
    static bool IsFixed();
};
