/*
 * Splits, joins and normalises slash-separated paths, wraps environment variables, and creates
 * uniquely named temporary files. CombinePath joins its arguments and passes the result to
 * Normalise, which recurses through DirectoryPart and FileNamePart one component at a time. These
 * work on the text alone, so symbolic links are not resolved. The executable's directory, the
 * temporary directory and the file counter are function-local statics, set on first use and shared
 * by later callers. Failures come back as an empty string or false.
 */
#include "foundation/ChaineFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/process/Leftovers.h"

namespace pylo {

namespace {

constexpr char kSeparator = '/';

bool IsRootAlone(const Chaine& path) {
    return path.Length() == 1 && path.Text()[0] == kSeparator;
}
bool StartsWithSeparator(const Chaine& path) {
    return !path.IsEmpty() && path.Text()[0] == kSeparator;
}
bool EndsWithSeparator(const Chaine& path) {
    return !path.IsEmpty() && path.Text()[path.Length() - 1] == kSeparator;
}
int LastSeparator(const Chaine& path) {
    const char* hit = std::strrchr(path.Text(), kSeparator);
    return hit == nullptr ? -1 : static_cast<int>(hit - path.Text());
}
bool IsComponent(const Chaine& name, const char* component) {
    return std::strcmp(name.Text(), component) == 0;
}

// directory followed by path, with exactly one separator between them.
Chaine Append(const Chaine& directory, const Chaine& path) {
    if (StartsWithSeparator(path))
        return EndsWithSeparator(directory) ? directory + path.Mid(1) : directory + path;
    // An empty directory gets no separator, otherwise the relative path "a" would turn into the
    // absolute "/a".
    if (!directory.IsEmpty() && !EndsWithSeparator(directory)) return directory + "/" + path;
    return directory + path;
}

// Normalises the directory part first, then applies the last component to that result. For
// "/a/b/../c", "/a/b/.." is reduced to "/a" before "c" is appended, giving "/a/c". Each level
// works on a shorter path, so the recursion ends at the root or at an empty directory. A trailing
// separator survives: "a/" stays "a/".
Chaine Normalise(const Chaine& path) {
    if (IsRootAlone(path)) return path;
    Chaine directory = DirectoryPart(path);
    const Chaine name = FileNamePart(path);
    const bool dot = IsComponent(name, "."), dotdot = IsComponent(name, "..");
    if (IsRootAlone(directory)) {
        // Nothing climbs above the root.
        return dot || dotdot ? directory : Append(directory, name);
    }
    if (!directory.IsEmpty()) directory = Normalise(directory);
    // An empty component ("a//..") names no level: ".." climbs the one before it.
    while (dotdot && EndsWithSeparator(directory) && !IsRootAlone(directory)) {
        directory = directory.Left(static_cast<int>(directory.Length()) - 1);
    }
    if (dotdot && IsRootAlone(directory)) return directory;  // "/a/../.." stays at the root
    // A kept ".." cannot be cancelled by another, so "../.." stays whole, while "a/.." becomes the
    // empty string.
    if (dotdot && !directory.IsEmpty() && !IsComponent(FileNamePart(directory), "..")) {
        return DirectoryPart(directory);
    }
    if (dot) return directory;
    return Append(directory, name);
}

Chaine ReadExecutablePath() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return Chaine();
        // readlink cuts a long target silently and writes no terminator. A result that fills the
        // buffer may therefore be incomplete, and is read again at double the size.
        if (static_cast<std::size_t>(n) < buffer.size())
            return Chaine(buffer.data(), static_cast<std::uint32_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

bool IsDirectory(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint32_t RandomNumber() {
    std::uint32_t n = 0;
    // GRND_NONBLOCK makes the call fail rather than wait when the system has no randomness ready
    // yet; process id and time then serve instead. The value only spreads file names, as
    // uniqueness comes from the exclusive open.
    if (getrandom(&n, sizeof n, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof n)) {
        n = static_cast<std::uint32_t>(getpid()) * 2654435761u ^
            static_cast<std::uint32_t>(time(nullptr));
    }
    return n;
}

}  // namespace

Chaine ExeDirectory() {
    static const Chaine executable = ReadExecutablePath();
    static const Chaine directory = DirectoryPart(executable);
    return directory;
}

Chaine DirectoryPart(const Chaine& path) {
    if (IsRootAlone(path)) return Chaine();
    const int last = LastSeparator(path);
    if (last < 0) return Chaine();
    // Left(0) would be empty and lose the root, so "/prog" needs its own case to give "/".
    if (last == 0) return path.Left(1);  // a file directly under the root
    return path.Left(last);
}

Chaine FileNamePart(const Chaine& path) {
    if (IsRootAlone(path)) return Chaine();
    const int last = LastSeparator(path);
    return last < 0 ? path : path.Mid(last + 1);
}

Chaine CombinePath(const Chaine& directory, const Chaine& path) {
    if (path.IsEmpty()) return directory;
    if (StartsWithSeparator(path)) return Normalise(path);
    return Normalise(Append(directory, path));
}

Chaine GetEnv(const Chaine& name) {
    if (name.IsEmpty()) return Chaine();
    const char* value = std::getenv(name);
    return value == nullptr ? Chaine() : Chaine(value);
}

bool SetEnv(const Chaine& name, const Chaine& value) {
    // An empty value deletes the variable, which GetEnv reports just like one that is set but
    // empty.
    if (value.IsEmpty()) return unsetenv(name) == 0;
    return setenv(name, value, 1) == 0;
}

Chaine TempDirectory() {
    static const Chaine directory = [] {
        Chaine dir;
        const char* tmpdir = std::getenv("TMPDIR");
        // A relative TMPDIR is ignored, since its meaning would change with the working directory.
        if (tmpdir != nullptr && tmpdir[0] == kSeparator && IsDirectory(tmpdir)) dir = tmpdir;
        if (dir.IsEmpty()) dir = "/tmp";
        if (!EndsWithSeparator(dir)) dir += '/';
        return dir;
    }();
    return directory;
}

Chaine TempFileName(const Chaine& prefix) {
    const Chaine stem = prefix.Left(3);
    // Only the three characters kept are checked; a separator further on has already been cut off.
    if (stem.Find(kSeparator) >= 0) return Chaine();
    const Chaine directory = TempDirectory();

    SweepTemporaryDirectoryOnce();
    // The tag makes the name this run's (Leftovers.h); the counter makes it
    // unique within the run.
    const Chaine tagged = stem + Chaine(LeftoverName(kLeftoverTempFile).c_str());
    static std::atomic<std::uint32_t> counter{RandomNumber()};
    char name[32];
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Relaxed order is enough: the atomic increment alone gives concurrent callers different
        // numbers, and no other data depends on it.
        std::uint32_t number = counter.fetch_add(1, std::memory_order_relaxed);
        if (attempt >= 10) number ^= RandomNumber();  // a dead run of this id left the same numbers
        std::snprintf(name, sizeof name, "%08X.TMP", number);
        const Chaine path = directory + tagged + name;
        // O_EXCL makes the existence check and the creation one step, so two processes cannot both
        // obtain the same name.
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            fchmod(fd, 0600);  // whatever the umask
            close(fd);
            return path;
        }
        // Only a name already taken is worth another number; other errors, such as a missing
        // permission, end the search at once.
        if (errno != EEXIST) return Chaine();
    }
    return Chaine();
}

}  // namespace pylo
