// The random source of the differential tests: one seeded engine, with the
// few draws the tests make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace pylo::testing_support {

class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    // A value in [0, n).
    template <class Integer>
    std::uint32_t Below(Integer n) {
        return static_cast<std::uint32_t>(engine_() % static_cast<std::uint64_t>(n));
    }
    bool OneIn(std::uint32_t n) { return Below(n) == 0; }
    template <class T, std::size_t N>
    T Pick(const T (&items)[N]) {
        return items[Below(static_cast<std::uint32_t>(N))];
    }

private:
    std::mt19937_64 engine_;
};

}  // namespace pylo::testing_support
