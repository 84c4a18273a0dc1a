// The seeds of the randomized differential tests: a fixed list, plus the
// value of PYLO_SEED when it is set (to replay a seed that failed elsewhere).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace pylo::testing_support {

inline std::vector<std::uint64_t> TestSeeds() {
#if defined(__SANITIZE_THREAD__)
    // These tests run on one thread, and ThreadSanitizer slows every access:
    // one seed is enough there.
    std::vector<std::uint64_t> seeds = {1};
#else
    std::vector<std::uint64_t> seeds = {1, 2, 3, 42, 0x5EED, 20240229, 0xC0FFEE};
#endif
    if (const char* env = std::getenv("PYLO_SEED"); env != nullptr && *env != '\0') {
        const std::uint64_t seed = std::strtoull(env, nullptr, 0);
        if (std::find(seeds.begin(), seeds.end(), seed) == seeds.end()) seeds.push_back(seed);
    }
    return seeds;
}

inline std::string SeedName(const ::testing::TestParamInfo<std::uint64_t>& info) {
    return "seed_" + std::to_string(info.param);
}

// Runs a differential session: `steps` times, step() applies one random
// operation (describing it in `what`) and check() compares the subject with
// its model. The first failing step ends the session, naming the operation.
template <class Step, class Check>
void RunSteps(int steps, const std::string& what, Step step, Check check) {
    for (int n = 0; n < steps; ++n) {
        SCOPED_TRACE("step " + std::to_string(n));
        step();
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "the step that failed: " << what;
            return;
        }
        SCOPED_TRACE(what);
        check();
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace pylo::testing_support
