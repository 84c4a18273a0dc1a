// What the message tests share: the identity values and language they run
// with, a temporary directory of their own, and small file helpers.
//
// The identity values, the language and the temporary directory are read by
// libpylo.so once (or cached there), so MessageTestEnvironment publishes them
// before the first test and puts back what was there after the last one.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "message/PyloMsg.h"

namespace pylo::message_testing {

// The values every message test runs with.
inline constexpr const char* kShortName = "Compta";
inline constexpr const char* kSocietyId = "PYT";
inline constexpr const char* kSocietyName = "Pylo Soci\xE9t\xE9";
inline constexpr const char* kSiteName = "SITE-A";
inline constexpr const char* kFolder = "DOSSIER1";
inline constexpr const char* kMarker = "PYTMsg :";

// The temporary directory (TMPDIR) of this test process, ending without "/".
const std::string& TempDir();

std::string Text(const Chaine& text);
std::string ReadFile(const std::string& path);
std::string WriteFile(const std::string& path, const std::string& bytes);
// The names in directory whose name starts with prefix.
std::vector<std::string> FilesIn(const std::string& directory, const std::string& prefix = "");
// A new directory under TempDir(), removed with its content by the destructor.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Publishes a process dictionary value for a scope, putting back the old one.
class PublishedValue {
public:
    PublishedValue(const char* key, const char* value);
    ~PublishedValue();
    PublishedValue(const PublishedValue&) = delete;
    PublishedValue& operator=(const PublishedValue&) = delete;

private:
    Chaine key_;
    Chaine old_;
    bool had_;
};

// Reaches the protected marker.
class MarkerProbe : public PyloMsg {
public:
    using PyloMsg::iGetmsgMarker;
};

// A subject no other test uses, ASCII only.
std::string UniqueText(const std::string& what);

}  // namespace pylo::message_testing
