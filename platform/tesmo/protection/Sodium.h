// The one-time start of libsodium for this library.
#pragma once

namespace pylo {

// Initialises libsodium on the first call (thread-safe: concurrent first calls
// wait for the one that runs it) and tells whether it is usable. Every use of
// libsodium in this library goes through here first. False only when the
// library could not start (no source of random bytes), and then for the life
// of the process.
bool SodiumReady();

}  // namespace pylo
