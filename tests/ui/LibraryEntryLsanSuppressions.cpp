// What LeakSanitizer must not report in the library entry tests.
//
// Debian's Qt Core needs libb2, which needs GCC's OpenMP runtime (libgomp).
// When a test unloads the UI library, Qt, libb2 and libgomp are unloaded
// with it, and the CPU set that libgomp's constructor allocates once per load
// (and never frees: the library has no destructor for it) is then reported
// as lost. It cannot be suppressed by name: LeakSanitizer names the frames of
// a stack at exit, when those of an unloaded library are unknown, exactly as
// those of our own UI library are. So libgomp is loaded here before the
// tests and stays: its block stays reachable, and a leak left behind by the
// loading or unloading of our own library is still reported.
#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>

namespace {

[[maybe_unused]] void* const kOpenMpRuntime = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NODELETE);

}  // namespace
#endif
