// What ThreadSanitizer must not report in the MIME tests.
//
// GLib 2.74 and GMime are not instrumented, and their locks (GMutex, GOnce,
// the slice allocator's magazines) are futexes that ThreadSanitizer cannot
// see. So whatever they guard is reported as a race between two threads in
// GLib or GMime code: blocks that one thread's g_slice_free hands to
// another's g_slice_alloc, and GMime's charset-name cache, filled under its
// own lock by whichever thread asks first. Both were seen here; the reports
// go away when the same runs are made one thread at a time. The suppressions
// name those two libraries only, so a race in our own code between our own
// accesses is still reported.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libgmime-3.0.so\n";
}
#endif
