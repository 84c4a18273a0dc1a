#include "foundation/ETimeStamp.h"

#include <ctime>

namespace pylo {

namespace {

constexpr std::int64_t kUnitLengths[] = {
    -100,                    // nanosecond: a hundredth of a unit
    1,                       // 100 nanoseconds
    10'000,                  // millisecond
    100'000,                 // hundredth of a second
    10'000'000,              // second
    600'000'000,             // minute
    36'000'000'000,          // hour
    864'000'000'000,         // day
    315'360'000'000'000,     // year of 365 days
    31'556'736'000'000'000,  // century of 36,524 days
};

constexpr int kDaysBeforeMonth[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::int64_t ETimeStamp::UnitLength(int unit) {
    if (unit < 0 || unit >= static_cast<int>(sizeof kUnitLengths / sizeof kUnitLengths[0])) return 0;
    return kUnitLengths[unit];
}

std::int64_t ETimeStamp::FromAmount(int unit, double amount) {
    const std::int64_t m = UnitLength(unit);
    if (m == 0) return 0;
    const double ticks = m > 0 ? static_cast<double>(m) * amount : amount / static_cast<double>(-m);
    return static_cast<std::int64_t>(ticks);
}

ETimeStamp ETimeStamp::FromDate(int year, int month, int day, int hour, int minute, int second,
                                int millisecond) {
    const std::int64_t y = year - 1;
    std::int64_t days = 146'097 * (y / 400) + 36'524 * ((y % 400) / 100) + 1'461 * ((y % 100) / 4) + 365 * (y % 4);
    if (month >= 1 && month <= 12) days += kDaysBeforeMonth[month - 1];
    days += day - 1;
    if (IsLeap(year) && month >= 3) days += 1;
    const std::int64_t ticks = days * kUnitLengths[kDay] + hour * kUnitLengths[kHour] +
                               minute * kUnitLengths[kMinute] + second * kUnitLengths[kSecond] +
                               millisecond * kUnitLengths[kMillisecond];
    return FromTicks(ticks == 0 ? 1 : ticks);
}

ETimeStamp ETimeStamp::Now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    return FromDate(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                    static_cast<int>(now.tv_nsec / 1'000'000));
}

}  // namespace pylo
