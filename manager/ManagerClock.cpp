#include "manager/ManagerClock.h"

#include <atomic>

namespace {

// The fixed instant in ticks; 0 (the null stamp) means the system clock.
std::atomic<std::int64_t> g_fixedTicks{0};

}  // namespace

pylo::ETimeStamp ManagerClock::Now() {
    const std::int64_t fixed = g_fixedTicks.load(std::memory_order_relaxed);
    return fixed == 0 ? pylo::ETimeStamp::Now() : pylo::ETimeStamp::FromTicks(fixed);
}

void ManagerClock::Set(const pylo::ETimeStamp& instant) {
    g_fixedTicks.store(instant.Ticks(), std::memory_order_relaxed);
}

void ManagerClock::Advance(std::int64_t ticks) {
    std::int64_t current = g_fixedTicks.load(std::memory_order_relaxed);
    std::int64_t next;
    do {
        const std::int64_t base = current == 0 ? pylo::ETimeStamp::Now().Ticks() : current;
        next = base + ticks;
        // The null stamp would mean "system clock": keep the nearest instant.
        if (next == 0) next = ticks < 0 ? -1 : 1;
    } while (!g_fixedTicks.compare_exchange_weak(current, next, std::memory_order_relaxed));
}

bool ManagerClock::IsFixed() {
    return g_fixedTicks.load(std::memory_order_relaxed) != 0;
}
