/*
 * Builds the paths of files under the user's data directory, creates the directories they need,
 * and turns free text into file names without slashes or dots.
 */
#include "manager/state/StateDirectory.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "platform/tesmo/registry/UserDirectories.h"

using pylo::Chaine;

Chaine StateDirectory::Path(const char* name) {
    const Chaine data = pylo::DataHome();
    if (data.IsEmpty()) return Chaine();
    return data + "/pylo/" + name;
}

bool StateDirectory::MakeFor(const Chaine& path) {
    const std::string file(path.Text(), path.Length());
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    const std::string directory = file.substr(0, slash);
    // Starting at index 1 skips the root slash. For "/a/b" the first pass makes "/a"; then find
    // gives npos and substr yields all of "/a/b".
    for (std::size_t at = directory.find('/', 1);; at = directory.find('/', at + 1)) {
        const std::string part = directory.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) break;
    }
    // mkdir also fails with EEXIST on a plain file, so stat has the last word.
    struct stat st {};
    return ::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string StateDirectory::FileName(const Chaine& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (std::uint32_t i = 0; i < text.Length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text.Text()[i]);
        // The 0x80 bound escapes letters a locale adds; "A.b" becomes "a%2Eb".
        if (std::isalnum(c) != 0 && c < 0x80) {
            name.push_back(static_cast<char>(std::tolower(c)));
        } else if (c == '-' || c == '_') {
            name.push_back(static_cast<char>(c));
        } else {
            name += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return name.empty() ? std::string("%") : name;
}
