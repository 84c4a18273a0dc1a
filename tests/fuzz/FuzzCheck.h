// FuzzCheck: the property checks of the fuzz programs.
//
// FuzzCheck(condition, what) does nothing when condition holds; otherwise it
// prints "fuzz check failed: <what>" to stderr and aborts, which libFuzzer
// reports as a crash and keeps the input of. A check states what the header of
// the code under test promises, never what the code happens to do.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace pylo::fuzz {

inline void FuzzCheck(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace pylo::fuzz
