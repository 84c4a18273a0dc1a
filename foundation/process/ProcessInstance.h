// ProcessInstance: one run of a process, told apart from every other run on
// the machine, so that what a run leaves behind in a shared directory can be
// recognised as its own and judged once the run has ended.
//
// A process id alone is reused. A run is named by three numbers: the pid
// namespace it lives in (the inode of /proc/self/ns/pid), its process id, and
// its start time (clock ticks since boot, field 22 of /proc/<pid>/stat, which
// a change of the wall clock does not move).
//
// The tag of a run is those three numbers, each as its low 32 bits in eight
// upper-case hexadecimal digits, in that order: 24 digits, for instance
// "EFFFFFFC00001A2B0003D9F1". A number that cannot be read is 0.
//
// ProcessTagEnded(tag) is true only when the run the tag names has certainly
// ended: the tag is well formed, it names the caller's namespace, and either
// no process has that id any more, or the process that has it now started at
// another time (its id was reused). Everything else is taken as alive and
// left alone: a tag of another namespace (a container sharing the
// directory), a process whose start time cannot be read, a malformed tag, and
// a new process whose start time happens to match in its low 32 bits.
//
// Threads: every function may be called from any thread. A process started
// by fork() has its own tag.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pylo {

inline constexpr std::size_t kProcessTagLength = 24;

// The start time of process pid in clock ticks since boot; 0 when it cannot
// be read (no such process, /proc not there).
std::uint64_t ProcessStartTime(pid_t pid);

// The tag of the calling process (24 characters, see above).
std::string ProcessTag();

// True when text is 24 upper-case hexadecimal digits.
bool IsProcessTag(std::string_view text);

// True when the run that tag names has certainly ended (see above).
bool ProcessTagEnded(std::string_view tag);

}  // namespace pylo
