// What ThreadSanitizer must not report in the MIME tests.
//
// GLib's slice allocator (GLib 2.74) passes blocks between threads through
// per-thread magazines guarded by GLib's own futex locks, which
// ThreadSanitizer cannot see since GLib is not instrumented: each block that
// one thread frees and another reuses is reported as a race inside
// g_slice_alloc. G_SLICE=always-malloc would avoid them, but GLib reads it in
// its constructor, before any code of the test runs. The suppression names
// the allocator's own functions only, so a race in the code that uses the
// blocks is still reported.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:g_slice_alloc\n"
           "race:g_slice_alloc0\n"
           "race:g_slice_free1\n"
           "race:g_slice_free_chain_with_offset\n";
}
#endif
