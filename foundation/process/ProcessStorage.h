// ProcessStorage: the meeting point of the modules of one process.
//
// Every module of a process (the host and each library) links its own copy of
// the foundation, yet some objects must exist once per process: the string
// pool, the process dictionary, the locale object. They are registered by name
// in a small block of POSIX shared memory, "/PStor<pid>", whose creation is
// serialised by the named semaphore "/PSMtx<pid>" (the process id in upper-case
// hexadecimal). The first module to ask for an object creates and registers
// it, the others take a reference, and the last to let go destroys it.
//
// The block holds, in order: a process-shared mutex, the count of open
// handles, and the registry, an FSortedMap<MiniString, EPSItem> ordered by
// strcasecmp; then the identity of the process instance that set it up (its
// id and start time). A block whose identity does not match the current
// process (left behind by a dead process whose id was reused) is never
// trusted: it is set up afresh. The names are unlinked when the last handle
// closes.
//
// Names not ours. A semaphore or a block that is not the effective user's, or
// that others may open, is refused (neither used nor removed): a killed
// process of another user leaves such names when its id comes round again.
// Then every module of the process takes the same next choice of names:
//   1. "/PSMtx<pid>", "/PStor<pid>";
//   2. the same followed by ".<uid>" (the effective user id, decimal);
//   3. the same followed by ".<uid>.<16 hexadecimal digits>", a keyed hash of
//      the process id under the random bytes the kernel gives each program at
//      its start: known to every module of this run, guessed by no one else.
// Open joins this process's block at the first choice that holds it, else
// makes it at the first choice that is not refused. A choice is passed over
// only for what stays there; a passing failure (no descriptor, no memory)
// makes Open fail instead, so that two modules never settle on two choices.
// Nothing of a refused choice is left behind: a semaphore made for it is
// removed at once.
//
// Every registry operation runs with the block locked (Lock .. Unlock). The
// registry's code is the calling module's own: no module ever calls through
// another module's operations table, so any module may be unloaded first.
//
// Names left behind by processes of this user that died without closing (a
// kill, an _exit), under any of the three choices, are removed when a process
// sets up its block.
//
// A process started by fork() inherits the parent's handles but not its
// block: in the child they do nothing (Lock fails, Close only unmaps).
#pragma once

#include <cstdint>

namespace pylo {

class ProcessStorage {
public:
    struct Handle;

    // Opens (creating when needed) this process's block, under the first
    // choice of names that can hold it, and counts one more open handle. Null
    // when the system gives no semaphore or shared memory, or every choice is
    // refused.
    static Handle* Open();

    // Counts one handle less; the last one destroys the registry and unlinks
    // the names. A null handle is ignored.
    static void Close(Handle* storage);

    // True when the handle was opened by the current process (not inherited
    // through fork()).
    static bool Owned(Handle* storage);

    // Enter / leave the block's lock. Lock fails (false) on a null handle.
    static bool Lock(Handle* storage);
    static void Unlock(Handle* storage);

    // Registry operations, with the lock held. On a null handle: false / null.
    static bool Contains(Handle* storage, const char* name);
    // Finds or inserts the entry, stores object, adds one reference; returns
    // the stored object.
    static void* Register(Handle* storage, const char* name, void* object);
    // Finds or inserts the entry and adds one reference; returns its object.
    static void* AddRef(Handle* storage, const char* name);
    // Removes one reference. When none remains the entry goes and its object
    // is returned for the caller to destroy; otherwise null.
    static void* Release(Handle* storage, const char* name);

    // For tests and diagnostics, with the lock held.
    static std::uint32_t OpenCount(Handle* storage);
    static std::uint32_t References(Handle* storage, const char* name);

    // The names of this process's semaphore and block under choice `choice`
    // (0 for "/PSMtx1A2B", "/PStor1A2B"); false past the last choice.
    static bool Names(unsigned choice, char (&semaphore)[64], char (&memory)[64]);
    // The first choice.
    static void Names(char (&semaphore)[32], char (&memory)[32]);
    // The names of the block a handle holds; empty for a null handle.
    static void NamesInUse(Handle* storage, char (&semaphore)[64], char (&memory)[64]);
};

}  // namespace pylo
