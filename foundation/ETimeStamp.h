// ETimeStamp: instants and durations as a signed 64-bit count of 100-nanosecond
// units, stored as two 32-bit words, low word first.
//
// As an instant the count runs from 1 January of year 1, 00:00, proleptic
// Gregorian calendar; Now() reads the clock in UTC. The value 0 is the null
// stamp ("not set"); the instant 0001-01-01 00:00:00.000 is given the value 1
// so that it stays distinct from it. A duration is the difference of two
// instants, in the same unit.
#pragma once

#include <compare>
#include <cstdint>

namespace pylo {

class ETimeStamp {
public:
    // Unit indexes for FromAmount.
    enum Unit : int {
        kNanosecond = 0,
        k100Nanoseconds = 1,
        kMillisecond = 2,
        kHundredth = 3,
        kSecond = 4,
        kMinute = 5,
        kHour = 6,
        kDay = 7,
        kYear = 8,     // 365 days
        kCentury = 9,  // 36,524 days
    };

    ETimeStamp() = default;
    ETimeStamp(std::uint32_t low, std::uint32_t high)
        : low_(low), high_(high) {}
    static ETimeStamp FromTicks(std::int64_t ticks) {
        const auto bits = static_cast<std::uint64_t>(ticks);
        return ETimeStamp(static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32));
    }

    // The current instant, UTC, to the millisecond.
    static ETimeStamp Now();

    // The instant of a date and time (month 1-12, day 1-31), UTC. The fields
    // are not checked; out-of-range values count on as the algorithm adds them.
    static ETimeStamp FromDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                               int millisecond = 0);

    // The duration of `amount` units (see Unit), truncated toward zero; an
    // unknown unit gives 0.
    static std::int64_t FromAmount(int unit, double amount);

    // The length of a unit in 100-nanosecond units; negative for the
    // nanosecond, meaning a division by its absolute value.
    static std::int64_t UnitLength(int unit);

    std::int64_t Ticks() const {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(high_) << 32) | low_);
    }
    std::uint32_t Low() const { return low_; }
    std::uint32_t High() const { return high_; }
    bool IsNull() const { return Ticks() == 0; }

    // The duration from b to a.
    friend std::int64_t operator-(const ETimeStamp& a, const ETimeStamp& b) { return a.Ticks() - b.Ticks(); }
    friend bool operator==(const ETimeStamp& a, const ETimeStamp& b) { return a.Ticks() == b.Ticks(); }
    friend auto operator<=>(const ETimeStamp& a, const ETimeStamp& b) { return a.Ticks() <=> b.Ticks(); }

private:
    std::uint32_t low_ = 0;
    std::uint32_t high_ = 0;
};

}  // namespace pylo
