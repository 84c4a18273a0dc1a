// The leak checker's suppressions, built into every fuzz program.
//
// The registry of ProcessStorage lives in a block of POSIX shared memory, and
// the leak checker does not look into such mappings for pointers: the heap
// array the registry points to looks unreachable for as long as any module
// holds the block. In a clang build the check at exit runs while the shared
// libraries still hold theirs, and libFuzzer's check after an input that
// allocated more than it freed sees the whole process; so every program would
// report that array. Nothing else is suppressed.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:pylo::ProcessStorage::\n";
}
