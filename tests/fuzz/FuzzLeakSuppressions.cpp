// The leak checker's suppressions, built into every fuzz program.
//
// The registry of ProcessStorage lives in a block of POSIX shared memory, and
// the leak checker does not look into such mappings for pointers: the heap
// array the registry points to looks unreachable for as long as any module
// holds the block. In a clang build the check at exit runs while the shared
// libraries still hold theirs, and libFuzzer's check after an input that
// allocated more than it freed sees the whole process; so every program would
// report that array.
//
// libetpan's IMAP parser leaks what it built of a response it then cannot
// parse, in some of its error paths: a section of a FETCH body item
// (mailimap_section_spec_new) and a literal's buffer (mmap_string_sized_new);
// and mailimap_connect leaks the greeting it refuses, "* BYE"
// (mailimap_greeting_new). Nothing of ours holds them, and nothing of ours
// can free them; a leak of ours of what libetpan hands over (a FETCH answer,
// the capabilities) still shows as its list (clist_new) or structure.
// Nothing else is suppressed.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:pylo::ProcessStorage::\n"
           "leak:mailimap_section_spec_new\n"
           "leak:mmap_string_sized_new\n"
           "leak:mailimap_greeting_new\n";
}
