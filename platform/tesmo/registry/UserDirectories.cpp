#include "platform/tesmo/registry/UserDirectories.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "foundation/ChaineFile.h"

namespace pylo {

namespace {

bool IsAbsolute(const Chaine& path) { return path.Length() > 0 && path.Text()[0] == '/'; }

// The real user's password entry: its home and login name.
bool PasswdEntry(Chaine& home_r, Chaine& name_r) {
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    home_r = found->pw_dir;
    name_r = found->pw_name;
    return true;
}

Chaine BaseDirectory(const char* variable, const char* underHome) {
    const Chaine own = GetEnv(variable);
    if (IsAbsolute(own)) return own;
    const Chaine home = HomeDirectory();
    return home.IsEmpty() ? Chaine() : JoinPath(home, underHome);
}

}  // namespace

Chaine JoinPath(const Chaine& directory, const char* name) {
    if (directory.Length() > 0 && directory.Text()[directory.Length() - 1] == '/') return directory + name;
    return directory + "/" + name;
}

Chaine HomeDirectory() {
    const Chaine home = GetEnv("HOME");
    if (IsAbsolute(home)) return home;
    Chaine entryHome, name;
    if (!PasswdEntry(entryHome, name) || !IsAbsolute(entryHome)) return Chaine();
    return entryHome;
}

Chaine UserName() {
    Chaine home, name;
    if (PasswdEntry(home, name) && !name.IsEmpty()) return name;
    return GetEnv("USER");
}

Chaine ConfigHome() { return BaseDirectory("XDG_CONFIG_HOME", ".config"); }

Chaine DataHome() { return BaseDirectory("XDG_DATA_HOME", ".local/share"); }

}  // namespace pylo
