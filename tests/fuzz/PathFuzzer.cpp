// Paths: DirectoryPart, FileNamePart and CombinePath (ChaineFile.h), which
// normalises. The input is a directory, a zero byte and a path; without a
// zero byte it is the path alone, with an empty directory.
//
// Checks, from ChaineFile.h: a path is its directory part, a "/" and its file
// name part, the name holding no "/"; an empty path gives the directory
// unchanged; an absolute path stands for itself, whatever the directory; a
// combined path is absolute when the directory or the path is, names what
// they name together ("." dropped, each ".." climbing one real level, never
// above the root, kept at the start of a relative path) and stays the same
// when normalised again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Chaine.h"
#include "foundation/ChaineFile.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using pylo::Chaine;
using pylo::fuzz::FuzzCheck;

Chaine ChaineOf(std::string_view text) {
    return Chaine(text.data(), static_cast<std::uint32_t>(text.size()));
}

std::string_view View(const Chaine& text) {
    return std::string_view(text.Text(), text.Length());
}

bool IsAbsolute(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

void CheckParts(const Chaine& path) {
    const Chaine directoryPart = pylo::DirectoryPart(path);
    const Chaine namePart = pylo::FileNamePart(path);
    const std::string_view text = View(path);
    const std::string_view directory = View(directoryPart);
    const std::string_view name = View(namePart);
    FuzzCheck(name.find('/') == std::string_view::npos, "a file name part holds no separator");
    if (text == "/") {
        FuzzCheck(directory.empty() && name.empty(), "the root alone has no parts");
        return;
    }
    if (text.find('/') == std::string_view::npos) {
        FuzzCheck(directory.empty() && name == text, "a bare name is its own file name part");
        return;
    }
    FuzzCheck(text.size() > name.size() && text.substr(text.size() - name.size()) == name &&
                  text[text.size() - name.size() - 1] == '/',
              "the file name part is what follows the last separator");
    FuzzCheck(text.substr(0, directory.size()) == directory, "the directory part starts the path");
}

// The components of a path that name something: empty ones left out.
std::vector<std::string_view> Components(std::string_view path) {
    std::vector<std::string_view> components;
    while (!path.empty()) {
        const std::size_t cut = path.find('/');
        const std::string_view component = path.substr(0, cut);
        if (!component.empty()) components.push_back(component);
        path.remove_prefix(cut == std::string_view::npos ? path.size() : cut + 1);
    }
    return components;
}

// What the components of a path come to once "." is dropped and each ".."
// has climbed one level: never above the root of an absolute path, and kept
// at the start of a relative one.
std::vector<std::string_view> Resolved(std::string_view path) {
    std::vector<std::string_view> kept;
    for (const std::string_view component : Components(path)) {
        if (component == ".") continue;
        if (component != "..") {
            kept.push_back(component);
        } else if (!kept.empty() && kept.back() != "..") {
            kept.pop_back();
        } else if (!IsAbsolute(path)) {
            kept.push_back(component);
        }
    }
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t zero = input.find('\0');
    const Chaine directory =
        zero == std::string_view::npos ? Chaine() : ChaineOf(input.substr(0, zero));
    const Chaine path = ChaineOf(zero == std::string_view::npos ? input : input.substr(zero + 1));

    CheckParts(directory);
    CheckParts(path);
    const Chaine combined = pylo::CombinePath(directory, path);
    if (path.IsEmpty()) {
        FuzzCheck(combined == directory, "an empty path gives the directory unchanged");
        return 0;
    }
    if (IsAbsolute(View(path)))
        FuzzCheck(combined == pylo::CombinePath(Chaine(), path), "an absolute path stands alone");
    // A relative path goes under the directory, when there is one.
    std::string joined(View(path));
    if (!IsAbsolute(joined) && !directory.IsEmpty())
        joined = std::string(View(directory)) + "/" + joined;
    FuzzCheck(IsAbsolute(View(combined)) == IsAbsolute(joined),
              "a combined path is absolute when the directory or the path is");
    FuzzCheck(Components(View(combined)) == Resolved(joined),
              "a combined path names what the directory and the path name together");
    if (!combined.IsEmpty())
        FuzzCheck(pylo::CombinePath(Chaine(), combined) == combined,
                  "normalising again changes nothing");
    return 0;
}
