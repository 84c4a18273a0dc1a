// LeakSanitizer sees the whole stack of each allocation in this program:
// libcrypto has no frame pointers, so the quick unwinder stops inside it and
// the suppression of libopendkim's own leak of Ed25519 keys (tests/lsan.supp,
// dkim_privkey_load) could not match. ASAN_OPTIONS given at run time still
// win over this default.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
