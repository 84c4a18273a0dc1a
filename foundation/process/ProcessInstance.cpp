#include "foundation/process/ProcessInstance.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pylo {

namespace {

// The inode of the calling process's pid namespace, 0 when unknown.
std::uint64_t PidNamespace() {
    struct stat st {};
    return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

void AppendHex(std::string& out, std::uint64_t value) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(value & 0xFFFFFFFFu));
    out += digits;
}

std::uint32_t HexField(std::string_view tag, std::size_t field) {
    return static_cast<std::uint32_t>(
        std::strtoul(std::string(tag.substr(field * 8, 8)).c_str(), nullptr, 16));
}

}  // namespace

std::uint64_t ProcessStartTime(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char buffer[1024];
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return 0;
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = '\0';
    const char* p = std::strrchr(buffer, ')');  // the command name may hold anything
    if (p == nullptr) return 0;
    // Fields after the name start with the state (field 3); the start time is field 22.
    for (int field = 2; field < 22 && p != nullptr; ++field) p = std::strchr(p + 1, ' ');
    return p == nullptr ? 0 : std::strtoull(p + 1, nullptr, 10);
}

std::string ProcessTag() {
    // Read once per thread, into storage that needs no lock (a child of
    // fork() may inherit a lock held by another thread) and no destructor; a
    // child of fork() has another id and reads it again.
    thread_local pid_t taggedPid = 0;
    thread_local char tag[kProcessTagLength + 1];
    const pid_t pid = getpid();
    if (taggedPid != pid) {
        std::string fresh;
        AppendHex(fresh, PidNamespace());
        AppendHex(fresh, static_cast<std::uint64_t>(pid));
        AppendHex(fresh, ProcessStartTime(pid));
        std::memcpy(tag, fresh.c_str(), sizeof tag);
        taggedPid = pid;
    }
    return std::string(tag, kProcessTagLength);
}

bool IsProcessTag(std::string_view text) {
    if (text.size() != kProcessTagLength) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

bool ProcessTagEnded(std::string_view tag) {
    if (!IsProcessTag(tag)) return false;
    const std::uint32_t space = HexField(tag, 0);
    const std::uint32_t id = HexField(tag, 1);
    const std::uint32_t start = HexField(tag, 2);
    if (id == 0 || id > 0x7FFFFFFF) return false;
    if (space != static_cast<std::uint32_t>(PidNamespace() & 0xFFFFFFFFu)) return false;
    const auto pid = static_cast<pid_t>(id);
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A process has that id: the run of the tag only if it started then.
    const std::uint64_t now = ProcessStartTime(pid);
    if (now == 0 || start == 0) return false;
    return static_cast<std::uint32_t>(now & 0xFFFFFFFFu) != start;
}

}  // namespace pylo
